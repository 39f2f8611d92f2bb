# The device image as one Debian package, built by cpack from the device build: what
# `cmake --install` stages, with Debian's packages as dependencies, the documentation files
# Debian requires (copyright, changelog), maintainer scripts that make the device's private
# directories and enable and start the units, and the debug symbols in a -dbgsym package
# beside it.

set(vexo_debian ${PROJECT_SOURCE_DIR}/platform/device/debian)
set(vexo_docdir usr/share/doc/${PROJECT_NAME})

# The package's version and date are the changelog's top entry; the date is also every
# file's time in the package unless SOURCE_DATE_EPOCH says otherwise, so the same sources
# build the same package.
find_program(VEXO_DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(VEXO_DPKG_PARSECHANGELOG)
  foreach(field Version Timestamp)
    execute_process(COMMAND ${VEXO_DPKG_PARSECHANGELOG} -l ${vexo_debian}/changelog -S ${field}
      OUTPUT_VARIABLE vexo_changelog_${field} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  if(NOT vexo_changelog_Version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "platform/device/debian/changelog is at ${vexo_changelog_Version}, "
                        "the project at ${PROJECT_VERSION}: add a changelog entry")
  endif()
  set(VEXO_SOURCE_DATE_EPOCH ${vexo_changelog_Timestamp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vexo_debian}/changelog)

# Compressed as Debian compresses them (gzip -9n: no name, no time): the changelog and the
# manual pages. vexo_gzip(OUT_VAR SOURCE NAME) leaves NAME.gz in the build directory.
set(vexo_gzipped_dir ${CMAKE_BINARY_DIR}/gzipped)
function(vexo_gzip out source name)
  set(gz ${vexo_gzipped_dir}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vexo_gzipped_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${vexo_gzipped_dir}/${name}
    COMMAND gzip -9nf ${vexo_gzipped_dir}/${name}
    DEPENDS ${source} VERBATIM)
  set(${out} ${gz} PARENT_SCOPE)
endfunction()

vexo_gzip(vexo_changelog_gz ${vexo_debian}/changelog changelog)
set(vexo_manpages "")
foreach(program vexo-webapi vexo-syslogctl vexo-syslog-supervisor)
  vexo_gzip(page ${PROJECT_SOURCE_DIR}/platform/device/man/${program}.8 ${program}.8)
  list(APPEND vexo_manpages ${page})
endforeach()
add_custom_target(vexo_package_docs ALL DEPENDS ${vexo_changelog_gz} ${vexo_manpages})
install(FILES ${vexo_debian}/copyright ${vexo_changelog_gz} DESTINATION ${vexo_docdir})
# The manual pages of the device's programs (platform/device/man).
install(FILES ${vexo_manpages} DESTINATION usr/share/man/man8)
install(FILES ${vexo_debian}/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME ${PROJECT_NAME})
install(FILES ${vexo_debian}/tmpfiles.conf
        DESTINATION usr/lib/tmpfiles.d RENAME ${PROJECT_NAME}.conf)
# journald with its rate limit off: the forwarding instance reads the journal. Named to sort
# before an administrator's own drop-ins, which therefore win.
install(FILES ${vexo_debian}/journald.conf
        DESTINATION usr/lib/systemd/journald.conf.d RENAME 50-${PROJECT_NAME}.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR VEXO)
set(CPACK_PACKAGE_CONTACT "VEXO firmware team <firmware@vexo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Device syslog client: web API host, settings library and forwarding service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The web API host of the device with its syslog client module and its
settings page, the settings library and its forwarding service (a private
rsyslogd under a supervisor), the utility library, the device's certificate
script and the systemd units that run them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The install rules place every file by its device path below the prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
# The programs and libraries stripped as dh_strip strips them, their debug symbols in
# vexo-syslogclient-dbgsym (a .ddeb beside the package, by build id under
# /usr/lib/debug/.build-id): package-dbgsym.cmake, before and after cpack packages.
set(CPACK_STRIP_FILES OFF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-dbgsym.cmake.in
               ${CMAKE_BINARY_DIR}/package-dbgsym.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package-dbgsym.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package-dbgsym.cmake)

# Libraries through dpkg-shlibdeps (libmicrohttpd, jsoncpp, OpenSSL, the C++ runtime); the
# programs that the platform runs by path are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rsyslog, rsyslog-openssl, rsyslog-relp, openssl")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${vexo_debian}/preinst ${vexo_debian}/postinst ${vexo_debian}/prerm ${vexo_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
               ${CMAKE_BINARY_DIR}/package-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-config.cmake)

include(CPack)
