# libsodium, for package signatures, as the target Sodium::sodium. Natively Debian's libsodium-dev
# through pkg-config; for Windows a static build for mingw from scripts/build-mingw-libsodium.sh,
# whose prefix the build is configured with (-DTARVIK_SODIUM_PREFIX=DIR/prefix).
set(TARVIK_SODIUM_PREFIX "" CACHE PATH "Install prefix of a libsodium built for the target (cross builds)")

if(TARVIK_SODIUM_PREFIX)
  # The prefix lies outside any cross toolchain's root, so it is searched as given.
  find_path(SODIUM_INCLUDE_DIR sodium.h PATHS ${TARVIK_SODIUM_PREFIX}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(SODIUM_LIBRARY NAMES libsodium.a sodium PATHS ${TARVIK_SODIUM_PREFIX}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT SODIUM_INCLUDE_DIR OR NOT SODIUM_LIBRARY)
    message(FATAL_ERROR "no libsodium under TARVIK_SODIUM_PREFIX=${TARVIK_SODIUM_PREFIX}")
  endif()
  add_library(Sodium::sodium STATIC IMPORTED)
  set_target_properties(Sodium::sodium PROPERTIES
    IMPORTED_LOCATION ${SODIUM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR}
    # Without it the Windows headers declare every function as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
elseif(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "a cross build needs libsodium for its target: run "
                      "scripts/build-mingw-libsodium.sh and configure with a mingw preset of CMakePresets.json "
                      "(or -DTARVIK_SODIUM_PREFIX=DIR/prefix after scripts/build-mingw-libsodium.sh DIR)")
else()
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(Sodium::sodium ALIAS PkgConfig::SODIUM)
endif()
