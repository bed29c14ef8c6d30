# The install layout, in two components, and the package of the host kit.
#
#   host   delta-package, its manual page in share/man/man1, and its
#          copyright and changelog in share/doc/delta-package
#   phone  fota-stage and fota-status, and their manual pages in
#          share/man/man8
#
# A tree installs the part that its compiler builds for: a cross build (the
# arm32 preset's static 32-bit ARM tree, an NDK tree) the phone's, any other
# the build machine's. So `cmake --install build-arm32 --component phone`
# gives the static phone binaries, a plain `cmake --install` of a host tree
# only the host kit, and no tree puts tools of both machines into one bin/.
# The -testroot binaries are never installed. DESTDIR and --prefix work as
# usual.
include(GNUInstallDirs)

# Folders made by an install, and so in the package, are 0755 whatever the
# umask of whoever installs or packages: a 077 umask would otherwise give
# folders that only their owner may enter, and a delta-package that no other
# user can run. CMake makes them with CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
# less the umask, so each component also notes which of its destination
# folders, and of their parents, are not there before its files go in, and
# gives those 0755 after (cmake/install-folders.cmake); a folder that was
# there, such as a system's /usr/bin, keeps its mode.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
#   fota_install_folders_absent(COMPONENT DESTINATION...), before the
#   component's install rules; fota_install_folders_made(COMPONENT), after.
function(fota_install_folders_absent component)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install-folders.cmake\")
fota_note_absent_folders(${component} \"${ARGN}\")" COMPONENT ${component})
endfunction()
function(fota_install_folders_made component)
  install(CODE "fota_open_made_folders(${component})" COMPONENT ${component})
endfunction()

if(CMAKE_CROSSCOMPILING)
  set(fota_components phone)
else()
  set(fota_components host)
endif()
set(FOTA_INSTALL_COMPONENTS "${fota_components}" CACHE STRING
    "Install components with rules in this tree: host (delta-package), phone (fota-stage, fota-status); both for a native build on the device")

# Manual pages and the changelog go in compressed with gzip -9n: no name or
# time stamp in the header, so the same source gives the same bytes.
find_program(FOTA_GZIP gzip REQUIRED)
set(fota_compressed "${CMAKE_BINARY_DIR}/compressed")
set(fota_compressed_files "")
function(fota_compress source name)
  set(out "${fota_compressed}/${name}")
  add_custom_command(OUTPUT "${out}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${out}"
    COMMAND "${FOTA_GZIP}" -9 -n -f "${out}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(fota_compressed_files ${fota_compressed_files} "${out}.gz" PARENT_SCOPE)
endfunction()
foreach(page delta-package.1 fota-stage.8 fota-status.8)
  fota_compress("${PROJECT_SOURCE_DIR}/man/${page}" "${page}")
endforeach()
fota_compress("${PROJECT_SOURCE_DIR}/packaging/changelog" changelog)
add_custom_target(fota-compressed-files ALL DEPENDS ${fota_compressed_files})

if("host" IN_LIST FOTA_INSTALL_COMPONENTS)
  set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/delta-package")
  fota_install_folders_absent(host "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_MANDIR}/man1"
    "${doc_dir}")
  install(TARGETS delta-package RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT host)
  install(FILES "${fota_compressed}/delta-package.1.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT host)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${fota_compressed}/changelog.gz"
    DESTINATION "${doc_dir}" COMPONENT host)
  fota_install_folders_made(host)
endif()
if("phone" IN_LIST FOTA_INSTALL_COMPONENTS)
  fota_install_folders_absent(phone "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_MANDIR}/man8")
  install(TARGETS fota-stage fota-status RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    COMPONENT phone)
  install(FILES "${fota_compressed}/fota-stage.8.gz" "${fota_compressed}/fota-status.8.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT phone)
  fota_install_folders_made(phone)
endif()

# `cpack -G DEB` in a host tree: the host kit as a Debian package for the
# build machine, delta-package_VERSION_ARCH.deb in packages/. Its version has
# no Debian revision (the package is made here, not by Debian), so its
# changelog is changelog.gz; packaging/changelog needs an entry for each new
# VERSION (scripts/check-packages compares them). Stripped, with its
# dependencies found by dpkg-shlibdeps.
if("host" IN_LIST FOTA_INSTALL_COMPONENTS)
  set(FOTA_PACKAGE_MAINTAINER "The fota-stage developers <fota-stage@example.org>" CACHE STRING
      "The Maintainer field of the host kit's Debian package")
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/directory-modes.cmake")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb-modes.cmake")
  set(CPACK_PACKAGE_NAME delta-package)
  set(CPACK_PACKAGE_VENDOR "The fota-stage developers")
  set(CPACK_PACKAGE_CONTACT "${FOTA_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, extract, build and verify fota-stage delta packages")
  set(CPACK_OUTPUT_FILE_PREFIX packages)
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL host)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_HOST_PACKAGE_NAME delta-package)
  set(CPACK_DEBIAN_HOST_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FOTA_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The summary above is the description's first line; CPack puts it there.
  set(CPACK_DEBIAN_HOST_DESCRIPTION
      "delta-package is the build machine's side of fota-stage, which stages a
delta package for a firmware-over-the-air update on a 32-bit ARM phone.
It lists a package's header and segments and tells whether it is
complete (also as JSON lines, for release pipelines), writes into a
directory what fota-stage would stage for it, builds test packages, and
checks a staging directory pulled from a phone against its package.")
  include(CPack)
endif()
