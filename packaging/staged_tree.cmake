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

# A false spelling hint in a binary comes from how the compiler lays out its
# strings, which differs between compiler releases; an override for one that
# does not arise is itself a lintian warning. Each spelling override (with
# its reason, the comment line above it) stays only where the binary it
# names holds the word.
file(GLOB_RECURSE overrides LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/lintian/overrides/*")
foreach(list IN LISTS overrides)
  get_filename_component(root "${list}/../../../../.." ABSOLUTE)
  file(STRINGS "${list}" lines)
  set(kept "")
  set(reason "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#")
      string(APPEND reason "${line}\n")
      continue()
    endif()
    if(line MATCHES "spelling-error-in-binary ([^ ]+) [^ ]+ \\[([^]*:]+)")
      set(word "${CMAKE_MATCH_1}")
      file(STRINGS "${root}/${CMAKE_MATCH_2}" found REGEX "(^|[^A-Za-z])${word}([^A-Za-z]|$)")
      if(NOT found)
        set(reason "")
        continue()
      endif()
    endif()
    string(APPEND kept "${reason}${line}\n")
    set(reason "")
  endforeach()
  file(WRITE "${list}" "${kept}")
endforeach()
