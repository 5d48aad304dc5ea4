# Install rules beside the binary's (the manual page and the systemd unit) and the Debian package that CPack
# builds from them: cmake --install <build>, or cpack -G DEB in a release build folder.

install(FILES ${PROJECT_SOURCE_DIR}/docs/hellod.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit in the tree starts /usr/bin/hellod, where the package puts the binary. The prefix is known only at
# install time (cmake --install --prefix, or CPack's /usr), so the copy that is installed is written then,
# naming the binary that the same install puts in place.
set(HELLOD_UNIT_STAGED ${PROJECT_BINARY_DIR}/systemd/hellod.service)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/hellod.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/hellod\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hellod\"
         unit \"\${unit}\")
  file(WRITE \"${HELLOD_UNIT_STAGED}\" \"\${unit}\")
")
install(FILES ${HELLOD_UNIT_STAGED} DESTINATION lib/systemd/system)

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hellod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.x load-test target that answers every request with one fixed body")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hellod developers <hellod@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the synopsis line; this is the extended description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
hellod listens on TCP port 447 and answers every HTTP/1.0 and HTTP/1.1 request, whatever its
method and path, with one body: \"Hello,World!\", or a given number of random bytes drawn once
at start-up. Its responses are exact on the wire; it keeps connections alive and answers
pipelined requests in order. A systemd unit runs it as an unprivileged dynamic user.")
# The binary needs only the C and C++ runtimes; dpkg-shlibdeps (from dpkg-dev) states their versions, and
# without it the package names them plainly.
find_program(HELLOD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HELLOD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
