# Whole-run fixtures and the R package's tests in CTest (included by the
# top-level CMakeLists.txt whenever tests are built):
#   r_fixtures_current  the expected outputs of the fixtures shared with the R
#                       tests (tests/testthat/fixtures/*.out) equal what this
#                       build's korvelv1.so computes now: whole runs of both
#                       designs and both roads, pinned bit for bit;
#   r_cmd_check         (KORVEL_R_TESTS only) R CMD build of the repository into this build tree, then
#                       R CMD check --no-manual on the tarball, which runs the
#                       testthat suite (R's results equal the fixtures bit for
#                       bit); no error, no warning, and no note outside the
#                       accepted list of tools/r-check-package.
# Every test name starts with KORVEL_TEST_PREFIX.

set(KORVEL_R_WORK ${CMAKE_CURRENT_BINARY_DIR}/r-package)
file(MAKE_DIRECTORY ${KORVEL_R_WORK})

# Writes a fixture's expected outputs with the C++ build of korvelv1.so.
add_executable(fixture-outputs ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture-outputs.c)
target_link_libraries(fixture-outputs PRIVATE korvelv1 m)
target_compile_options(fixture-outputs PRIVATE ${KORVEL_WARNINGS})
set_target_properties(fixture-outputs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_R_WORK})

add_test(NAME ${KORVEL_TEST_PREFIX}r_fixtures_current
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/update-fixtures --check ${CMAKE_CURRENT_BINARY_DIR})

if(NOT KORVEL_R_TESTS)
  return()
endif()
find_program(KORVEL_R_EXECUTABLE R)
if(NOT KORVEL_R_EXECUTABLE)
  message(FATAL_ERROR "KORVEL_R_TESTS is ON but R was not found (install r-base-core)")
endif()

add_test(NAME ${KORVEL_TEST_PREFIX}r_cmd_check
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/r-check-package ${CMAKE_CURRENT_SOURCE_DIR}
                 ${KORVEL_R_WORK}/check)
# R CMD check compiles the package and runs the R suite: give it the cores.
set_tests_properties(${KORVEL_TEST_PREFIX}r_cmd_check PROPERTIES TIMEOUT 900 PROCESSORS 2)
