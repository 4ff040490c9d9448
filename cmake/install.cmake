# What `cmake --install` puts where. Every destination is relative to the
# prefix, and the pkg-config and CMake package files find their prefix from
# where they lie, so one build installs correctly under any prefix given at
# install time.
include(CMakePackageConfigHelpers)

install(TARGETS history LIBRARY DESTINATION ${quorl_plugin_dir})
install(TARGETS quorl)
install(TARGETS qlist qlist_static EXPORT qlist_targets)
install(FILES src/list.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qlist)
install(FILES src/list.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qlist)

set(qlist_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qlist)
install(EXPORT qlist_targets
  NAMESPACE qlist::
  FILE qlistTargets.cmake
  DESTINATION ${qlist_cmake_dir})
configure_package_config_file(cmake/qlistConfig.cmake.in qlistConfig.cmake
  INSTALL_DESTINATION ${qlist_cmake_dir})
write_basic_package_version_file(qlistConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qlistConfig.cmake
  ${PROJECT_BINARY_DIR}/qlistConfigVersion.cmake
  DESTINATION ${qlist_cmake_dir})

set(qlist_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH qlist_pkgconfig_to_prefix /${qlist_pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" qlist_pkgconfig_to_prefix ${qlist_pkgconfig_to_prefix})
configure_file(cmake/qlist.pc.in qlist.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qlist.pc DESTINATION ${qlist_pkgconfig_dir})
