# What `cmake --install` puts where, in two components:
#   server       the program and, on Linux, its man page, systemd unit,
#                configuration under <sysconfdir>/socks5-server and docs
#                (this is what the Debian package holds);
#   development  the static library, the public headers and the CMake and
#                pkg-config packages, for programs that embed the server.
#
# Paths follow GNUInstallDirs. Two of them are absolute because Debian puts
# them outside the prefix: configuration in /etc and the unit in
# /lib/systemd/system when the prefix is /usr. To install into a staging
# tree, configure the prefix and set DESTDIR:
#   cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr
#   DESTDIR=/tmp/stage cmake --install build/release

include(CMakePackageConfigHelpers)

# A daemon that administrators and the service manager start: sbin, with its
# manual in section 8, as Debian places network daemons. Windows has no sbin.
if(WIN32)
  set(SOCKS5_PROGRAM_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(SOCKS5_PROGRAM_DIR ${CMAKE_INSTALL_SBINDIR})
endif()
set(SOCKS5_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/socks5)
# The package is named after the program, and so is its doc folder.
set(SOCKS5_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/socks5-server)
set(SOCKS5_SYSCONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/socks5-server)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_socks5_unit_dir /lib/systemd/system)
else()
  set(_socks5_unit_dir lib/systemd/system)
endif()
set(SOCKS5_SYSTEMD_UNIT_DIR ${_socks5_unit_dir} CACHE PATH
    "Where the systemd unit is installed (relative paths are under the prefix)")
# sysusers.d entries live in <prefix>/lib, never in a multiarch libdir.
set(SOCKS5_SYSUSERS_DIR lib/sysusers.d CACHE PATH
    "Where the service user's sysusers.d entry is installed (relative paths are under the prefix)")
# The system user and group the unit runs the service as (Debian names new
# system accounts with a leading underscore).
set(SOCKS5_SERVICE_USER _socks5 CACHE STRING "The system user and group of the systemd service")

# --- Program -----------------------------------------------------------------
install(TARGETS socks5-server RUNTIME DESTINATION ${SOCKS5_PROGRAM_DIR} COMPONENT server)

# --- Library, headers, CMake package -----------------------------------------
# socks5_deps carries the definitions the headers need (standalone Asio,
# header-only fmt), Threads and the Windows socket libraries; it goes into the
# export as socks5::deps, linked by socks5::socks5.
set_target_properties(socks5_deps PROPERTIES EXPORT_NAME deps)
install(TARGETS socks5 socks5_deps EXPORT socks5Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/socks5
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/generated/include/socks5/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/socks5 COMPONENT development)
install(EXPORT socks5Targets NAMESPACE socks5::
  DESTINATION ${SOCKS5_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/socks5Config.cmake.in
  ${PROJECT_BINARY_DIR}/socks5Config.cmake
  INSTALL_DESTINATION ${SOCKS5_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/socks5ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/socks5Config.cmake ${PROJECT_BINARY_DIR}/socks5ConfigVersion.cmake
  DESTINATION ${SOCKS5_CMAKE_PACKAGE_DIR} COMPONENT development)

# --- pkg-config ----------------------------------------------------------------
# The same flags as socks5::socks5. C++20 is left to the consumer's command
# line, as is usual for pkg-config files.
if(WIN32)
  set(SOCKS5_PC_PLATFORM_CFLAGS " -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
  set(SOCKS5_PC_PLATFORM_LIBS " -lws2_32 -lmswsock")
else()
  set(SOCKS5_PC_PLATFORM_CFLAGS "")
  set(SOCKS5_PC_PLATFORM_LIBS " -lcrypt -lcrypto")
endif()
if(CARES_FOUND)
  string(APPEND SOCKS5_PC_PLATFORM_LIBS " -lcares")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/socks5.pc.in ${PROJECT_BINARY_DIR}/socks5.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/socks5.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# --- Linux: man page, unit, configuration, docs --------------------------------
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Debian installs manuals and changelogs gzip-compressed, without a time
  # stamp in the header (-n) so that builds are reproducible.
  find_program(SOCKS5_GZIP gzip REQUIRED)
  function(socks5_gzip out in)
    add_custom_command(OUTPUT ${out}
      COMMAND ${SOCKS5_GZIP} -9nc ${in} > ${out}
      DEPENDS ${in} VERBATIM)
  endfunction()
  set(_man ${PROJECT_BINARY_DIR}/socks5-server.8.gz)
  set(_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  socks5_gzip(${_man} ${PROJECT_SOURCE_DIR}/docs/socks5-server.8)
  socks5_gzip(${_changelog} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  add_custom_target(socks5-docs ALL DEPENDS ${_man} ${_changelog})

  install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)

  configure_file(${PROJECT_SOURCE_DIR}/packaging/socks5-server.service.in
    ${PROJECT_BINARY_DIR}/socks5-server.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/socks5-server.service
    DESTINATION ${SOCKS5_SYSTEMD_UNIT_DIR} COMPONENT server)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/socks5-server.sysusers.in
    ${PROJECT_BINARY_DIR}/socks5-server.sysusers @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/socks5-server.sysusers
    DESTINATION ${SOCKS5_SYSUSERS_DIR} RENAME socks5-server.conf COMPONENT server)

  # The configuration the unit reads. The users file holds passwords: it is
  # installed readable by root only; the package's postinst then gives it to
  # the service's group for reading (0640), once that group exists.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/socks5-server.conf
    DESTINATION ${SOCKS5_SYSCONF_DIR} COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/users
    DESTINATION ${SOCKS5_SYSCONF_DIR} COMPONENT server
    PERMISSIONS OWNER_READ OWNER_WRITE)

  # The README points at docs/deploy.md (balancers, rolling restarts): it is
  # shipped beside it.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/deploy.md
    ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_changelog}
    DESTINATION ${SOCKS5_DOC_DIR} COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/socks5-server.conf ${PROJECT_SOURCE_DIR}/packaging/users
    DESTINATION ${SOCKS5_DOC_DIR}/examples COMPONENT server)
endif()
