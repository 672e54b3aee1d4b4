# The program's name, version and maker, kept here only. CMake configures
# reflash_version.h from these values (About box, version line); the desktop
# entry, the metainfo and resources/generate_data.py (instructions page) read
# them from this file too. Include it from any CMakeLists.txt that needs them
# (it only sets variables, so including it again is harmless).

set(REFLASH_PROGRAM_NAME "Reflasher")
set(REFLASH_SHORT_NAME "Reflash")
set(REFLASH_MAKER "Brenmark")
set(REFLASH_MAKER_LEGAL_NAME "Brenmark Audio Ltd.")
set(REFLASH_MAKER_URL "https://www.example.com/")
set(REFLASH_DEVICE "KV-51")
# The name desktops know the program by: its desktop entry, icon, metainfo
# and, under Wayland, its windows' app id.
set(REFLASH_APP_ID "com.brenmark.reflasher")
# The program's translation catalogues: share/<name>/translations/<name>_<language>.qm.
set(REFLASH_TRANSLATIONS_NAME "reflash")
set(REFLASH_VERSION_MAJOR 1)
set(REFLASH_VERSION_MINOR 4)

set(REFLASH_VERSION "${REFLASH_VERSION_MAJOR}.${REFLASH_VERSION_MINOR}")
# The day this version was released (YYYY-MM-DD): the metainfo's release,
# the package's changelog and copyright year, and the time stamped on every
# file of the package, so that the same sources always pack the same bytes.
set(REFLASH_RELEASE_DATE "2026-12-18")
set(REFLASH_FILE_VERSION "${REFLASH_VERSION}.0.0")
# "ReflashBrenmark KV-51": the short name runs straight into the maker's name.
set(REFLASH_PRODUCT_NAME "${REFLASH_SHORT_NAME}${REFLASH_MAKER} ${REFLASH_DEVICE}")
set(REFLASH_VERSION_LINE "${REFLASH_PRODUCT_NAME} Version ${REFLASH_VERSION}")

# The program's version record, field by field, with the values it has
# always carried; the desktop entry and the metainfo take their comment from
# it.
set(REFLASH_COMMENTS "Application software update for ${REFLASH_DEVICE}")
set(REFLASH_COMPANY_NAME "${REFLASH_MAKER_LEGAL_NAME}")
set(REFLASH_FILE_DESCRIPTION "${REFLASH_SHORT_NAME} MFC Application (${REFLASH_DEVICE})")
set(REFLASH_INTERNAL_NAME "${REFLASH_SHORT_NAME}")
set(REFLASH_LEGAL_COPYRIGHT "Copyright (C) ${REFLASH_MAKER_LEGAL_NAME} All rights reserved.")
set(REFLASH_LEGAL_TRADEMARKS " ")
set(REFLASH_ORIGINAL_FILENAME "${REFLASH_PRODUCT_NAME}.exe")
set(REFLASH_PRIVATE_BUILD " ")
set(REFLASH_PRODUCT_VERSION "${REFLASH_VERSION}")
set(REFLASH_SPECIAL_BUILD " ")
