# The accuracy benchmark's figures that korvel --help quotes, read from the
# tables of bench/README.md at configure time into bench_figures.h, so that
# the help says what the benchmark's record says: one place for each figure.
# A table is found by the line that names it, a figure by its row (the
# setting), its column and its part ("0.025 / +0.003 / 0.999": 0, 1, 2). A
# figure the tables lack stops the configuration with its name, so a renamed
# row or column cannot leave the help quoting a stale number.

file(STRINGS ${PROJECT_SOURCE_DIR}/bench/README.md korvel_bench_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/bench/README.md)

function(korvel_bench_figure var title row column part)
  set(state "title")
  foreach(line IN LISTS korvel_bench_lines)
    if(state STREQUAL "title")
      if(line STREQUAL title)
        set(state "header")
      endif()
    elseif(state STREQUAL "header")
      if(line MATCHES "^\\|")
        string(REGEX REPLACE "^\\| *| *\\|$" "" line "${line}")
        string(REGEX REPLACE " *\\| *" ";" columns "${line}")
        list(FIND columns "${column}" at)
        if(at LESS 0)
          message(FATAL_ERROR "bench/README.md: the table \"${title}\" has no column "
                              "\"${column}\" (for korvel --help's ${var})")
        endif()
        set(state "rows")
      endif()
    elseif(line MATCHES "^\\|")
      string(REGEX REPLACE "^\\| *| *\\|$" "" line "${line}")
      string(REGEX REPLACE " *\\| *" ";" cells "${line}")
      list(GET cells 0 name)
      if(name STREQUAL row)
        list(GET cells ${at} cell)
        string(REPLACE " / " ";" parts "${cell}")
        list(GET parts ${part} value)
        set(${var} "${value}" PARENT_SCOPE)
        return()
      endif()
    else()
      break()
    endif()
  endforeach()
  message(FATAL_ERROR "bench/README.md: the table \"${title}\" has no row \"${row}\" "
                      "(for korvel --help's ${var})")
endfunction()

set(korvel_rmse "Purities, RMSE / bias / correlation:")
set(korvel_intervals "95% intervals, coverage / mean width / median width:")
set(korvel_seconds "Seconds per fit, one thread (draws without a result):")
set(korvel_12 "model, 12 x 300, 8 normals")
set(korvel_departures "sample-level departures, 12 x 300, 4 normals")
set(korvel_matched "model, matched, 12 x 300")
korvel_bench_figure(KORVEL_FIG_DRAWS "${korvel_rmse}" "${korvel_12}" draws 0)
foreach(method eb ml joint)
  foreach(tumors 6 12 30)
    korvel_bench_figure(KORVEL_FIG_${method}_${tumors} "${korvel_rmse}"
                        "model, ${tumors} x 300, 8 normals" ${method} 0)
  endforeach()
  korvel_bench_figure(KORVEL_FIG_${method}_DEPARTURES "${korvel_rmse}" "${korvel_departures}"
                      ${method} 0)
endforeach()
korvel_bench_figure(KORVEL_FIG_EB_DEPARTURES_COVERAGE "${korvel_intervals}"
                    "${korvel_departures}" "eb information" 0)
korvel_bench_figure(KORVEL_FIG_ML_DEPARTURES_COVERAGE "${korvel_intervals}"
                    "${korvel_departures}" "ml information" 0)
korvel_bench_figure(KORVEL_FIG_EB_12_COVERAGE "${korvel_intervals}" "${korvel_12}"
                    "eb information" 0)
korvel_bench_figure(KORVEL_FIG_EB_12_MEDIAN_WIDTH "${korvel_intervals}" "${korvel_12}"
                    "eb information" 2)
korvel_bench_figure(KORVEL_FIG_EB_12_SECONDS "${korvel_seconds}" "${korvel_12}" eb 0)
korvel_bench_figure(KORVEL_FIG_ML_12_SECONDS "${korvel_seconds}" "${korvel_12}" ml 0)
korvel_bench_figure(KORVEL_FIG_ML_MATCHED "${korvel_rmse}" "${korvel_matched}" ml 0)
korvel_bench_figure(KORVEL_FIG_EB_MATCHED "${korvel_rmse}" "${korvel_matched}" eb 0)
korvel_bench_figure(KORVEL_FIG_ML_MATCHED_COVERAGE "${korvel_intervals}" "${korvel_matched}"
                    "ml information" 0)
korvel_bench_figure(KORVEL_FIG_REFERENCE_12 "${korvel_rmse}" "${korvel_12}" reference 0)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bench_figures.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/bench_figures.h @ONLY)
