# The list library on its own, for programs that have nothing to do with the
# shell: a shared and a static libqlist made from the very objects that
# history.so carries, so both behave exactly like the plug-in's copy.
add_library(qlist SHARED $<TARGET_OBJECTS:list_objects>)
add_library(qlist_static STATIC $<TARGET_OBJECTS:list_objects>)

# Users include <qlist/list.h>: a bare list.h would clash in a shared include
# folder.
foreach(lib qlist qlist_static)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# Linked as C: the objects need nothing from the C++ runtime, so C programs
# link either library with a plain C compiler.
set_target_properties(qlist PROPERTIES
  LINKER_LANGUAGE C
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_options(qlist PRIVATE -Wl,-z,defs)
set_target_properties(qlist_static PROPERTIES
  LINKER_LANGUAGE C
  OUTPUT_NAME qlist
  EXPORT_NAME qlist_static)
