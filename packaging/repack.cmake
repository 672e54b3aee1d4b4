# Run by CPack once the packages are made: packs each again with dpkg-deb,
# Debian's own packer, from the tree CPack staged and the control file it
# wrote, so that the packages are what Debian's are and the same sources
# give the same bytes:
# - CPack's archive takes its members' modes from the packer's umask;
#   dpkg-deb writes fixed ones. Every file time is SOURCE_DATE_EPOCH, which
#   dpkg-deb also stamps on the archive.
# - The debug symbols package (-dbgsym): CPack lists its files in md5sums
#   by their paths on the packer's disk and gives it no copyright file. Here
#   its md5sums name its own paths, its debug files are not executable, and
#   its documentation folder is a link to the main package's (which it
#   depends on), as in Debian's debug packages.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(staged "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}")
  set(debug FALSE)
  if(name MATCHES "-dbgsym_[^/]*\\.ddeb$")
    set(staged "${staged}-dbgsym")
    set(debug TRUE)
  endif()
  if(NOT EXISTS "${staged}/control" OR NOT IS_DIRECTORY "${staged}/usr")
    message(FATAL_ERROR "no staged tree for ${name} in ${staged}")
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dpkg-deb/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/DEBIAN")
  file(COPY "${staged}/usr" DESTINATION "${tree}")
  # The control file and whatever maintainer scripts and control files
  # CPack put beside it.
  foreach(member control conffiles preinst postinst prerm postrm config templates triggers shlibs symbols)
    if(EXISTS "${staged}/${member}")
      file(COPY "${staged}/${member}" DESTINATION "${tree}/DEBIAN")
    endif()
  endforeach()

  # Modes as Debian's packer would leave them, whatever the umask: 0755 for
  # folders and programs, 0644 for the rest.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${tree}/${file}")
      continue()
    endif()
    set(program 1)
    if(NOT debug)
      execute_process(COMMAND test -x "${tree}/${file}" RESULT_VARIABLE program)
    endif()
    if(program EQUAL 0)
      file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                               WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MD5 "${tree}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  if(debug)
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)
  endif()

  execute_process(COMMAND find "${tree}" -type d -exec chmod 0755 {} + RESULT_VARIABLE rc1)
  execute_process(COMMAND chmod 0644 "${tree}/DEBIAN/control" "${tree}/DEBIAN/md5sums" RESULT_VARIABLE rc2)
  set(rc3 0)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND find "${tree}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} + RESULT_VARIABLE rc3)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE rc4)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0 OR NOT rc4 EQUAL 0)
    message(FATAL_ERROR "cannot pack ${name} with dpkg-deb")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
