# package.cmake - CPack settings for the Debian package that scripts/package.sh
# builds: one package, quorvane-dns_VERSION_ARCH.deb, with the library, the
# development files, quorvane-dnsd and the documentation.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-dns)
set(CPACK_PACKAGE_VENDOR "quorvane-dns developers")
set(CPACK_PACKAGE_CONTACT "quorvane-dns developers <quorvane-dns@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "quorvane-dns is a shared library that embeds a small DNS server for one zone\n\
 (A, AAAA and CNAME records, split-horizon answers, forwarding with an answer\n\
 cache), driven by a host program through 14 C functions. The package holds\n\
 the library, its header, pkg-config and CMake files, the quorvane-dnsd front\n\
 end and the manual pages.")
# Dependencies from the ELF files (dpkg-shlibdeps), a shlibs file for packages
# that link the library, and the ldconfig trigger that goes with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
include(CPack)
