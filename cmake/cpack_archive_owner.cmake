# Run by cpack on each package it made, before the checksum: cpack writes a tarball's members
# with the builder's own user and group (CMake 3.25's archive generators have no setting for
# them), so one built by an ordinary user would unpack, for root, as that user's files. The
# tarball is written again from cpack's staging tree by one tar: root as every member's owner,
# its files (no folder entries) in name order, with their modes, dated as the release.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
       "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(SORT members)
  set(dated)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(dated "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(
    COMMAND tar --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner
            ${dated} -C "${CPACK_TOPLEVEL_DIRECTORY}" ${members}
    COMMAND gzip -9n
    OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
