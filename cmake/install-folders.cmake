# Run by the install rules of each component (cmake/install.cmake), when they
# are installed: the folders that an install makes get mode 0755, whatever the
# umask of whoever installs, and a folder that was there keeps its own.

# fota_note_absent_folders(COMPONENT FOLDERS): notes which of FOLDERS (a list,
# each relative to the prefix or absolute) and of their parents are not there
# yet, under DESTDIR as the install puts them, before COMPONENT installs.
function(fota_note_absent_folders component folders)
  set(absent "")
  foreach(folder IN LISTS folders)
    # As file(INSTALL) takes them: a relative folder under the prefix, a
    # relative prefix or DESTDIR from the current folder, DESTDIR before the
    # absolute path.
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
    endif()
    cmake_path(ABSOLUTE_PATH folder)
    set(dir "$ENV{DESTDIR}${folder}")
    cmake_path(ABSOLUTE_PATH dir NORMALIZE)
    string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
    while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
      list(APPEND absent "${dir}")
      cmake_path(GET dir PARENT_PATH parent)
      if(parent STREQUAL dir)
        break()
      endif()
      set(dir "${parent}")
    endwhile()
  endforeach()
  set_property(GLOBAL PROPERTY FOTA_ABSENT_FOLDERS_${component} "${absent}")
endfunction()

# fota_open_folders(FOLDERS): gives each of FOLDERS that is a folder (not a
# link to one) mode 0755.
function(fota_open_folders folders)
  foreach(dir IN LISTS folders)
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()

# fota_open_made_folders(COMPONENT): gives the folders noted for COMPONENT,
# which its install has made, mode 0755.
function(fota_open_made_folders component)
  get_property(made GLOBAL PROPERTY FOTA_ABSENT_FOLDERS_${component})
  fota_open_folders("${made}")
endfunction()
