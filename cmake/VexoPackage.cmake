# The device image as one Debian package, built by cpack from the device build: what
# `cmake --install` stages, with Debian's packages as dependencies and maintainer scripts
# that enable and start the units.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo-syslogclient)
set(CPACK_PACKAGE_VENDOR VEXO)
set(CPACK_PACKAGE_CONTACT "VEXO firmware team <firmware@vexo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Device syslog client: web API host, settings library and forwarding service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The web API host of the device with its syslog client module and settings page,
the settings library and its forwarding service (a private rsyslogd), the utility
library, the device's certificate script and the systemd units that run them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The install rules place every file by its device path below the prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)

# Libraries through dpkg-shlibdeps (libmicrohttpd, jsoncpp, OpenSSL, the C++ runtime); the
# programs that the platform runs by path are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rsyslog, rsyslog-openssl, openssl")

set(vexo_debian_scripts ${PROJECT_SOURCE_DIR}/platform/device/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${vexo_debian_scripts}/postinst ${vexo_debian_scripts}/prerm ${vexo_debian_scripts}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
               ${CMAKE_BINARY_DIR}/package-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-config.cmake)

include(CPack)
