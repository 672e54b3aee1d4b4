# Installs the build into a fresh prefix and checks where desktops and the
# program itself will look:
#   cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -DPROGRAM_NAME=... -P install_layout.cmake
foreach(var BUILD_DIR PREFIX APP_ID PROGRAM_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(failures)
macro(fail message)
  list(APPEND failures "${message}")
endmacro()

foreach(file applications/${APP_ID}.desktop metainfo/${APP_ID}.metainfo.xml)
  if(NOT EXISTS ${PREFIX}/share/${file})
    fail("share/${file} missing")
  endif()
endforeach()
foreach(size 16 32 48 64 128 256)
  set(icon ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
  if(NOT EXISTS ${icon})
    fail("icon ${size}x${size} missing")
    continue()
  endif()
  # Width and height stand at bytes 16..23 of a PNG file, big-endian.
  file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
  math(EXPR hex "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${hex}" 2 -1 hex)
  string(LENGTH "${hex}" length)
  math(EXPR pad "8 - ${length}")
  string(REPEAT "0" ${pad} zeros)
  string(TOLOWER "${zeros}${hex}${zeros}${hex}" expected)
  if(NOT header STREQUAL expected)
    fail("icon ${size}x${size} has the wrong size (${header})")
  endif()
endforeach()

# The desktop entry names the installed icon and the program's link in bin/.
if(NOT EXISTS ${PREFIX}/share/applications/${APP_ID}.desktop)
  fail("no desktop entry share/applications/${APP_ID}.desktop")
else()
  file(STRINGS ${PREFIX}/share/applications/${APP_ID}.desktop entry REGEX "^(Exec|Icon)=")
  list(JOIN entry " " entry)
  if(NOT entry STREQUAL "Exec=reflash Icon=${APP_ID}")
    fail("desktop entry names ${entry}")
  endif()
endif()

# The program in a folder of its own; bin/ holds a relative link to it.
if(NOT EXISTS ${PREFIX}/lib/reflash/${PROGRAM_NAME} OR IS_SYMLINK ${PREFIX}/lib/reflash/${PROGRAM_NAME})
  fail("program not in lib/reflash/")
endif()
if(NOT IS_SYMLINK ${PREFIX}/bin/reflash)
  fail("bin/reflash is not a link")
else()
  file(READ_SYMLINK ${PREFIX}/bin/reflash target)
  if(NOT target STREQUAL "../lib/reflash/${PROGRAM_NAME}")
    fail("bin/reflash points to ${target}")
  endif()
  file(REAL_PATH ${PREFIX}/bin/reflash resolved)
  file(REAL_PATH ${PREFIX}/lib/reflash/${PROGRAM_NAME} program)
  if(NOT resolved STREQUAL program)
    fail("bin/reflash resolves to ${resolved}")
  endif()
endif()
# The translation catalogues where the program looks for them, from
# lib/reflash/: ../../share/reflash/translations.
if(NOT EXISTS ${PREFIX}/lib/reflash/../../share/reflash/translations/reflash_de.qm)
  fail("no German catalogue in share/reflash/translations/")
endif()
# Beside it only reflash-send, which needs no files of its own but its
# catalogues, where gettext programs keep theirs and where it looks for them
# from bin/: ../share/locale; the installed program finds its German.
file(GLOB in_bin RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*)
if(NOT in_bin STREQUAL "reflash;reflash-send")
  fail("bin/ holds ${in_bin}")
endif()
if(NOT EXISTS ${PREFIX}/bin/../share/locale/de/LC_MESSAGES/reflash-send.mo)
  fail("no German catalogue share/locale/de/LC_MESSAGES/reflash-send.mo")
elseif(EXISTS ${PREFIX}/bin/reflash-send)
  # A German locale as a German desktop has it, made here (package locales).
  file(MAKE_DIRECTORY ${PREFIX}/locales)
  execute_process(COMMAND localedef -c -i de_DE -f UTF-8 ${PREFIX}/locales/de_DE.UTF-8 OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LC_ALL --unset=LC_MESSAGES --unset=LANGUAGE
                          LOCPATH=${PREFIX}/locales LANG=de_DE.UTF-8 ${PREFIX}/bin/reflash-send --bogus
                  OUTPUT_QUIET ERROR_VARIABLE said)
  if(NOT said MATCHES "unbekannte Option --bogus")
    fail("the installed reflash-send does not find its German catalogue: ${said}")
  endif()
endif()

file(REMOVE_RECURSE ${PREFIX})
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "install layout:\n  ${text}")
endif()
