# `cmake --install`: the program, its systemd units and system user, the documentation,
# the licence and an example configuration, in the places GNUInstallDirs names (so a
# distribution's packaging only sets the prefix). cmake/package.cmake makes the Debian
# package from the same rules.
include(GNUInstallDirs)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")

# The example a system install starts from (the Debian package copies it to
# /etc/corvane/corvane.json on first install). Unlike the archive's, which runs in
# the folder it was unpacked to, its admin API listens on the loopback address only:
# a system service should not offer it to the network until its operator says so.
set(corvane_example ${PROJECT_SOURCE_DIR}/packaging/corvane.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_example})
file(READ ${corvane_example} example)
string(REPLACE "\"admin_bind\": \":8080\"" "\"admin_bind\": \"127.0.0.1:8080\"" system_example "${example}")
if(system_example STREQUAL example)
  message(FATAL_ERROR "${corvane_example} no longer sets \"admin_bind\": \":8080\"; update ${CMAKE_CURRENT_LIST_FILE}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/corvane.json "${system_example}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.json DESTINATION ${CMAKE_INSTALL_DATADIR}/corvane)

# The licence, in the form and place Debian looks for it (the text is LICENSE at the
# root; on Debian, /usr/share/common-licenses/Apache-2.0), and the changelog, compressed
# without a time stamp so that the same tree packs the same bytes. The changelog's first
# entry must name the project's version, or the package would say one thing and the
# program another.
set(corvane_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_changelog})
file(STRINGS ${corvane_changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^corvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${corvane_changelog}: the first entry is not version ${PROJECT_VERSION}")
endif()
if(NOT WIN32)
  execute_process(COMMAND gzip -n -9 -c ${corvane_changelog}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licences of what the static program carries inside it, as the Debian packages it
# was built from state them. A dynamically linked build carries none of that code.
if(CORVANE_STATIC)
  include(cmake/third_party_licenses.cmake)
endif()

if(NOT WIN32)
  # The unit names the program by its installed path, so it is written at install time,
  # when the prefix (`cmake --install --prefix`) is known.
  set(CORVANE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed, below the prefix")
  set(CORVANE_SYSUSERSDIR "lib/sysusers.d" CACHE STRING "Where the sysusers.d file is installed, below the prefix")
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/systemd/corvane.service\" unit)
    string(REPLACE \"/usr/local/bin/corvane\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/packaging/corvane.service\" \"\${unit}\")
  ")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.service DESTINATION ${CORVANE_SYSTEMD_UNITDIR})
  # Socket units, whichever the tree holds; a new one is picked up at the next build.
  file(GLOB corvane_sockets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/systemd/*.socket)
  install(FILES ${corvane_sockets} DESTINATION ${CORVANE_SYSTEMD_UNITDIR})
  set(CORVANE_TMPFILESDIR "lib/tmpfiles.d" CACHE STRING "Where the tmpfiles.d file is installed, below the prefix")
  install(FILES packaging/systemd/corvane.sysusers DESTINATION ${CORVANE_SYSUSERSDIR} RENAME corvane.conf)
  install(FILES packaging/systemd/corvane.tmpfiles DESTINATION ${CORVANE_TMPFILESDIR} RENAME corvane.conf)
endif()
