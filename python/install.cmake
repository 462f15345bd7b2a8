# Installs the package at PACKAGE into the folder SITE, afresh, with the
# Python PYTHON: pip builds it in BUILD (nothing is written into the checkout)
# with the build tools already installed (--no-build-isolation) and looks
# nothing up (--no-index, no version check), so that it works offline; the
# extension's files compile four at a time.
#   cmake -DPYTHON=... -DPACKAGE=... -DSITE=... -DBUILD=... -P install.cmake
file(REMOVE_RECURSE ${SITE} ${BUILD})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KORVEL_BUILD_JOBS=4 KORVEL_BUILD_DIR=${BUILD}
          PIP_ROOT_USER_ACTION=ignore
          ${PYTHON} -m pip install --no-build-isolation --no-index --no-deps --no-cache-dir
          --disable-pip-version-check --target ${SITE} ${PACKAGE}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install of ${PACKAGE} into ${SITE} failed (${status})")
endif()
