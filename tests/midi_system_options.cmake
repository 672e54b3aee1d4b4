# Each MIDI system can be left out: the output service, the transmitter and
# reflash-send build with only the other one, and with none (no library
# found at all); a system turned on by hand whose library is missing stops
# the configure with its option's name.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DREADELF=... -P midi_system_options.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR GENERATOR READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(failures)
# Without the program's window and the tests: what uses the MIDI systems
# builds without Qt and GoogleTest, and quickly.
set(common -G ${GENERATOR} -DREFLASH_GUI=OFF -DBUILD_TESTING=OFF -DREFLASH_WERROR=ON)
# PKG_CONFIG_LIBDIR naming an empty folder: pkg-config finds no library.
set(no_libraries ${WORK_DIR}/no-pkgconfig)
file(MAKE_DIRECTORY ${no_libraries})

# name | environment | options | the options' values the configure must arrive at
foreach(row "without_alsa||-DREFLASH_WITH_ALSA=OFF|ALSA=OFF JACK=ON"
            "without_jack||-DREFLASH_WITH_JACK=OFF|ALSA=ON JACK=OFF"
            "none_found|PKG_CONFIG_LIBDIR=${no_libraries}||ALSA=OFF JACK=OFF")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 environment)
  list(GET row 2 options)
  list(GET row 3 expected)
  set(build ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
                          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${common} ${options}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: the configure failed:\n${out}")
    continue()
  endif()
  file(STRINGS ${build}/CMakeCache.txt settings REGEX "^REFLASH_WITH_(ALSA|JACK):BOOL=")
  list(TRANSFORM settings REPLACE "^REFLASH_WITH_([A-Z]+):BOOL=" "\\1=")
  list(SORT settings)
  list(JOIN settings " " settings)
  if(NOT settings STREQUAL expected)
    list(APPEND failures "${name}: configured with ${settings}, not ${expected}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} -j 2 --target reflash-send
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: reflash-send did not build:\n${out}")
    continue()
  endif()
  # A system left out is not linked: the option reaches the build.
  file(GLOB_RECURSE send LIST_DIRECTORIES false ${build}/*/reflash-send)
  execute_process(COMMAND ${READELF} --dynamic ${send} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  set(linked)
  foreach(system_library "ALSA:libasound" "JACK:libjack")
    string(REPLACE ":" ";" system_library ${system_library})
    list(GET system_library 0 system)
    list(GET system_library 1 library)
    if(dynamic MATCHES "NEEDED.*\\[${library}\\.so")
      list(APPEND linked ${system}=ON)
    else()
      list(APPEND linked ${system}=OFF)
    endif()
  endforeach()
  list(JOIN linked " " linked)
  if(NOT rc EQUAL 0 OR NOT linked STREQUAL expected)
    list(APPEND failures "${name}: reflash-send is linked with ${linked}, not ${expected}")
  endif()
endforeach()

foreach(system ALSA JACK)
  set(build ${WORK_DIR}/forced_${system})
  file(REMOVE_RECURSE ${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${no_libraries}
                          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${common} -DREFLASH_WITH_${system}=ON
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    list(APPEND failures "forced_${system}: configured although its library is missing")
  elseif(NOT out MATCHES "REFLASH_WITH_${system} is on")
    list(APPEND failures "forced_${system}: the configure failed without naming REFLASH_WITH_${system}:\n${out}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
