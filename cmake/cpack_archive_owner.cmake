# Run by cpack on each package it made, before the checksum: cpack writes a tarball's members
# with the builder's own user and group, so one built by an ordinary user would unpack, for
# root, as that user's files. The tarball is packed again with root as every member's owner,
# its files (no folder entries) in name order, with their modes, dated as the release.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked "${CPACK_TEMPORARY_DIRECTORY}/repack")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND tar -xpzf "${package}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE members RELATIVE "${unpacked}" "${unpacked}/*")
  list(SORT members)
  list(JOIN members "\n" listing)
  file(WRITE "${unpacked}.list" "${listing}\n")
  set(dated)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(dated "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(
    COMMAND tar --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner
            ${dated} -C "${unpacked}" -T "${unpacked}.list"
    COMMAND gzip -9n
    OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${unpacked}" "${unpacked}.list")
endforeach()
