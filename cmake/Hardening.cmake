# The Linux programs hardened as Debian hardens its own packages: a stack protector on every
# function with an array or an address taken, glibc's checked string and memory functions,
# control-flow protection, the relocations read-only and bound at start (full RELRO), and
# position-independent executables. For every optimised build without sanitizers: the sanitizers
# bring instrumentation of their own, and _FORTIFY_SOURCE needs the optimiser (glibc warns without
# it, which TARVIK_WERROR would turn into a failure). TARVIK_HARDENED says whether this build is.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(TARVIK_HARDENED OFF)
if(NOT WIN32 AND NOT TARVIK_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(TARVIK_HARDENED ON)
  # A compiler that defines _FORTIFY_SOURCE itself (another level) would warn of the redefinition.
  add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  check_cxx_compiler_flag(-fcf-protection TARVIK_HAS_CF_PROTECTION)
  if(TARVIK_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
