# Installation layout and the Debian package of both programs (cpack -G DEB in a build
# directory; scripts/build-board.sh makes the board's). The development stand-in of the
# sensor library has no install rule, so it never lands in the package.
include(GNUInstallDirs)
# Debian 12 keeps units under /lib (its usr-merge is done by links).
set(KELPO_UNIT_DIR /lib/systemd/system)

# Manual pages and the changelog go in compressed, as Debian wants them; made at configure
# time (install builds nothing but the programs), gzip -n so the bytes depend on the
# content only.
set(kelpo_doc_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kelpo_doc_dir})
foreach(source packaging/man/kelpo-testing-server.8 packaging/man/temp-probe.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${source}
    OUTPUT_FILE ${kelpo_doc_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${kelpo_doc_dir}/kelpo-testing-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${kelpo_doc_dir}/temp-probe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kelpo_doc_dir}/changelog.gz packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelpo-testing-server)
# What lintian is told to accept, each with its reason.
install(FILES packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME kelpo-testing-server)
# Installing (and so packaging) builds only what it installs, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(TARGET kelpo-testing-server)
  install(TARGETS kelpo-testing-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES packaging/kelpo-testing-server.service DESTINATION ${KELPO_UNIT_DIR})
# The strict sandbox, for an administrator to copy into a drop-in directory.
install(FILES packaging/strict-sandbox.conf DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kelpo-testing-server)
# Holds the test-network passphrase: root only.
install(FILES packaging/kelpo-testing-server.default
  DESTINATION /etc/default
  RENAME kelpo-testing-server
  PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpo-testing-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelpo production test team <production-test@kelpo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-line test service of the sensor node, and temp-probe")
# Lines of at most 80 characters, as Debian wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "HTTP/JSON service through which the factory test station reads the node's"
  "identity, firmware version, Wi-Fi signal and mode, BLE endpoint, temperature"
  "and clock, reboots it and ends the test; and temp-probe, which prints the"
  "board temperature once through the board's sensor library."
  "The service starts at boot until the end-of-line marker"
  "/etc/kelpo-testing-server/retired exists (see kelpo-testing-server(8)).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The programs carry the C++ runtime and their libraries; glibc of Debian 12 is all they need.
# temp-probe also needs libpexo_sensors.so, which is part of the board image, not a package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
include(CPack)
