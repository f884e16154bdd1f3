# Read by cpack as it packs. Every time stamp in the packages is the release's own, so that two
# builds of one commit give the same bytes, wherever and whenever they run: SOURCE_DATE_EPOCH
# when the builder sets it, else the release's time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  include(${CMAKE_CURRENT_LIST_DIR}/release_time.cmake)
  demostamp_release_time("${CPACK_DEMOSTAMP_SOURCE_DIR}" epoch)
  if(epoch)
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "no release time found: the packages carry today's")
  endif()
endif()
# A zip keeps its members' times as local DOS times: pack them in UTC, wherever the builder is.
set(ENV{TZ} "UTC0")
set(ENV{LC_ALL} "C")
