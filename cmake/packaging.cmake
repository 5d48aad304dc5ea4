# Install rules beside the binary's (the manual page, the systemd unit, the copyright and changelog) and the
# Debian package that CPack builds from them: cmake --install <build>, or cpack -G DEB in a release build
# folder.

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hellod developers <hellod@example.org>")

# Manual pages and changelogs are installed compressed, as Debian's policy asks; -n keeps the name and time
# of the source file out of the gzip header, so the same sources make the same package.
find_program(HELLOD_GZIP gzip REQUIRED)
set(HELLOD_DOCS_STAGED ${PROJECT_BINARY_DIR}/docs)
foreach(doc docs/hellod.1 deploy/debian/changelog)
  get_filename_component(name ${doc} NAME)
  install(CODE "
    file(MAKE_DIRECTORY \"${HELLOD_DOCS_STAGED}\")
    execute_process(COMMAND \"${HELLOD_GZIP}\" -9 -n -c \"${PROJECT_SOURCE_DIR}/${doc}\"
                    OUTPUT_FILE \"${HELLOD_DOCS_STAGED}/${name}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  ")
endforeach()
install(FILES ${HELLOD_DOCS_STAGED}/hellod.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HELLOD_DOCS_STAGED}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file in Debian's machine-readable form, its licence text taken from LICENSE: the notice line
# becomes the Copyright field, and the terms after it the indented body of the License paragraph, with "."
# standing for each empty line.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE HELLOD_LICENSE)
if(NOT HELLOD_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the terms")
endif()
set(HELLOD_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" HELLOD_LICENSE_TERMS "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " HELLOD_LICENSE_TERMS " ${HELLOD_LICENSE_TERMS}")
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright.in ${HELLOD_DOCS_STAGED}/copyright @ONLY)
install(FILES ${HELLOD_DOCS_STAGED}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the synopsis line; this is the extended description under it (Debian's tools show
# it on an 80-column terminal, so no line is longer than that).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
hellod listens on TCP port 447 and answers every HTTP/1.0 and HTTP/1.1
request, whatever its method and path, with one body: \"Hello,World!\", or
a given number of random bytes drawn once at start-up. Its responses are
exact on the wire; it keeps connections alive and answers pipelined requests
in order. A systemd unit runs it as an unprivileged dynamic user.")
# The binary needs only the C and C++ runtimes; dpkg-shlibdeps (from dpkg-dev) states their versions, and
# without it the package names them plainly.
find_program(HELLOD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HELLOD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
