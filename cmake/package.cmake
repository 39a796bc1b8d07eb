# The Debian package socks5-server_<version>_<arch>.deb, made by CPack from
# the "server" install component (see install.cmake):
#   cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/release --target socks5-server socks5-docs
#   (cd build/release && cpack -G DEB)
# scripts/package-check.sh builds it with Debian's hardening flags and checks
# it with lintian.

set(SOCKS5_PACKAGE_MAINTAINER "socks5 developers <socks5-dev@lists.example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME socks5-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "socks5 developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_STRIP_PROGRAM ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-package.cmake)

# Only the program and what goes with it; the library is for developers who
# build against an installed tree.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME socks5-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SOCKS5_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies as dpkg-shlibdeps finds them in the program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "SOCKS5 proxy server for TCP and UDP
socks5-server is a SOCKS version 5 proxy server (RFC 1928): it relays TCP
connections (CONNECT) and UDP datagrams (UDP ASSOCIATE) for its clients,
over IPv4 and IPv6, and refuses BIND.

The package holds the program, its manual page, a systemd unit (installed,
not enabled) with sample configuration in /etc/socks5-server.")

set(_socks5_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
# postinst and postrm name the service user and the users file's path.
foreach(_script postinst postrm)
  configure_file(${_socks5_debian}/${_script}.in ${PROJECT_BINARY_DIR}/debian/${_script} @ONLY)
endforeach()
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_socks5_debian}/conffiles ${PROJECT_BINARY_DIR}/debian/postinst ${_socks5_debian}/prerm
    ${PROJECT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The users file holds passwords: it is shipped readable by root only (the
# postinst shares it with the service's group), which lintian reports unless
# told that it is meant. The note goes into the
# package only, not into a plain `cmake --install`.
install(FILES ${_socks5_debian}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME socks5-server COMPONENT server
  EXCLUDE_FROM_ALL)

include(CPack)
