# Makes the source release: the tracked files of the last commit, plus the commit's time in
# SOURCE_DATE_EPOCH for packages built from it (a tarball has no history), and its checksum.
# usage: cmake -DSOURCE=dir -DNAME=demostamp-1.0.0 -DOUTPUT=dir -P source_package.cmake
include(${CMAKE_CURRENT_LIST_DIR}/release_time.cmake)
demostamp_release_time("${SOURCE}" epoch)
if(NOT epoch)
  message(FATAL_ERROR "${SOURCE} has no commit to make a source release of")
endif()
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
