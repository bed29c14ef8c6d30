# Run by CPack once it has made the host kit's .deb, before it copies it into
# packages/: the package's bytes and its mode do not depend on the umask of
# whoever packages it. CPack gives the .deb, and each member of its ar archive
# (debian-binary, control.tar.gz, data.tar.gz), the mode that the umask left
# the file it wrote, so 0600 under a 077 umask. Each member's header gets mode
# 0644 instead, as dpkg-deb writes them, and the .deb itself 0644.
find_program(FOTA_DD dd REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  set(mode_file "${deb}.member-mode")
  file(WRITE "${mode_file}" "100644  ")
  file(SIZE "${deb}" size)
  # Each member: a 60-byte header (name 16 bytes, time 12, owner 6, group 6,
  # mode 8 in octal, size 10 in decimal, then "`\n"), its bytes, and one byte
  # of padding after an odd size.
  set(offset 8)
  while(offset LESS size)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(LENGTH "${header}" header_length)
    if(NOT header_length EQUAL 60 OR NOT header MATCHES "`\n$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
    endif()
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND "${FOTA_DD}" "of=${deb}" bs=1 "seek=${mode_at}" conv=notrunc status=none
      INPUT_FILE "${mode_file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${deb}: the mode of the member at byte ${offset} could not be set")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
  file(CHMOD "${deb}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
