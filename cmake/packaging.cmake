# Installation and packages: a .deb, a portable archive for any x86_64 Linux (the static build)
# and a zip for Windows.
include(GNUInstallDirs)

# What the docs say of the scripts, from the program's own list of tags: how many, in words,
# the first and the last, and all of them in order.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/src/script_writer.h script_writer)
string(REGEX MATCH "kTags[^=]*= {[^}]*}" tags "${script_writer}")
string(REGEX MATCHALL "\"[a-z]+\"" tags "${tags}")
string(REPLACE "\"" "" tags "${tags}")
list(LENGTH tags tag_count)
set(numbers zero one two three four five six seven eight nine ten eleven twelve)
list(GET numbers ${tag_count} DEMOSTAMP_SCRIPTS)
list(GET tags 0 first)
list(GET tags -1 last)
set(DEMOSTAMP_FIRST_SCRIPT demo_${first}.cfg)
set(DEMOSTAMP_LAST_SCRIPT demo_${last}.cfg)
list(JOIN tags ", " DEMOSTAMP_TAG_ORDER)
# The manual's list: ".BR demo_sco.cfg ," for each, "and" before the last.
list(TRANSFORM tags REPLACE "(.+)" ".BR demo_\\1.cfg ," OUTPUT_VARIABLE lines)
list(POP_BACK lines)
list(JOIN lines "\n" DEMOSTAMP_SCRIPT_LIST)
string(REGEX REPLACE "\\.BR (demo_[a-z]+\\.cfg) ,$" ".B \\1" DEMOSTAMP_SCRIPT_LIST
       "${DEMOSTAMP_SCRIPT_LIST}")
string(APPEND DEMOSTAMP_SCRIPT_LIST "\nand\n.BR ${DEMOSTAMP_LAST_SCRIPT} .")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/src/script_writer.h)

if(WIN32)
  # What a Windows player opens with a double click: text files with CR LF line ends.
  install(TARGETS demostamp RUNTIME DESTINATION .)
  configure_file(doc/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
          DESTINATION .)
  # Unpacked, a folder of its own named as the zip, as players expect of a release.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(DEMOSTAMP_STATIC)
  # One folder a Linux player unpacks anywhere: the files alone, no folder entries, so that no
  # way of unpacking it can reset the mode or time of a folder the player already has. Its
  # README.txt gives the lines that install each file under ~/.local.
  install(TARGETS demostamp RUNTIME DESTINATION .)
  configure_file(doc/demostamp.1.in demostamp.1 @ONLY)
  configure_file(doc/README-linux.txt README.txt @ONLY)
  set(DEMOSTAMP_UNIT_EXEC "%h/.local/bin/demostamp")
  configure_file(doc/demostamp@.service.in demostamp@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/demostamp.1 ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                ${CMAKE_CURRENT_BINARY_DIR}/demostamp@.service LICENSE
          DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS demostamp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(doc/demostamp.1.in demostamp.1 @ONLY)
  # Debian policy wants manual pages compressed, reproducibly (-n: no name or time stamp).
  set(manual ${CMAKE_CURRENT_BINARY_DIR}/demostamp.1.gz)
  add_custom_command(OUTPUT ${manual}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/demostamp.1 > ${manual}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/demostamp.1 VERBATIM)
  # The release notes, in the form Debian reads a native package's changelog in.
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG > ${changelog}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG VERBATIM)
  add_custom_target(docs ALL DEPENDS ${manual} ${changelog})
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  # The systemd user unit, where the system keeps user units; systemd finds the program in
  # /usr/bin or /usr/local/bin by itself.
  set(DEMOSTAMP_UNIT_EXEC demostamp)
  configure_file(doc/demostamp@.service.in demostamp@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/demostamp@.service DESTINATION lib/systemd/user)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
endif()

set(CPACK_PACKAGE_NAME demostamp)
set(CPACK_PACKAGE_VENDOR ${DEMOSTAMP_VENDOR})
set(CPACK_PACKAGE_CONTACT "${DEMOSTAMP_VENDOR} <demostamp@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep demo recording scripts stamped with the current time")
set(CPACK_PACKAGE_DESCRIPTION
    "demostamp runs beside a host application that records demos. Once per\n\
interval it rewrites ${DEMOSTAMP_SCRIPTS} two-line console scripts in its current directory\n\
so that the host's autorec alias always starts a recording named after the\n\
current date, time and tag.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The same bytes whatever the builder's user, umask, time zone and locale.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_directory_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_deb_member_modes.cmake
                              ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_archive_owner.cmake)
set(CPACK_DEMOSTAMP_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_project.cmake)
# The source release comes from git (below), so that it holds exactly the tracked files; CPack's
# own source package (cpack --config CPackSourceConfig.cmake) at least leaves the build out.
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;__pycache__")
include(CPack)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git)
  add_custom_target(source_package
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}
            -DNAME=${PROJECT_NAME}-${PROJECT_VERSION} -DOUTPUT=${CPACK_PACKAGE_DIRECTORY}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/source_package.cmake
    VERBATIM)
endif()
