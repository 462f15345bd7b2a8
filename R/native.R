# The native side of korvel(): the library's fits through the package's
# registered .Call routines (src/r_fits.cpp), which check their arguments and
# return R lists.
#
# The generator state goes to the library as the three words themselves
# (korvelft_seeded, which korvel_r_fit reads from decimal strings), so a run
# reads and writes no file and leaves the working directory alone. The run's
# per-gene estimates and fit report come back with its outputs.

# Status codes of korvel_status.
kDone <- 0L
kInterrupted <- 3L

kBoundNames <- c("none", "lower", "upper")  # KORVEL_INSIDE, _AT_LOWER, _AT_UPPER

# One run: the settings as the library's arguments (data a genes x samples
# double matrix, which is the library's samples-major layout; words the three
# decimal strings of seed_words()). Returns the library's two output vectors,
# the per-gene estimates, the fit report and the thread count in effect. A run
# that the library refuses or that fails becomes an R error with the library's
# message; an interrupted run becomes an R interrupt.
korvel_native <- function(data, codes, matched, method_code, ref, starts, human, words,
                          threads, verbose, call = sys.call(-1)) {
  out <- library_call(threads, verbose, call, function() {
    .Call(C_korvel_r_fit, data, as.integer(codes), as.integer(matched),
          as.integer(method_code), as.double(ref), as.integer(starts), as.integer(human),
          as.character(words))
  })
  out$report <- fit_report(out$report)
  out
}

# One call into the library: fn() makes it, with the thread count set, the
# library's progress lines on or off (verbose) and its error lines captured,
# and returns the routine's list with the call's status. A refused or failed
# call becomes an R error of class "korvel_run_error" with the library's
# message (or failure(out), for entry points that print none); an
# interrupted one becomes R's interrupt. Returns fn()'s list and the thread
# count in effect.
library_call <- function(threads, verbose, call, fn, failure = NULL) {
  threads <- .Call(C_korvel_r_set_threads, as.integer(threads))
  previous <- .Call(C_korvel_r_console, verbose, TRUE)
  restore <- function() .Call(C_korvel_r_console, previous[[1]], previous[[2]])
  on.exit(restore(), add = TRUE)
  out <- fn()
  errors <- .Call(C_korvel_r_errors)
  interrupted <- .Call(C_korvel_r_take_interrupt)
  restore()

  status <- out$status
  if (status == kInterrupted || interrupted) signal_interrupt(call)
  text <- sub("\\s+$", "", errors)
  if (status != kDone) {
    if (!nzchar(text) && !is.null(failure)) text <- failure(out)
    if (!nzchar(text)) text <- paste("korvelv1: the run ended with status", status)
    condition <- korvel_condition(text, "korvel_run_error", call)
    stop(condition)
  }
  out$threads <- threads
  out
}

# The library's default settings of the exact fits, as a named list in the
# order of ?korvel (start_purity the starts' purities, moderate a logical, the
# whole-number settings integers, the others doubles): the list that
# ml_control() completes and the .Call routines read.
ml_defaults <- function() .Call(C_korvel_r_ml_defaults)

# Why korvel_ml_fit refused (KORVEL_ML_* of the header). korvel() checks all
# of it before the call, so these messages are a last resort.
kMlReasons <- c("fewer than two normal samples", "fewer than two tumor samples", "no genes",
                "a tumor sample does not directly follow a normal sample",
                "a value is not a finite number", "a setting is out of its range")

# One exact fit (korvel_ml_fit) or, with eb = TRUE, one empirical-Bayes fit
# (korvel_eb_fit): options as ml_control() gives them. Returns the result
# record as a list (per sample: all samples, the tumor samples' entries
# written; per cell: korvelft's samples x genes layout), for eb the report as
# its element eb, and the thread count in effect.
ml_native <- function(data, codes, matched, options, threads, verbose, call = sys.call(-1),
                      eb = FALSE) {
  codes <- as.integer(codes)
  matched <- as.integer(matched)
  library_call(threads, verbose, call, function() {
    if (eb) .Call(C_korvel_r_eb_fit, data, codes, matched, options)
    else .Call(C_korvel_r_ml_fit, data, codes, matched, options)
  }, failure = ml_failure)
}

