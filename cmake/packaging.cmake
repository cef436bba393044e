# Installation layout and the Debian package of both programs (cpack -G DEB in a build
# directory; scripts/build-board.sh makes the board's). The development stand-in of the
# sensor library has no install rule, so it never lands in the package.
include(GNUInstallDirs)
# Installing (and so packaging) builds only what it installs, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(TARGET kelpo-testing-server)
  install(TARGETS kelpo-testing-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES packaging/kelpo-testing-server.service DESTINATION lib/systemd/system)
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
set(CPACK_PACKAGE_DESCRIPTION "HTTP/JSON service through which the test station reads the node's identity, firmware, Wi-Fi, BLE, temperature and clock, and ends the test; and temp-probe, which prints the board temperature through the board's sensor library.")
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
