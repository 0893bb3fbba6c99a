# The program's icon for Windows, for the executables' resources and the installer: packed at build
# time from the PNGs in src/resources, which stay its one source. Gives the target tarvik_icon and
# the file's path in TARVIK_ICON_FILE.
set(TARVIK_ICON_FILE ${PROJECT_BINARY_DIR}/resources/tarvik.ico)
set(_tarvik_icon_images)
foreach(_size 16 32 48 256)
  list(APPEND _tarvik_icon_images ${PROJECT_SOURCE_DIR}/src/resources/tarvik-${_size}.png)
endforeach()
add_custom_command(OUTPUT ${TARVIK_ICON_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-ico.sh ${TARVIK_ICON_FILE} ${_tarvik_icon_images}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-ico.sh ${_tarvik_icon_images}
  COMMENT "Packing the icon")
add_custom_target(tarvik_icon ALL DEPENDS ${TARVIK_ICON_FILE})