# What kept the empirical-Bayes fit from its whole result (KORVEL_EB_* of
# the header): nothing, its integrated likelihood is not finite at the exact
# fit's estimates (the exact fit's results stand), or its curvature at the
# maximum is not positive definite (its own results stand); and its stages.
kEbProblems <- c("none", "not_finite", "not_positive")  # KORVEL_EB_OK, _NOT_FINITE, _NOT_POSITIVE
kEbStages <- c("purities", "departures", "intervals")  # KORVEL_EB_STAGE_*

# The exact log-likelihood of the tumor samples' values at the purities
# purity (all samples; the tumor samples' read), every other parameter at
# its maximum (korvel_profile_loglik): the log-likelihood that logLik() gives
# for every method. options as ml_control() gives them.
profile_loglik_native <- function(data, codes, matched, purity, options, threads,
                                  call = sys.call(-1)) {
  library_call(threads, FALSE, call, function() {
    .Call(C_korvel_r_profile_loglik, data, as.integer(codes), as.integer(matched), options,
          as.double(purity))
  }, failure = ml_failure)$loglik
}

# Why a start of the maximum-likelihood fit stopped (KORVEL_ML_STOP_* of the
# header, in their order): it converged, took max_newton steps, found no step
# that raised the likelihood enough, or had not stopped when the starts were
# compared and another was chosen.
kMlStops <- c("converged", "step_limit", "no_gain", "screened")

# The message of an exact or empirical-Bayes fit, bootstrap or profile that
# did not complete (out: its routine's list); these entry points print
# nothing themselves.
ml_failure <- function(out) {
  reason <- if (is.null(out$reason)) NA_integer_ else out$reason
  switch(as.character(out$status),
    "1" = paste0("korvelv1: the maximum-likelihood fit refused its input",
                 if (!is.na(reason) && reason >= 1L && reason <= length(kMlReasons))
                   paste0(": ", kMlReasons[reason])),
    "2" = "korvelv1: the maximum-likelihood fit failed: not enough memory",
    paste("korvelv1: the maximum-likelihood fit ended with status", out$status)
  )
}

# The bootstrap of a fit's purities (korvel_bootstrap for the joint and the
# reference fit, korvel_bootstrap_ml and korvel_bootstrap_eb for the exact and
# the empirical-Bayes fit): the replicates x samples matrix of the
# replicates' purities (NaN for the normal samples). run: the fit's settings
# as korvel() passes them to the library.
bootstrap_native <- function(run, replicates, threads, verbose, call = sys.call(-1)) {
  ml <- !is.null(run$options)
  groups <- as.integer(run$codes)
  out <- library_call(threads, verbose, call, function() {
    if (ml) {
      .Call(C_korvel_r_bootstrap_exact, run$data, groups, run$matched, run$options,
            run$words, as.integer(replicates), isTRUE(run$eb))
    } else {
      .Call(C_korvel_r_bootstrap, run$data, groups, run$matched, run$method_code, run$ref,
            as.integer(run$starts), run$human, run$words, as.integer(replicates))
    }
  }, failure = if (ml) ml_failure)
  matrix(out$purity, nrow = replicates, ncol = ncol(run$data), byrow = TRUE)
}

# Percentile intervals (korvel_percentile_interval) of every column of the
# replicates x samples matrix x at level, the replicates that are not
# numbers left out: a columns x 2 matrix.
percentile_intervals <- function(x, level) {
  .Call(C_korvel_r_percentile_intervals, x, as.double(level))
}

# The library's report of the run that just completed (korvel_fit_report,
# report from korvel_r_fit), as R values: the summary counts, the chosen
# start's log-likelihood, per start that ran its log-likelihood, evaluations,
# step-cap flag and purities (a samples x starts matrix), and per sample
# where its purity stands ("none", "lower", "upper").
fit_report <- function(report) {
  ran <- seq_len(min(report$starts, length(report$start_loglik)))
  list(
    method = report$method,
    starts = report$starts,
    chosen = report$chosen + 1L,
    informative = report$informative,
    mixed_cells = report$mixed_cells,
    flat = report$flat,
    evaluations = report$evaluations,
    loglik = report$loglik,
    start_loglik = report$start_loglik[ran],
    start_evaluations = report$start_evaluations[ran],
    start_capped = report$start_capped[ran],
    start_purity = report$start_purity[, ran, drop = FALSE],
    at_bound = kBoundNames[report$at_bound + 1L]
  )
}

