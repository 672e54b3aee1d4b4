# The Debian package (cpack -G DEB in the build folder): everything the
# install rules put in place, under /usr, with its dependencies found by
# dpkg-shlibdeps, and the copyright file and changelog Debian asks for.
# Included once every folder is read, so it packs whatever they install.
include(${CMAKE_SOURCE_DIR}/resources/version.cmake)

set(REFLASH_PACKAGE_NAME "reflasher")
set(REFLASH_PACKAGE_RELEASE 1)
set(REFLASH_PACKAGE_VERSION "${REFLASH_VERSION}-${REFLASH_PACKAGE_RELEASE}")
set(REFLASH_PACKAGE_CONTACT "${REFLASH_MAKER_LEGAL_NAME} <support@example.com>")

# The changelog's date in the form Debian wants (RFC 5322), and the same
# moment in seconds: SOURCE_DATE_EPOCH, the time of every file in the
# package unless the packer's environment gives one.
execute_process(COMMAND date -u -R -d "${REFLASH_RELEASE_DATE} 12:00:00 UTC"
                OUTPUT_VARIABLE REFLASH_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_rc)
execute_process(COMMAND date -u +%s -d "${REFLASH_RELEASE_DATE} 12:00:00 UTC"
                OUTPUT_VARIABLE REFLASH_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE epoch_rc)
if(NOT date_rc EQUAL 0 OR NOT epoch_rc EQUAL 0)
  message(FATAL_ERROR "cannot write the release date ${REFLASH_RELEASE_DATE} for the changelog")
endif()

string(SUBSTRING "${REFLASH_RELEASE_DATE}" 0 4 REFLASH_COPYRIGHT_YEAR)
set(doc_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${doc_dir}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${doc_dir}/changelog.Debian @ONLY)
# Compressed as Debian does: best, without a name or time inside, so the
# same changelog always gives the same bytes.
execute_process(COMMAND gzip -9n -c ${doc_dir}/changelog.Debian
                OUTPUT_FILE ${doc_dir}/changelog.Debian.gz RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${REFLASH_PACKAGE_NAME})
# What lintian reports on purpose, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${REFLASH_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${REFLASH_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${REFLASH_VERSION})
set(CPACK_PACKAGE_VENDOR ${REFLASH_MAKER_LEGAL_NAME})
set(CPACK_PACKAGE_CONTACT ${REFLASH_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${REFLASH_COMMENTS}")
set(CPACK_PACKAGE_DESCRIPTION
    "${REFLASH_PROGRAM_NAME} loads new application software into the ${REFLASH_MAKER} ${REFLASH_DEVICE} audio
device over MIDI System Exclusive, through the ALSA sequencer or a JACK server.
The software image is built into the program: pick the MIDI output port the
device is connected to and press Update, or send it from a terminal with
reflash-send.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Not stripped at install: the packer splits the debug information into
# the -dbgsym package and strips the binaries itself.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${REFLASH_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${REFLASH_MAKER_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt opens the instructions page in the browser through xdg-open; Qt's own
# catalogues give its standard buttons (Yes, No) the user's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staged_tree.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/repack.cmake)
set(CPACK_REFLASH_RELEASE_EPOCH ${REFLASH_RELEASE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
include(CPack)
