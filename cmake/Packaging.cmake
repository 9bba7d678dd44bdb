# Debian packages with CPack's DEB generator, from any build tree (the native one for amd64, the
# arm preset's for armhf): `cpack -G DEB --config BUILD/CPackConfig.cmake` or
# scripts/check-packages.sh, which also installs them into a scratch root and checks them.
#
#   libvolume-common2     the library and the stand-in platform libraries it links against
#   libvolume-common-dev  headers, the unversioned link, the CMake package, the pkg-config file
#   volume-tools          volumectl, binder-dump, volumed where built, their manual pages, the
#                         service unit and its tmpfiles.d entry
#
# CPack rather than a debian/ directory: the packages come straight from the cross build tree,
# with no armhf build dependencies to install into the build machine's dpkg database (which
# dpkg-buildpackage would need), and the install rules stay the one description of what goes where.

set(CPACK_GENERATOR DEB)
# Each package's synopsis is the first line of its own description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_NAME volume-common)
set(CPACK_PACKAGE_VENDOR "libvolume_common developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libvolume_common developers <volume-common@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(VOLUME_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

# Dependencies are written out: dpkg-shlibdeps would need the target's libraries registered with
# this machine's dpkg, which a cross build does not have. glibc 2.34 for the merged libpthread;
# libstdc++ of g++ 12.
set(volume_base_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
set(volume_exact "${PROJECT_VERSION}-1")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvolume-common2)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${volume_base_depends}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "interprocess interface of the storage-volume manager\n"
    "libvolume_common.so.2 carries both sides of the volume manager's binder\n"
    "interface: the client proxies, the service stub with its registry of\n"
    "listening clients, and the volume record with its parcel forms. The\n"
    "stand-in binder, utility and log libraries it is built on come with it,\n"
    "in a private directory.")
# dpkg's ldconfig trigger refreshes the linker cache (CPack's own maintainer scripts also call
# ldconfig, which lintian notes as redundant).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvolume-common-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvolume-common2 (= ${volume_exact})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "interprocess interface of the storage-volume manager (development files)\n"
    "Headers of libvolume_common and of its platform libraries, the CMake\n"
    "package (find_package(VolumeCommon 2)) and the pkg-config file\n"
    "(volume_common).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME volume-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(volume_tools_depends "${volume_base_depends}, libvolume-common2 (= ${volume_exact})")
if(TARGET volumed)
    string(APPEND volume_tools_depends ", libblkid1 (>= 2.38)")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/tools/postinst)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${volume_tools_depends}")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "volume manager service and client tools\n"
    "volumectl asks the volume manager service for its volumes and watches\n"
    "its events; binder-dump prints a service's dump report. Where built,\n"
    "volumed is the reference service over the machine's block devices, with\n"
    "a systemd unit.")

# Per package: the copyright file and the changelog Debian policy asks for, and the development
# files moved out of the runtime component's staging tree.
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/SplitAndDocument.cmake.in
    ${CMAKE_BINARY_DIR}/SplitAndDocument.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/SplitAndDocument.cmake)

include(CPack)