# A progress bar of a fit and its bootstrap: one step per start of the fit and
# one per replicate, with what runs, how far it has come and the elapsed time.
# The fits stop when they converge, so how many evaluations a start will take
# is not known in advance: the bar counts finished starts and says how far the
# running one has come. update() is what the library's hooks call
# (src/r_console.cpp): with c(start, starts, evaluations, value, best) during the
# fit, start 0-based (the exact fits count passes over the cells as their
# evaluations, and when they compare their starts on a subset of the genes
# report the fit on all genes as one more start; the empirical-Bayes fit
# reports its own step, evaluations of the integrated likelihood, as the
# last start, which eb = TRUE names), and with c(done, replicates) during the
# bootstrap. The library's hooks already call
# at most every 200 ms, so once the bar is due (cli.progress_show_after,
# 2 seconds by default) every call redraws it, not only those that cli's own
# timer lets through. It must not fail, so any error of the display is
# dropped; an interrupt passes through and stops the run.
progress_bar <- function(starts, replicates = 0L, unit = "evaluations", eb = FALSE) {
  started <- Sys.time()
  due <- function() {
    difftime(Sys.time(), started, units = "secs") >= getOption("cli.progress_show_after", 2)
  }
  state <- new.env(parent = baseenv())
  state$starts <- starts
  state$status <- if (starts > 0L) sprintf("start 1/%d | 0 %s", starts, unit)
                  else sprintf("replicate 0/%d", replicates)
  id <- cli::cli_progress_bar(
    total = starts + replicates, format = "{cli::pb_bar} {status} | {cli::pb_elapsed}",
    clear = TRUE, auto_terminate = FALSE, .envir = state
  )
  list(
    update = function(v) {
      tryCatch({
        if (length(v) == 2L) {
          state$status <- sprintf("replicate %d/%d", as.integer(v[1]), as.integer(v[2]))
          cli::cli_progress_update(id = id, set = state$starts + v[1], force = due(),
                                   .envir = state)
        } else {
          total <- NULL
          if (v[2] != state$starts) {
            state$starts <- as.integer(v[2])
            total <- state$starts + replicates
          }
          state$status <- if (eb && v[1] + 1 == v[2]) {
            sprintf("empirical-Bayes step | %d evaluations", as.integer(v[3]))
          } else {
            sprintf("start %d/%d | %d %s", as.integer(v[1]) + 1L, as.integer(v[2]),
                    as.integer(v[3]), unit)
          }
          cli::cli_progress_update(id = id, set = v[1], total = total, force = due(),
                                   .envir = state)
        }
      }, error = function(e) NULL)
      invisible()
    },
    done = function() {
      tryCatch(cli::cli_progress_done(id = id, .envir = state), error = function(e) NULL)
      invisible()
    }
  )
}

# Shows the progress bar (progress_bar()'s arguments) while code runs, and
# removes it and the library's hook afterwards, however code ends.
with_progress_bar <- function(show, code, ...) {
  if (!show) return(code)
  bar <- progress_bar(...)
  .Call(C_korvel_r_progress, bar$update)
  on.exit({
    .Call(C_korvel_r_progress, NULL)
    bar$done()
  })
  code
}

# Whether korvel() shows its progress bar: in interactive sessions, when the
# library's own lines are off; options(korvel.progress = FALSE) turns it off,
# TRUE forces it (also outside interactive sessions).
show_progress <- function(verbose) {
  option <- getOption("korvel.progress")
  if (isFALSE(option) || verbose) return(FALSE)
  isTRUE(option) || interactive()
}

# R's own interrupt, raised again: the library noticed the pending interrupt
# (and R consumed it) while it ran, so handlers of class "interrupt" are given
# the condition now, and when none takes it the evaluation returns to the top
# level, as after any Ctrl-C.
signal_interrupt <- function(call) {
  cond <- structure(
    class = c("interrupt", "condition"),
    list(message = "korvel() was interrupted", call = call)
  )
  signalCondition(cond)
  invokeRestart("abort")
}
