# The R package's Windows build, cross-compiled: every source of src/ with
# the flags of src/Makevars.win, read from that file so that this check and
# the file cannot drift apart, and the library's objects linked into
# korvelv1.dll, whose export table must hold exactly the names of
# src/korvelv1.map (dllexport through KORVEL_API; R's registration routine
# aside). R's glue (init.cpp and r_*.cpp) is compiled against this machine's
# R headers in place of Rtools' and not linked (that needs R.dll).
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DOBJDUMP=... -DR_CPPFLAGS=...
#         -P cmake/WindowsCrossCompile.cmake
#
# CXX is Debian's x86_64-w64-mingw32-g++-posix: Rtools' compilers use the
# POSIX thread model, which std::thread needs; Debian's default mingw g++
# uses the win32 one. The flags besides Makevars.win's are those R on Windows
# compiles packages with for CXX_STD = CXX17.

foreach(var SOURCE_DIR WORK_DIR CXX OBJDUMP)
  if(NOT ${var})
    message(FATAL_ERROR "WindowsCrossCompile: ${var} is not set")
  endif()
endforeach()

file(READ ${SOURCE_DIR}/src/Makevars.win makevars)
# The value of a variable of Makevars.win (one line, no continuation).
function(makevars_value name out)
  if(NOT makevars MATCHES "(^|\n)${name}[ \t]*=[ \t]*([^\n]*)")
    message(FATAL_ERROR "WindowsCrossCompile: src/Makevars.win has no ${name}")
  endif()
  separate_arguments(value UNIX_COMMAND "${CMAKE_MATCH_2}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
makevars_value(CXX_STD cxx_std)
if(NOT cxx_std STREQUAL "CXX17")
  message(FATAL_ERROR "WindowsCrossCompile: src/Makevars.win asks for ${cxx_std}, not CXX17")
endif()
makevars_value(PKG_CPPFLAGS cppflags)
makevars_value(PKG_CXXFLAGS cxxflags)
makevars_value(PKG_LIBS libs)
separate_arguments(r_cppflags UNIX_COMMAND "${R_CPPFLAGS}")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(GLOB sources ${SOURCE_DIR}/src/*.cpp)
# Four compilers at a time: the commands of one execute_process run
# concurrently (as a pipeline whose pipes the compilers leave unused).
set(jobs 4)
set(objects)
set(batch)
list(LENGTH sources remaining)
foreach(source ${sources})
  get_filename_component(name ${source} NAME_WE)
  set(object ${WORK_DIR}/${name}.o)
  set(extra)
  if(name STREQUAL "init" OR name MATCHES "^r_")
    set(extra ${r_cppflags})
  else()
    list(APPEND objects ${object})
  endif()
  list(APPEND batch COMMAND ${CXX} -std=gnu++17 -O2 -Wall ${cppflags} ${extra} ${cxxflags}
                    -c ${source} -o ${object})
  list(APPEND names src/${name}.cpp)
  math(EXPR remaining "${remaining} - 1")
  list(LENGTH names queued)
  if(queued EQUAL jobs OR remaining EQUAL 0)
    # From src/, where Makevars.win's relative paths start.
    execute_process(${batch} WORKING_DIRECTORY ${SOURCE_DIR}/src
                    RESULTS_VARIABLE statuses ERROR_VARIABLE output OUTPUT_QUIET)
    string(REPLACE ";" ", " listed "${names}")
    foreach(status ${statuses})
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "WindowsCrossCompile: compiling ${listed} failed:\n${output}")
      endif()
    endforeach()
    if(output)
      message(STATUS "${listed}:\n${output}")
    endif()
    set(batch)
    set(names)
  endif()
endforeach()

set(dll ${WORK_DIR}/korvelv1.dll)
execute_process(
  COMMAND ${CXX} -shared -o ${dll} ${objects} ${libs}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "WindowsCrossCompile: linking korvelv1.dll failed:\n${output}")
endif()

# The export table: "[ordinal] name" lines of objdump's name pointer table.
execute_process(COMMAND ${OBJDUMP} -p ${dll} RESULT_VARIABLE status OUTPUT_VARIABLE dump)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "WindowsCrossCompile: ${OBJDUMP} -p korvelv1.dll failed")
endif()
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z_0-9]*" rows "${dump}")
set(exported)
foreach(row ${rows})
  string(REGEX REPLACE ".*\\] " "" row "${row}")
  list(APPEND exported ${row})
endforeach()
file(STRINGS ${SOURCE_DIR}/src/korvelv1.map map_lines REGEX "^[ \t]+[A-Za-z_][A-Za-z_0-9]*;")
set(expected)
foreach(line ${map_lines})
  string(REGEX REPLACE "[ \t;]" "" line "${line}")
  if(NOT line STREQUAL "R_init_korvelv1")
    list(APPEND expected ${line})
  endif()
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "WindowsCrossCompile: korvelv1.dll exports other names than "
          "src/korvelv1.map\n  missing: ${missing}\n  extra: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "WindowsCrossCompile: korvelv1.dll built with src/Makevars.win; it exports "
        "the ${count} names of src/korvelv1.map")
