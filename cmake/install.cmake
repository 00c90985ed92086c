# `cmake --install`: the program, its systemd units and system user, the documentation
# and an example configuration, in the places GNUInstallDirs names (so a distribution's
# packaging only sets the prefix).
include(GNUInstallDirs)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES packaging/corvane.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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
  # The socket units, optional (installed, not enabled).
  install(FILES packaging/systemd/corvane.socket packaging/systemd/corvane-admin.socket
          DESTINATION ${CORVANE_SYSTEMD_UNITDIR})
  set(CORVANE_TMPFILESDIR "lib/tmpfiles.d" CACHE STRING "Where the tmpfiles.d file is installed, below the prefix")
  install(FILES packaging/systemd/corvane.sysusers DESTINATION ${CORVANE_SYSUSERSDIR} RENAME corvane.conf)
  install(FILES packaging/systemd/corvane.tmpfiles DESTINATION ${CORVANE_TMPFILESDIR} RENAME corvane.conf)
endif()
