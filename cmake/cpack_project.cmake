# Read by cpack as it packs. Every time stamp in the packages is the release's own, so that two
# builds of one commit give the same bytes, wherever and whenever they run: SOURCE_DATE_EPOCH
# when the builder sets it, else the time of the last commit, else the one a source tarball
# carries (it has no history).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source "${CPACK_DEMOSTAMP_SOURCE_DIR}")
  if(EXISTS "${source}/.git")
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${source}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  elseif(EXISTS "${source}/SOURCE_DATE_EPOCH")
    file(STRINGS "${source}/SOURCE_DATE_EPOCH" epoch LIMIT_COUNT 1)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "no release time found: the packages carry today's")
  endif()
endif()
