# Debian's hardening flags for every target: stack protector, fortified C
# library calls, format checks, full RELRO with immediate binding (PIE is
# the compiler's default). Taken from dpkg-buildflags with hardening=+all
# where it exists, so a package built here is hardened as Debian's own are,
# and set by hand to the same values where it does not. The build type
# keeps its own optimisation and debug flags. The sanitizer builds go
# without: they test the code, not the package.
option(REFLASH_HARDENING "Build with Debian's hardening flags (hardening=+all)" ON)
if(NOT REFLASH_HARDENING OR REFLASH_SANITIZE)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
set(reflash_compile_flags)
set(reflash_link_flags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run in the source folder: its path is the one the file-prefix map
    # takes out of the objects.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      list(APPEND reflash_link_flags ${flags})
    else()
      list(APPEND reflash_compile_flags ${flags})
    endif()
  endforeach()
  list(FILTER reflash_compile_flags EXCLUDE REGEX "^-(O.*|g)$")
else()
  set(reflash_compile_flags -Wdate-time -D_FORTIFY_SOURCE=2 -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                            -fstack-protector-strong -Wformat -Werror=format-security)
  set(reflash_link_flags -Wl,-z,relro -Wl,-z,now)
endif()

# The C library's fortified calls need an optimised build; without
# optimisation they would only add a warning.
set(reflash_fortify ${reflash_compile_flags})
list(FILTER reflash_fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(FILTER reflash_compile_flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(REMOVE_DUPLICATES reflash_compile_flags)
add_compile_options(${reflash_compile_flags})
foreach(flag IN LISTS reflash_fortify)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
endforeach()
add_link_options(${reflash_link_flags})
message(STATUS "Hardening: ${reflash_compile_flags} ${reflash_fortify} ${reflash_link_flags}")
