# Run by cpack on its staging tree before it packs: directories were made with the builder's
# umask, so they get Debian's 0755 here (install() already gave each file its mode).
file(CHMOD_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
