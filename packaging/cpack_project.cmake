# Read by cpack before it packs: every file time in the package, and the
# package's own, is the release date (SOURCE_DATE_EPOCH), unless the
# packer's environment sets one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_REFLASH_RELEASE_EPOCH}")
endif()
