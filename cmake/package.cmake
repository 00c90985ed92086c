# `cpack` in a build tree: the Debian package corvane_<version>_amd64.deb, from the same
# install rules as `cmake --install` with the prefix /usr (`make deb` packs the static
# build in build-dist/). The maintainer scripts are packaging/debian's. Nothing goes
# below /etc: the configuration is the postinst's copy of the example, since the
# program rewrites it on every save and a conffile would make dpkg ask at each upgrade.
# With SOURCE_DATE_EPOCH set, every entry is dated by it, so a tree packs the same bytes.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reverse proxy for Minecraft: Java Edition")
set(CPACK_PACKAGE_DESCRIPTION
  "Corvane accepts Minecraft: Java Edition players on one address and hands\n"
  "each connection to a backend server chosen by the host name the player\n"
  "typed. It probes the backends and answers status pings itself when they\n"
  "are down, limits connections per address, can send the PROXY header to\n"
  "backends, and offers an admin API with Prometheus metrics, a dashboard and\n"
  "a history of the traffic.\n"
  "\n"
  "The package installs the program, a systemd unit (enabled by nothing: set\n"
  "the admin token and the servers in /etc/corvane first), the service's user\n"
  "and an example configuration.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit is written at install time with ExecStart naming the installed program;
# DESTDIR keeps CMAKE_INSTALL_PREFIX at /usr while CPack stages the files.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Seed fc1de21f maintainers <maintainers@users.noreply.c-seed-fc1de21f.example>")
# The C library from dpkg-shlibdeps (build-essential brings dpkg-dev); adduser makes
# the user where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
