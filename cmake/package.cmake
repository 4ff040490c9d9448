# `cpack` in the build folder: one Debian package holding everything that
# `cmake --install` puts in place, under /usr. Its dependencies are read off
# the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorl-history)
set(CPACK_PACKAGE_CONTACT "quorl history developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Command history plug-in for the quorl shell, and the qlist list library")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
