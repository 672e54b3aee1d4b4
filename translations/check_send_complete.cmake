# Collects reflash-send's texts from the sources with xgettext and fails if
# a .po file lacks a translation of any (or has it fuzzy), or keeps one of a
# text that has gone, or words a text it shares with the program's Qt
# catalogue of the language (QT_TS_DIR/reflash_<language>.ts) otherwise.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(pot ${WORK_DIR}/reflash-send.pot)
# The transmitter's records are marked for Qt's catalogue; their text is the
# second argument.
execute_process(COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 -k_ -kN_ -kQT_TRANSLATE_NOOP:2
                        --no-location -o ${pot} ${SOURCES}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${pot})
  message(FATAL_ERROR "xgettext failed: ${err}")
endif()
file(STRINGS ${pot} ids REGEX "^msgid ")
list(LENGTH ids count)
if(count LESS 2)
  message(FATAL_ERROR "no texts found in ${SOURCES}")
endif()
set(failed FALSE)
foreach(po IN LISTS PO_FILES)
  get_filename_component(name ${po} NAME)
  # Untranslated and fuzzy entries count as missing.
  execute_process(COMMAND ${MSGCMP} ${po} ${pot} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: texts without a translation:\n${out}${err}")
    set(failed TRUE)
  endif()
  # Every entry of the .po file is a text of the sources.
  execute_process(COMMAND ${MSGCMP} --use-untranslated ${pot} ${po} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: translations of texts that are gone:\n${out}${err}")
    set(failed TRUE)
  endif()
  execute_process(COMMAND ${MSGFMT} --check --statistics -o ${WORK_DIR}/${name}.mo ${po}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${name}: ${out}${err}")
  if(NOT rc EQUAL 0 OR err MATCHES "untranslated|fuzzy")
    message(SEND_ERROR "${name}: msgfmt: ${out}${err}")
    set(failed TRUE)
  endif()
  # The same words as the program's own catalogue, for the texts both show
  # (single lines without markup).
  string(REGEX REPLACE "^reflash-send_(.*)\\.po$" "\\1" language ${name})
  set(ts ${QT_TS_DIR}/reflash_${language}.ts)
  if(EXISTS ${ts})
    file(READ ${po} po_text)
    file(READ ${ts} ts_text)
    string(REGEX MATCHALL "<source>[^<\"&\n]*</source>[ \n]*<translation>[^<\"&\n]*</translation>" pairs "${ts_text}")
    foreach(pair IN LISTS pairs)
      string(REGEX REPLACE "^<source>([^<]*)</source>.*$" "\\1" source "${pair}")
      string(REGEX REPLACE "^.*<translation>([^<]*)</translation>$" "\\1" translation "${pair}")
      string(FIND "${po_text}" "\nmsgid \"${source}\"\n" at)
      if(at EQUAL -1)
        continue()
      endif()
      string(FIND "${po_text}" "\nmsgid \"${source}\"\nmsgstr \"${translation}\"\n" same)
      if(same EQUAL -1)
        message(SEND_ERROR "${name}: \"${source}\" is not \"${translation}\" as in ${ts}")
        set(failed TRUE)
      endif()
    endforeach()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "reflash-send's translations incomplete")
endif()
