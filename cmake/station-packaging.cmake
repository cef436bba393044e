# The Debian package of the station server, kelpo-station_<version>_amd64.deb (cpack in a
# build directory configured with KELPO_PACKAGE=station; scripts/build-station.sh makes it).
# Its dependencies are Debian's shared libraries the program links, computed by
# dpkg-shlibdeps, and the chart library the page loads: nothing Debian ships is copied in.
include(GNUInstallDirs)
set(KELPO_UNIT_DIR /lib/systemd/system)
set(station_src ${PROJECT_SOURCE_DIR}/packaging/station)

set(kelpo_doc_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kelpo_doc_dir})
foreach(source kelpo-station.8 changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${station_src}/${source})
  execute_process(COMMAND gzip -9 -n -c ${station_src}/${source}
    OUTPUT_FILE ${kelpo_doc_dir}/${source}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${kelpo_doc_dir}/kelpo-station.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${kelpo_doc_dir}/changelog.gz ${station_src}/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelpo-station)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kelpo-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${station_src}/kelpo-station.service DESTINATION ${KELPO_UNIT_DIR})
install(FILES ${station_src}/kelpo-station.conf DESTINATION /etc/kelpo-station)
# The page: what a browser loads, not the module marker the station tests use.
install(FILES ${PROJECT_SOURCE_DIR}/station/index.html ${PROJECT_SOURCE_DIR}/station/history.html
  ${PROJECT_SOURCE_DIR}/station/dashboard.html ${PROJECT_SOURCE_DIR}/station/style.css
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kelpo-station)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/station/js/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kelpo-station/js
  FILES_MATCHING PATTERN "*.js")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpo-station)
set(CPACK_PACKAGE_VERSION ${KELPO_STATION_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelpo production test team <production-test@kelpo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Station server of the production-line test")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Serves the browser station page that drives the sensor nodes under test, and"
  "keeps the record of every unit tested in SQLite or in a line's PostgreSQL"
  "database, with history, exports and a dashboard. Runs as a sandboxed systemd"
  "service under its own system user (see kelpo-station(8)).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page's charts (/vendor/chart.js is Debian's file); the system user is made with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-chart.js, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${station_src}/conffiles ${station_src}/postinst ${station_src}/prerm ${station_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
