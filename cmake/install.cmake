# install.cmake - what `cmake --install` puts where (GNUInstallDirs layout),
# in three components that are also the three Debian packages:
#   library      libquorvane_dns.so.<version> and its SONAME link
#   development  the header, the .so link, pkg-config and CMake package files,
#                quorvane_dns(3), examples/host.c
#   daemon       quorvane-dnsd and its control tool quorvane-dnsctl, their
#                man pages quorvane-dnsd(8) and quorvane-dnsctl(8), the
#                systemd unit and a commented zone file in
#                <sysconfdir>/quorvane-dns/
include(CMakePackageConfigHelpers)

set(QV_PACKAGE quorvane-dns)
set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QV_PACKAGE})

# Where the unit and the configuration go. Relative paths follow the install
# prefix (systemd also reads /usr/local/lib/systemd/system); the Debian
# package passes /lib/systemd/system and /etc/quorvane-dns.
set(QV_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Directory of the systemd unit")
set(QV_CONFIG_DIR ${CMAKE_INSTALL_SYSCONFDIR}/quorvane-dns CACHE PATH
    "Directory of quorvane-dnsd's zone file")
if(IS_ABSOLUTE "${QV_CONFIG_DIR}")
  set(QV_CONFIG_FULL_DIR ${QV_CONFIG_DIR})
else()
  set(QV_CONFIG_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${QV_CONFIG_DIR})
endif()
# The Debian package's documentation: a directory per package, each with
# the copyright file and a changelog (dpkg looks for changelog.gz).
option(QV_DEBIAN_DOCS "Lay the documentation out per Debian package" OFF)
if(QV_DEBIAN_DOCS)
  set(QV_DOC_LIBRARY share/doc/libquorvane-dns1)
  set(QV_DOC_DEVELOPMENT share/doc/libquorvane-dns-dev)
  set(QV_DOC_DAEMON share/doc/quorvane-dnsd)
else()
  set(QV_DOC_LIBRARY ${CMAKE_INSTALL_DOCDIR})
  set(QV_DOC_DEVELOPMENT ${CMAKE_INSTALL_DOCDIR})
  set(QV_DOC_DAEMON ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS quorvane_dns EXPORT ${QV_PACKAGE}-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT library NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS quorvane-dnsd quorvane-dnsctl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT daemon)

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

# Man pages and changelogs go in compressed, as Debian wants them (gzip -n:
# no name or time stamp, so the bytes depend on the text alone).
find_program(QV_GZIP gzip REQUIRED)
function(qv_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND ${QV_GZIP} -9nc ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(QV_GZIPPED ${QV_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
set(QV_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
file(MAKE_DIRECTORY ${QV_GZ_DIR} ${QV_GZ_DIR}/docs)
# The Debian packages' version: the source's with "+1". The library exports
# dns_zone_set, dns_zone_append, dns_zone_unset, dns_zone_reload,
# dns_set_option, dns_server_notify and dns_server_metrics beyond the 14
# functions of 1.2.0, while dns_version() still gives "1.2.0"; a program
# that uses them must depend on a package that has them, and the symbols file
# (packaging/debian/libquorvane-dns1/symbols) names this version for them.
set(QV_PACKAGE_VERSION ${PROJECT_VERSION}+1)
# The man pages' title lines carry @PROJECT_VERSION@, filled in here from
# project(), and the Debian changelog's newest entry @QV_PACKAGE_VERSION@.
set(QV_VERSIONED_DIR ${PROJECT_BINARY_DIR}/versioned)
foreach(source man/quorvane-dnsd.8 man/quorvane-dnsctl.8 man/quorvane_dns.3
               packaging/debian/changelog)
  get_filename_component(name ${source} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${source} ${QV_VERSIONED_DIR}/${name} @ONLY)
endforeach()
qv_gzip(${QV_VERSIONED_DIR}/quorvane-dnsd.8 ${QV_GZ_DIR}/quorvane-dnsd.8.gz)
qv_gzip(${QV_VERSIONED_DIR}/quorvane-dnsctl.8 ${QV_GZ_DIR}/quorvane-dnsctl.8.gz)
qv_gzip(${QV_VERSIONED_DIR}/quorvane_dns.3 ${QV_GZ_DIR}/quorvane_dns.3.gz)
qv_gzip(${QV_VERSIONED_DIR}/changelog ${QV_GZ_DIR}/changelog.gz)
qv_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${QV_GZ_DIR}/CHANGELOG.md.gz)
# Debian compresses documentation over 4 KB (gzip -9n); scripts/package.sh
# --try checks that none is left uncompressed.
# The pages of docs/ go beside the README, whose links lead there.
file(GLOB QV_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
if(QV_DEBIAN_DOCS)
  qv_gzip(${PROJECT_SOURCE_DIR}/README.md ${QV_GZ_DIR}/README.md.gz)
  set(QV_README ${QV_GZ_DIR}/README.md.gz)
  set(QV_INSTALLED_DOC_PAGES "")
  foreach(page ${QV_DOC_PAGES})
    get_filename_component(page_name ${page} NAME)
    qv_gzip(${page} ${QV_GZ_DIR}/docs/${page_name}.gz)
    list(APPEND QV_INSTALLED_DOC_PAGES ${QV_GZ_DIR}/docs/${page_name}.gz)
  endforeach()
else()
  set(QV_README ${PROJECT_SOURCE_DIR}/README.md)
  set(QV_INSTALLED_DOC_PAGES ${QV_DOC_PAGES})
endif()
add_custom_target(qv_gzipped ALL DEPENDS ${QV_GZIPPED})
install(FILES ${QV_GZ_DIR}/quorvane-dnsd.8.gz ${QV_GZ_DIR}/quorvane-dnsctl.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
install(FILES ${QV_GZ_DIR}/quorvane_dns.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)

# The unit, enabled by the operator once the zone and the address are set.
configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvane-dnsd.service.in
               ${PROJECT_BINARY_DIR}/quorvane-dnsd.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvane-dnsd.service
        DESTINATION ${QV_SYSTEMD_UNIT_DIR} COMPONENT daemon)
# The zone file is the operator's: a later install keeps one that is there.
install(CODE "
  set(qv_dir \"${QV_CONFIG_DIR}\")
  if(NOT IS_ABSOLUTE \"\${qv_dir}\")
    set(qv_dir \"\${CMAKE_INSTALL_PREFIX}/\${qv_dir}\")
  endif()
  if(EXISTS \"\$ENV{DESTDIR}\${qv_dir}/zones.conf\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}\${qv_dir}/zones.conf\")
  else()
    file(INSTALL DESTINATION \"\${qv_dir}\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/packaging/zones.conf\")
  endif()" COMPONENT daemon)

# Valgrind suppressions for hosts run under Helgrind or DRD.
install(FILES ${PROJECT_SOURCE_DIR}/share/quorvane_dns.supp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${QV_PACKAGE} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${QV_DOC_DEVELOPMENT}/examples COMPONENT development)
install(FILES ${QV_README} ${QV_GZ_DIR}/CHANGELOG.md.gz
        DESTINATION ${QV_DOC_DEVELOPMENT} COMPONENT development)
install(FILES ${QV_INSTALLED_DOC_PAGES} DESTINATION ${QV_DOC_DEVELOPMENT}/docs
        COMPONENT development)
if(QV_DEBIAN_DOCS)
  foreach(component library development daemon)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${QV_GZ_DIR}/changelog.gz
            DESTINATION ${QV_DOC_${upper}} COMPONENT ${component})
  endforeach()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT library)
endif()

# `cmake --build <dir> --target uninstall` removes what the last
# `cmake --install` of this build directory wrote (install_manifest.txt).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DQV_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of the last install")
