# package.cmake - CPack settings for the Debian packages that
# scripts/package.sh builds, one per install component (see install.cmake):
#   libquorvane-dns1     the library (shlibs and symbols files, ldconfig trigger;
#                        scripts/package.sh adds Multi-Arch: same, which CPack
#                        cannot write)
#   libquorvane-dns-dev  what a program that links it needs
#   quorvane-dnsd        the daemon, its unit (with the maintainer scripts that
#                        keep it) and /etc/quorvane-dns/zones.conf
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-dns)
set(CPACK_PACKAGE_VENDOR "quorvane-dns developers")
set(CPACK_PACKAGE_CONTACT "quorvane-dns developers <quorvane-dns@example.invalid>")
set(CPACK_PACKAGE_VERSION ${QV_PACKAGE_VERSION})  # see install.cmake
# No summary shared by the packages: each description's first line is that
# package's own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development daemon)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quorvane-dns)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from the ELF files (dpkg-shlibdeps). The daemon carries the
# engine linked in, so it needs no libquorvane-dns1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(qv_about "quorvane-dns embeds a small DNS server for one zone (A, AAAA and CNAME\n\
records, split-horizon answers, forwarding with an answer cache) in a host\n\
program, driven through a flat C interface.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquorvane-dns1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "embedded DNS server for one zone - shared library\n\
${qv_about}\n\nThis package holds the shared library.")
# A shlibs file for packages that link the library, and the ldconfig
# trigger; scripts/package.sh takes out the maintainer scripts that CPack
# writes beside it only to call ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The symbols file gives each export the first version that has it, so that
# a program depends on no more than the exports it uses need.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/libquorvane-dns1/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/libquorvane-dns1/symbols)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvane-dns-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquorvane-dns1 (= ${QV_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "embedded DNS server for one zone - development files\n\
${qv_about}\n\nThis package holds the header, the pkg-config and CMake package files,\n\
the quorvane_dns(3) manual page and an example host program.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME quorvane-dnsd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "DNS server for one zone file, with a hardened systemd unit\n\
${qv_about}\n\nThis package holds quorvane-dnsd, a server of one zone file built on\n\
it, with a hardened systemd unit and a commented zone file in\n\
/etc/quorvane-dns, and quorvane-dnsctl, which reads the counters and edits\n\
the zone of the running daemon over its control socket. The unit is\n\
neither enabled nor started: set the zone first. An upgrade restarts a\n\
running daemon.")
# Maintainer scripts of the unit in the form dh_installsystemd writes.
set(qv_daemon_debian ${PROJECT_SOURCE_DIR}/packaging/debian/quorvane-dnsd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${qv_daemon_debian}/conffiles
    ${qv_daemon_debian}/postinst ${qv_daemon_debian}/prerm ${qv_daemon_debian}/postrm)
include(CPack)
