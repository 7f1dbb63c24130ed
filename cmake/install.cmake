# install.cmake - what `cmake --install` puts where (GNUInstallDirs layout):
# the library with its SONAME links, the header, pkg-config and CMake package
# files, quorvane-dnsd, the man pages and the examples.
include(CMakePackageConfigHelpers)

set(QV_PACKAGE quorvane-dns)
set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QV_PACKAGE})

install(TARGETS quorvane_dns EXPORT ${QV_PACKAGE}-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS quorvane-dnsd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)

# CMake package: find_package(quorvane-dns) gives quorvane-dns::quorvane-dns.
install(EXPORT ${QV_PACKAGE}-targets NAMESPACE ${QV_PACKAGE}:: DESTINATION ${QV_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvane-dns-config.cmake.in
  ${PROJECT_BINARY_DIR}/${QV_PACKAGE}-config.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
# Same major version: the SONAME and the ABI promise change only with it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${QV_PACKAGE}-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${QV_PACKAGE}-config.cmake
              ${PROJECT_BINARY_DIR}/${QV_PACKAGE}-config-version.cmake
        DESTINATION ${QV_CMAKE_DIR} COMPONENT development)

# pkg-config. The prefix is found from the .pc file's own place, so the same
# file is right in any prefix the tree is installed into (also --prefix and
# DESTDIR installs).
file(RELATIVE_PATH QV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
option(QV_PKGCONFIG_RELOCATABLE
       "Find the prefix from the .pc file's place (OFF: write CMAKE_INSTALL_PREFIX, as packages do)" ON)
if(NOT QV_PKGCONFIG_RELOCATABLE OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_TO_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvane-dns.pc.in
               ${PROJECT_BINARY_DIR}/${QV_PACKAGE}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${QV_PACKAGE}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/man/quorvane-dnsd.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/man/quorvane_dns.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# An example unit, not an enabled one: an operator copies it to
# /etc/systemd/system and sets the zone and upstreams first.
configure_file(${PROJECT_SOURCE_DIR}/examples/quorvane-dnsd.service.in
               ${PROJECT_BINARY_DIR}/quorvane-dnsd.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvane-dnsd.service
              ${PROJECT_SOURCE_DIR}/examples/host.c
              ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
