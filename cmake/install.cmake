# What `cmake --install` puts where. Every destination is relative to the
# prefix, and the pkg-config and CMake package files find their prefix from
# where they lie, so one build installs correctly under any prefix given at
# install time. The library folder is GNUInstallDirs' own: lib, or the
# multiarch folder that a Debian package build passes in.
include(CMakePackageConfigHelpers)

install(TARGETS history LIBRARY DESTINATION ${quorl_plugin_dir})
install(TARGETS quorl quorl-history)
install(TARGETS qlist qlist_static EXPORT qlist_targets)
install(FILES src/list.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qlist)
install(FILES src/list.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qlist)
install(FILES man/quorl.1 man/quorl-history.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion, by the command's
# name, when it is first completed.
install(FILES tool/quorl-history.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME quorl-history)
install(FILES man/qlist.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# The systemd user timer that syncs histories, and its service, which runs
# the quorl-history of the prefix given at install time. systemd looks for
# user units in lib/systemd/user under the prefix, not in the multiarch
# library folder.
install(FILES tool/quorl-history-sync.timer DESTINATION lib/systemd/user)
install(CODE "
  set(quorl_history \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorl-history\")
  configure_file(\"${PROJECT_SOURCE_DIR}/tool/quorl-history-sync.service.in\"
    \"${PROJECT_BINARY_DIR}/quorl-history-sync.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/quorl-history-sync.service\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")")

# gdb reads a library's auto-load script from its data folder, under the path
# of the library's file with every link resolved: the prefix is the one given
# at install time, so the folder is made then.
install(CODE "
  file(INSTALL \"${PROJECT_SOURCE_DIR}/gdb/qlist.py\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/gdb/auto-load\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\"
    RENAME \"$<TARGET_FILE_NAME:qlist>-gdb.py\")")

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
set(qlist_pc_prefix "\${pcfiledir}/${qlist_pkgconfig_to_prefix}")
configure_file(cmake/qlist.pc.in qlist.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qlist.pc DESTINATION ${qlist_pkgconfig_dir})

# Installed under /usr, as a Debian package is, the file names /usr itself:
# pkg-config then knows the system's own folders and leaves them out of the
# flags it prints, where a path through the file's folder would put them in.
set(qlist_pc_prefix /usr)
configure_file(cmake/qlist.pc.in qlist-usr.pc @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(COPY_FILE \"${PROJECT_BINARY_DIR}/qlist-usr.pc\"
      \"\$ENV{DESTDIR}/usr/${qlist_pkgconfig_dir}/qlist.pc\")
  endif()")
