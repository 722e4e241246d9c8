# Installation layout and the Debian package (cpack -G DEB, or scripts/package).
#
#   /usr/bin/zorvane                          (installed by the top-level CMakeLists.txt)
#   /etc/tamsa-exporter/zorvane.yaml          settings, a conffile
#   /lib/systemd/system/zorvane.service       the service unit
#   /usr/share/man/man1/zorvane.1.gz          the manual page
#   /usr/share/doc/zorvane/                   README, the operating guide, the monitoring
#                                             examples, copyright and changelog.gz
#
# The unit goes to /lib, as Debian 12's own packages do; on a merged-/usr system that is the
# same directory as /usr/lib.

set(ZORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The manual page is shipped compressed, as Debian does: gzip -n keeps the output the same
# from build to build (no name or time stamp inside).
find_program(ZORVANE_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/zorvane.1.gz
  COMMAND ${ZORVANE_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/zorvane.1 > ${PROJECT_BINARY_DIR}/zorvane.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/zorvane.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(zorvane_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/zorvane.1.gz)

# The package's changelog, in Debian's format and compressed the same way. The version is
# not a Debian revision of some other upstream release (no "-1"): the packaging is part of
# zorvane's own source, so Debian calls the package native and its changelog is
# changelog.gz, not changelog.Debian.gz. Its latest entry must name the version being
# packaged.
set(ZORVANE_CHANGELOG ${ZORVANE_PACKAGING_DIR}/debian/changelog)
file(STRINGS ${ZORVANE_CHANGELOG} zorvane_changelog_head LIMIT_COUNT 1)
if(NOT zorvane_changelog_head MATCHES "^zorvane \\(([^)]+)\\) ")
  message(FATAL_ERROR "${ZORVANE_CHANGELOG}: the first line is not \"zorvane (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL ZORVANE_VERSION)
  message(FATAL_ERROR "${ZORVANE_CHANGELOG}: the latest entry is for ${CMAKE_MATCH_1}, "
                      "not for ZORVANE_VERSION ${ZORVANE_VERSION}: add an entry for it")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZORVANE_CHANGELOG})
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${ZORVANE_GZIP} -9 -n -c ${ZORVANE_CHANGELOG} > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${ZORVANE_CHANGELOG}
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(zorvane_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

install(FILES ${ZORVANE_PACKAGING_DIR}/zorvane.yaml DESTINATION /etc/tamsa-exporter
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${ZORVANE_PACKAGING_DIR}/zorvane.service DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_BINARY_DIR}/zorvane.1.gz DESTINATION share/man/man1)
# The operating guide keeps its place beside the README, docs/operating.md, so that the
# README's link to it and its links back to the README work in the package as they do in the
# repository.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/zorvane)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operating.md DESTINATION share/doc/zorvane/docs)
# The licence: a machine-readable copyright file that points to Debian's copy of the Apache
# License 2.0 (/usr/share/common-licenses/Apache-2.0), so the package carries no second copy.
install(FILES ${ZORVANE_PACKAGING_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION share/doc/zorvane)
install(FILES ${PROJECT_SOURCE_DIR}/monitoring/zorvane-alerts.yml
              ${PROJECT_SOURCE_DIR}/monitoring/zorvane-dashboard.json
        DESTINATION share/doc/zorvane/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane)
set(CPACK_PACKAGE_VERSION ${ZORVANE_VERSION})
set(CPACK_PACKAGE_CONTACT "The zorvane developers <zorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for keepalived")
# Each line of the long description is at most 80 characters wide in the control file,
# where it is indented by one space.
set(CPACK_PACKAGE_DESCRIPTION
    "zorvane makes keepalived dump its VRRP state on every scrape, reads the dumps\n\
and serves the state of every VRRP instance, its advertisement and error\n\
counters and the state of the tracker scripts as Prometheus metrics over HTTP.\n\
keepalived may run on the same host or in a Docker container.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zorvane_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages come from dpkg-shlibdeps, run on the installed binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time, when container access first talks to the Engine, so
# dpkg-shlibdeps does not see it. 7.85 brought CURLOPT_PROTOCOLS_STR.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# keepalived is recommended, not required: host access (the default) runs keepalived's
# command line at start and needs it installed, but with container access keepalived runs in
# the container and the host needs none. apt installs recommended packages by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS keepalived)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZORVANE_PACKAGING_DIR}/debian/conffiles
    ${ZORVANE_PACKAGING_DIR}/debian/postinst
    ${ZORVANE_PACKAGING_DIR}/debian/prerm
    ${ZORVANE_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
