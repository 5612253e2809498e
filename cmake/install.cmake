# Install rules and the Debian package: the two programs, the systemd unit
# and its template for several instances, the manual pages, the logrotate
# file, the samples Servers.txt and Banned.txt, the copyright and the
# changelog under the usual GNU directories. qrserve is a system daemon (manual section 8) and
# goes to sbin; qrquery is an ordinary command and goes to bin.
include(GNUInstallDirs)
# Everything but the debug symbols is the component "main", the package
# qrserve.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)

set(QRSERVE_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, below the prefix unless absolute")

install(TARGETS qrserve DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS qrquery DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages go compressed, as Debian wants them; -n keeps the name and
# time out of the file, so a rebuild makes the same bytes.
function(qr_gzip source compressed)
  get_filename_component(dir ${compressed} DIRECTORY)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${compressed}
    DEPENDS ${source} VERBATIM)
endfunction()

# The manual pages are compressed as they are installed, from the source:
# an install needs no more built than the two programs (scripts/run builds
# only those).
foreach(page qrserve.8 qrquery.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(CODE "
    set(manDir \"${CMAKE_INSTALL_MANDIR}/man${section}\")
    if(NOT IS_ABSOLUTE \"\${manDir}\")
      set(manDir \"\${CMAKE_INSTALL_PREFIX}/\${manDir}\")
    endif()
    set(manFile \"\$ENV{DESTDIR}\${manDir}/${page}.gz\")
    message(STATUS \"Installing: \${manFile}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${manDir}\")
    execute_process(COMMAND gzip -9nc \"${CMAKE_SOURCE_DIR}/docs/${page}\" OUTPUT_FILE \"\${manFile}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip could not compress docs/${page}\")
    endif()
    file(CHMOD \"\${manFile}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${manFile}\")
  ")
endforeach()
set(QRSERVE_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
qr_gzip(${CMAKE_SOURCE_DIR}/contrib/debian/changelog ${QRSERVE_CHANGELOG})
add_custom_target(changelog ALL DEPENDS ${QRSERVE_CHANGELOG})
install(FILES contrib/Servers.txt contrib/Banned.txt README.md contrib/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The reference that the README links to, beside it as in the source, and
# a qrserve.reg with every setting commented, to copy and edit.
file(GLOB QRSERVE_DOC_PAGES ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${QRSERVE_DOC_PAGES} docs/console.png docs/web.png docs/web-phone.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES contrib/qrserve.reg.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Only the package has a Debian changelog and overrides for lintian.
install(FILES ${QRSERVE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR} EXCLUDE_FROM_ALL)
install(FILES contrib/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME qrserve EXCLUDE_FROM_ALL)

# The JSON Schemas of the web side's and qrquery's documents, and alert
# rules and a dashboard for the metrics, for operators to copy.
install(FILES docs/servers.schema.json docs/status.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES contrib/prometheus/qrserve-rules.yml contrib/grafana/qrserve-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The logrotate file goes where logrotate reads it: /etc for the package
# (prefix /usr), below the prefix otherwise, as GNUInstallDirs puts
# SYSCONFDIR.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(rotateDir \"/etc/logrotate.d\")
  else()
    set(rotateDir \"\${CMAKE_INSTALL_PREFIX}/etc/logrotate.d\")
  endif()
  set(rotateFile \"\$ENV{DESTDIR}\${rotateDir}/qrserve\")
  message(STATUS \"Installing: \${rotateFile}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${rotateDir}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/contrib/qrserve.logrotate\" \"\${rotateFile}\" COPYONLY)
  file(CHMOD \"\${rotateFile}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${rotateFile}\")
")

# The units name the program by the path the package gives it; an install
# under another prefix (cmake --install --prefix, or the default /usr/local)
# gets its own path written in. The prefix is only known at install time.
foreach(unitName qrserve.service qrserve@.service)
  install(CODE "
    set(unitDir \"${QRSERVE_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unitDir}\")
      set(unitDir \"\${CMAKE_INSTALL_PREFIX}/\${unitDir}\")
    endif()
    set(sbinDir \"${CMAKE_INSTALL_SBINDIR}\")
    if(NOT IS_ABSOLUTE \"\${sbinDir}\")
      set(sbinDir \"\${CMAKE_INSTALL_PREFIX}/\${sbinDir}\")
    endif()
    file(READ \"${CMAKE_SOURCE_DIR}/contrib/${unitName}\" unit)
    string(REPLACE \"ExecStart=/usr/sbin/qrserve\" \"ExecStart=\${sbinDir}/qrserve\" unit \"\${unit}\")
    set(unitFile \"\$ENV{DESTDIR}\${unitDir}/${unitName}\")
    message(STATUS \"Installing: \${unitFile}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${unitDir}\")
    file(WRITE \"\${unitFile}\" \"\${unit}\")
    file(CHMOD \"\${unitFile}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unitFile}\")
  ")
endforeach()

# The package's version is the project's and the Debian revision of the
# changelog's latest entry, which must be for this version.
file(STRINGS ${CMAKE_SOURCE_DIR}/contrib/debian/changelog QRSERVE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QRSERVE_CHANGELOG_TOP MATCHES "^qrserve \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "contrib/debian/changelog: the first line is not \"qrserve (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "contrib/debian/changelog is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# The debug symbols, only for the package (a plain cmake --install leaves
# them out): each program's, by its build ID under lib/debug as gdb looks
# them up, compressed as dh_strip makes them. Read from the build tree, so
# the package's own copy can be stripped.
foreach(program qrserve qrquery)
  install(CODE "
    execute_process(COMMAND readelf -n \"$<TARGET_FILE:${program}>\" OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    if(failed OR NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"No build ID in $<TARGET_FILE:${program}>\")
    endif()
    set(debugDir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
    set(debugFile \"\${debugDir}/\${CMAKE_MATCH_2}.debug\")
    message(STATUS \"Installing: \${debugFile}\")
    file(MAKE_DIRECTORY \"\${debugDir}\")
    execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections
                    \"$<TARGET_FILE:${program}>\" \"\${debugFile}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"objcopy could not keep the debug symbols of $<TARGET_FILE:${program}>\")
    endif()
    file(CHMOD \"\${debugFile}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT dbgsym EXCLUDE_FROM_ALL)
endforeach()
# Its documentation is qrserve's, which it depends on, as for every dbgsym.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc\")
  file(CREATE_LINK qrserve \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/qrserve-dbgsym\" SYMBOLIC)
" COMPONENT dbgsym EXCLUDE_FROM_ALL)
# Stripped, the programs keep only what running them needs; the .comment
# section goes too, as dh_strip does it.
foreach(program sbin/qrserve bin/qrquery)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\")
    endif()
  ")
endforeach()

set(CPACK_PACKAGE_NAME qrserve)
set(CPACK_PACKAGE_VENDOR "Quillrun")
set(CPACK_PACKAGE_CONTACT "Quillrun list server developers <qrserve@example.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main dbgsym)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(QRSERVE_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME qrserve)
# The first line is the summary.
set(CPACK_DEBIAN_MAIN_DESCRIPTION "list server of the multiplayer game Quillrun
Keeps the directory of the running Quillrun game servers and hands it to
game clients. Several list servers mirror their game servers to each
other. Includes qrquery, a client for operators and scripts.")
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_MAIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/contrib/debian/conffiles
    ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/debian/prerm
    ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME qrserve-dbgsym)
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for qrserve")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "qrserve (= ${QRSERVE_DEB_VERSION})")
include(CPack)
