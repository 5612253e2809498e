# Install rules and the Debian package: the two programs, the systemd unit,
# the manual pages and the sample Servers.txt under the usual GNU
# directories. qrserve is a system daemon (manual section 8) and goes to
# sbin; qrquery is an ordinary command and goes to bin.
include(GNUInstallDirs)

set(QRSERVE_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, below the prefix unless absolute")

install(TARGETS qrserve DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS qrquery DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages go compressed, as Debian wants them; -n keeps the name and
# time out of the file, so a rebuild makes the same bytes.
foreach(page qrserve.8 qrquery.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/docs/${page} ${compressed}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page} VERBATIM)
  list(APPEND QRSERVE_MAN_PAGES ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${QRSERVE_MAN_PAGES})
install(FILES contrib/Servers.txt README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The JSON Schemas of the web side's and qrquery's documents, and alert
# rules and a dashboard for the metrics, for operators to copy.
install(FILES docs/servers.schema.json docs/status.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES contrib/prometheus/qrserve-rules.yml contrib/grafana/qrserve-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit names the program by the path the package gives it; an install
# under another prefix (cmake --install --prefix, or the default /usr/local)
# gets its own path written in. The prefix is only known at install time.
set(QRSERVE_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/contrib/qrserve.service)
install(CODE "
  set(unitDir \"${QRSERVE_UNIT_DIR}\")
  if(NOT IS_ABSOLUTE \"\${unitDir}\")
    set(unitDir \"\${CMAKE_INSTALL_PREFIX}/\${unitDir}\")
  endif()
  set(sbinDir \"${CMAKE_INSTALL_SBINDIR}\")
  if(NOT IS_ABSOLUTE \"\${sbinDir}\")
    set(sbinDir \"\${CMAKE_INSTALL_PREFIX}/\${sbinDir}\")
  endif()
  file(READ \"${QRSERVE_UNIT_SOURCE}\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/qrserve\" \"ExecStart=\${sbinDir}/qrserve\" unit \"\${unit}\")
  set(unitFile \"\$ENV{DESTDIR}\${unitDir}/qrserve.service\")
  message(STATUS \"Installing: \${unitFile}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${unitDir}\")
  file(WRITE \"\${unitFile}\" \"\${unit}\")
  file(CHMOD \"\${unitFile}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unitFile}\")
")

set(CPACK_PACKAGE_NAME qrserve)
set(CPACK_PACKAGE_VENDOR "Quillrun")
set(CPACK_PACKAGE_CONTACT "Quillrun list server developers <qrserve@example.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list server of the multiplayer game Quillrun")
set(CPACK_PACKAGE_DESCRIPTION "Keeps the directory of the running Quillrun game servers and hands it to
game clients. Several list servers mirror their game servers to each
other. Includes qrquery, a client for operators and scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/debian/prerm
    ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
