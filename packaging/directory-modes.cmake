# Run by CPack once the host kit is installed into its staging folder, before
# it is packed: every folder of the package gets mode 0755, whatever the umask
# of whoever packages it (the folders that CPack makes itself follow the
# umask, and 077 would ship folders that only root may read).
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/install-folders.cmake")
file(GLOB_RECURSE fota_package_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
fota_open_folders("${fota_package_dirs}")
