# The time of a release, as seconds since the epoch, for every time stamp in its packages: the
# last commit's where `source` is a git checkout, else the one a source tarball carries (it has
# no history). Empty when neither is there.
function(demostamp_release_time source result)
  set(epoch "")
  if(EXISTS "${source}/.git")
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${source}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  elseif(EXISTS "${source}/SOURCE_DATE_EPOCH")
    file(STRINGS "${source}/SOURCE_DATE_EPOCH" epoch LIMIT_COUNT 1)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch "")
  endif()
  set(${result} "${epoch}" PARENT_SCOPE)
endfunction()
