# Run by cpack on each package it made, before the checksum: cpack writes the three members of a
# .deb (an ar archive) with the builder's umask, so their mode fields become 0644, as dpkg-deb
# writes them. The ar header is 60 bytes: name 16, time 12, owner 6, group 6, mode 8, size 10.
# Beside the staging tree, which the other scripts pack.
set(mode "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  set(header 8)  # past the "!<arch>\n" magic
  while(header LESS package_size)
    math(EXPR mode_offset "${header} + 40")
    math(EXPR size_offset "${header} + 48")
    file(READ "${package}" size OFFSET ${size_offset} LIMIT 10)
    string(STRIP "${size}" size)
    execute_process(COMMAND dd of=${package} bs=1 seek=${mode_offset} conv=notrunc status=none
                    INPUT_FILE "${mode}" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header "${header} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
