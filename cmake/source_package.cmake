# Makes the source release: the files of the working tree as they are (the tracked ones and any
# new one not ignored, changes not yet committed included), plus the last commit's time in
# SOURCE_DATE_EPOCH for packages built from it (a tarball has no history), and its checksum.
# The index, the work tree and the branch are left as they were.
# usage: cmake -DSOURCE=dir -DNAME=demostamp-1.0.0 -DOUTPUT=dir -P source_package.cmake
include(${CMAKE_CURRENT_LIST_DIR}/release_time.cmake)
demostamp_release_time("${SOURCE}" epoch)
if(NOT epoch)
  message(FATAL_ERROR "${SOURCE} has no commit to make a source release of")
endif()

function(git output)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${GIT_ENV} git ${ARGN}
                  WORKING_DIRECTORY "${SOURCE}" OUTPUT_VARIABLE out
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# The tree as it is, through an index of its own.
file(MAKE_DIRECTORY "${OUTPUT}")
set(GIT_ENV GIT_INDEX_FILE=${OUTPUT}/source-release.index)
git(ignored read-tree HEAD)
git(ignored add --all)
git(tree write-tree)
file(REMOVE "${OUTPUT}/source-release.index")
set(GIT_ENV "")
git(head_tree rev-parse HEAD^{tree})
if(tree STREQUAL head_tree)
  set(release HEAD)
else()
  # A commit of the tree, dated as the last one, so that the archive's file times (and so its
  # bytes) are the release's; it is reachable from no branch. The zone is given: git would
  # otherwise record the builder's, and the commit, which the archive names, would differ.
  set(GIT_ENV GIT_AUTHOR_NAME=demostamp GIT_AUTHOR_EMAIL=demostamp@users.noreply.invalid
      GIT_COMMITTER_NAME=demostamp GIT_COMMITTER_EMAIL=demostamp@users.noreply.invalid
      "GIT_AUTHOR_DATE=@${epoch} +0000" "GIT_COMMITTER_DATE=@${epoch} +0000")
  git(release commit-tree ${tree} -p HEAD -m "the working tree")
  set(GIT_ENV "")
  message(NOTICE "source release: packs changes not yet committed")
endif()

set(tarball "${OUTPUT}/${NAME}.tar.gz")
execute_process(
  COMMAND git archive --format=tar --prefix=${NAME}/
          --add-virtual-file=${NAME}/SOURCE_DATE_EPOCH:${epoch}\n ${release}
  COMMAND gzip -9n
  WORKING_DIRECTORY "${SOURCE}" OUTPUT_FILE "${tarball}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${tarball}" hash)
file(WRITE "${tarball}.sha256" "${hash}  ${NAME}.tar.gz\n")
message(STATUS "source release: ${tarball}")
