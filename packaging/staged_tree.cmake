# Run by CPack on the staged package, before it is packed, to make it what
# Debian wants whichever install rule put a file there and whatever the
# packer's umask: every folder 0755, every manual page compressed with
# gzip -9n, no compiler notes in the binaries.
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type d -exec chmod 0755 {} +
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot set the folders' permissions in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*")
foreach(page IN LISTS pages)
  if(page MATCHES "\\.[0-9][a-z]*$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${page}")
    endif()
  endif()
endforeach()

# The compilers' version notes (.comment, .note) are no use in an installed
# binary; Debian's packages leave them out. Removed before the packer splits
# off the debug information, which it finds in every binary left unstripped.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(program IN LISTS files)
  if(IS_SYMLINK "${program}")
    continue()
  endif()
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note "${program}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy failed on ${program}")
    endif()
  endif()
endforeach()
