# Makes the source release: the tracked files of the last commit, plus the commit's time in
# SOURCE_DATE_EPOCH for packages built from it (a tarball has no history), and its checksum.
# usage: cmake -DSOURCE=dir -DNAME=demostamp-1.0.0 -DOUTPUT=dir -P source_package.cmake
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE}"
                OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(tarball "${OUTPUT}/${NAME}.tar.gz")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(
  COMMAND git archive --format=tar --prefix=${NAME}/
          --add-virtual-file=${NAME}/SOURCE_DATE_EPOCH:${epoch}\n HEAD
  COMMAND gzip -9n
  WORKING_DIRECTORY "${SOURCE}" OUTPUT_FILE "${tarball}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${tarball}" hash)
file(WRITE "${tarball}.sha256" "${hash}  ${NAME}.tar.gz\n")
message(STATUS "source release: ${tarball}")
