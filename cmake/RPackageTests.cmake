# Whole-run fixtures and the R package's tests in CTest (included by the
# top-level CMakeLists.txt whenever tests are built):
#   r_fixtures_current  the expected outputs of the fixtures shared with the R
#                       tests (tests/testthat/fixtures/*.out) equal what this
#                       build's korvelv1.so computes now: whole runs of both
#                       designs and both methods, pinned bit for bit;
#   r_extdata_script    inst/scripts/make-extdata.sh, which says how the
#                       package's inst/extdata was made, makes those files;
#   r_cmd_check         (KORVEL_R_TESTS only) R CMD build of the repository
#                       into this build tree, vignette included, then
#                       R CMD check --as-cran --no-manual on the tarball, which
#                       runs the examples and the testthat suite (R's results
#                       equal the fixtures bit for bit) and rebuilds the
#                       vignette; no error, no warning, and no note outside the
#                       accepted list of tools/r-check-package (the tests get
#                       this tree's korvel as KORVEL_CLI);
#   r_bioccheck         (KORVEL_R_TESTS only) BiocCheck on the tarball that
#                       r_cmd_check built (tools/r-bioccheck, without the
#                       checks that need the network): no error, no warning;
#   r_windows_build     (KORVEL_R_TESTS only) the package's sources
#                       cross-compiled for Windows with the flags of
#                       src/Makevars.win and Debian's mingw-w64 g++
#                       (cmake/WindowsCrossCompile.cmake): korvelv1.dll links
#                       and exports exactly the names of src/korvelv1.map.
# Every test name starts with KORVEL_TEST_PREFIX.

set(KORVEL_R_WORK ${CMAKE_CURRENT_BINARY_DIR}/r-package)
file(MAKE_DIRECTORY ${KORVEL_R_WORK})

# Writes a fixture's expected outputs with the C++ build of korvelv1.so.
add_executable(fixture-outputs ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture-outputs.c)
target_link_libraries(fixture-outputs PRIVATE korvelv1 m)
target_compile_options(fixture-outputs PRIVATE ${KORVEL_WARNINGS})
set_target_properties(fixture-outputs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_R_WORK})

# The package's bundled data are what inst/scripts/make-extdata.sh makes.
add_test(NAME ${KORVEL_TEST_PREFIX}r_extdata_script
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/inst/scripts/make-extdata.sh --check
                 --generator $<TARGET_FILE:korvel_make_example>)

add_test(NAME ${KORVEL_TEST_PREFIX}r_fixtures_current
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/update-fixtures --check ${CMAKE_CURRENT_BINARY_DIR})

if(NOT KORVEL_R_TESTS)
  return()
endif()
find_program(KORVEL_R_EXECUTABLE R)
if(NOT KORVEL_R_EXECUTABLE)
  message(FATAL_ERROR "KORVEL_R_TESTS is ON but R was not found (install r-base-core)")
endif()

# KORVEL_CLI gives the R tests the command-line tool of this tree, which the
# front ends' shared table of cases runs beside korvel().
add_test(NAME ${KORVEL_TEST_PREFIX}r_cmd_check
         COMMAND ${CMAKE_COMMAND} -E env KORVEL_CLI=$<TARGET_FILE:korvel>
                 ${CMAKE_CURRENT_SOURCE_DIR}/tools/r-check-package ${CMAKE_CURRENT_SOURCE_DIR}
                 ${KORVEL_R_WORK}/check)
# R CMD check compiles the package and runs the R suite: give it the cores.
# Its tarball is what BiocCheck checks after it.
set_tests_properties(${KORVEL_TEST_PREFIX}r_cmd_check PROPERTIES TIMEOUT 900 PROCESSORS 2
                     FIXTURES_SETUP ${KORVEL_TEST_PREFIX}r_tarball)
add_test(NAME ${KORVEL_TEST_PREFIX}r_bioccheck
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/r-bioccheck ${KORVEL_R_WORK}/check
                 ${KORVEL_R_WORK}/bioccheck)
set_tests_properties(${KORVEL_TEST_PREFIX}r_bioccheck PROPERTIES TIMEOUT 600
                     FIXTURES_REQUIRED ${KORVEL_TEST_PREFIX}r_tarball)

find_program(KORVEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(KORVEL_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
if(NOT KORVEL_MINGW_CXX OR NOT KORVEL_MINGW_OBJDUMP)
  message(FATAL_ERROR "KORVEL_R_TESTS is ON but the mingw-w64 cross compiler was not found "
                      "(install g++-mingw-w64-x86-64)")
endif()
execute_process(COMMAND ${KORVEL_R_EXECUTABLE} CMD config --cppflags
                OUTPUT_VARIABLE KORVEL_R_CPPFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
add_test(NAME ${KORVEL_TEST_PREFIX}r_windows_build
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                 -DWORK_DIR=${KORVEL_R_WORK}/windows -DCXX=${KORVEL_MINGW_CXX}
                 -DOBJDUMP=${KORVEL_MINGW_OBJDUMP} -DR_CPPFLAGS=${KORVEL_R_CPPFLAGS}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WindowsCrossCompile.cmake)
set_tests_properties(${KORVEL_TEST_PREFIX}r_windows_build PROPERTIES TIMEOUT 300 PROCESSORS 4)
