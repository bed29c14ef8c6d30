# Run by CPack once the host kit is installed into its staging folder, before
# it is packed: every folder of the package gets mode 0755, whatever the umask
# of whoever packages it (the folders that CPack makes itself follow the
# umask, and 077 would ship folders that only root may read).
file(GLOB_RECURSE fota_package_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(dir IN LISTS fota_package_dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
