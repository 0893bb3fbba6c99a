# Sanitizers apply to the whole build so that every library and test sees the same runtime.
if(TARVIK_SANITIZE)
  string(REPLACE ";" "," _tarvik_san "${TARVIK_SANITIZE}")
  add_compile_options(-fsanitize=${_tarvik_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tarvik_san})
endif()
