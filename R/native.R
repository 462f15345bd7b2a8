# The native side of korvel(): one run of the library through .C.
#
# The generator state goes to the library as the three words themselves
# (korvelft_seeded, through the wrapper korvel_r_fit of src/init.cpp that
# reads them from decimal strings), so a run reads and writes no file and
# leaves the working directory alone. After the run the per-gene estimates and
# the fit report are copied out.

# Status codes of korvel_status.
kDone <- 0L
kInterrupted <- 3L

# Indices (1-based) into the summary vector of korvel_fit_report.
kReport <- c(method = 1L, starts = 2L, chosen = 3L, informative = 4L, mixed_cells = 5L,
             flat = 6L, evaluations = 7L)
kBoundNames <- c("none", "lower", "upper")  # KORVEL_INSIDE, _AT_LOWER, _AT_UPPER

# One run: the settings as the library's arguments (data a genes x samples
# double matrix, which is the library's samples-major layout; words the three
# decimal strings of seed_words()). Returns the library's two output vectors,
# the per-gene estimates, the fit report and the thread count in effect. A run
# that the library refuses or that fails becomes an R error with the library's
# message; an interrupted run becomes an R interrupt.
korvel_native <- function(data, codes, n_samples, n_genes, matched, method_code, ref, starts,
                          human, words, threads, verbose, call = sys.call(-1)) {
  out <- library_call(threads, verbose, call, function() {
    out <- .C(C_korvel_r_fit,
      data = data, groups = as.integer(codes), n_samples = as.integer(n_samples),
      n_genes = as.integer(n_genes), bits = 64L, matched = as.integer(matched),
      method = as.integer(method_code), ref = as.double(ref), nstart = as.integer(starts),
      human = as.integer(human), purity = double(n_samples),
      result = double(as.double(n_genes) * n_samples), seed = as.character(words),
      parsed = 0L
    )
    out$status <- .C(C_korvel_status, status = 0L)$status
    out
  })
  estimates <- .C(C_korvel_estimates,
    normal_mean = double(n_genes), normal_var = double(n_genes),
    tumor_mean = double(n_genes), tumor_var = double(n_genes)
  )
  c(list(purity = out$purity, result = out$result, threads = out$threads,
         report = fit_report(starts, n_samples)), estimates)
}

# One call into the library: fn() makes it, with the thread count set, the
# library's progress lines on or off (verbose) and its error lines captured,
# and returns the .C result with the call's status (and parsed, where the
# generator words were read). A refused or failed call becomes an R error of
# class "korvel_run_error" with the library's message (or failure(out), for
# entry points that print none); an interrupted one becomes R's
# interrupt. Returns fn()'s list and the thread count in effect.
library_call <- function(threads, verbose, call, fn, failure = NULL) {
  threads <- .C(C_korvel_set_threads, n = as.integer(threads))$n
  previous <- .C(C_korvel_r_console, verbose = as.integer(verbose), capture = 1L)
  restore <- function() {
    .C(C_korvel_r_console, verbose = previous$verbose, capture = previous$capture)
  }
  on.exit(restore(), add = TRUE)
  out <- fn()
  errors <- .C(C_korvel_r_errors, text = "")$text
  interrupted <- .C(C_korvel_r_take_interrupt, seen = 0L)$seen == 1L
  restore()

  status <- out$status
  if (status == kInterrupted || interrupted) signal_interrupt(call)
  text <- sub("\\s+$", "", errors)
  if (identical(out$parsed, 0L)) {
    status <- -1L
    text <- paste("korvelv1: the generator words", paste(out$seed, collapse = ", "),
                  "are not three decimal numbers of 64 bits")
  }
  if (status != kDone) {
    if (!nzchar(text) && !is.null(failure)) text <- failure(out)
    if (!nzchar(text)) text <- paste("korvelv1: the run ended with status", status)
    condition <- korvel_condition(text, "korvel_run_error", call)
    stop(condition)
  }
  out$threads <- threads
  out
}

# The maximum-likelihood fit's settings as korvel_r_ml_fit takes them: the
# names of the int and the double settings in their order there (src/init.cpp).
kMlIntOptions <- c("starts", "moderate", "alternations", "max_newton", "screen_genes",
                   "screen_steps")
kMlDoubleOptions <- c("purity_lower", "purity_upper", "normal_var_floor", "tumor_var_floor",
                      "ratio_lower", "ratio_upper", "ratio_start", "tolerance")

# The library's default settings of the maximum-likelihood fit, as a named
# list (moderate as a logical, start_purity the starts' purities).
ml_defaults <- function() {
  d <- .C(C_korvel_r_ml_defaults, ints = integer(length(kMlIntOptions)),
          doubles = double(length(kMlDoubleOptions)), start = double(64), capacity = 64L)
  out <- c(as.list(stats::setNames(d$ints, kMlIntOptions)),
           as.list(stats::setNames(d$doubles, kMlDoubleOptions)))
  out$moderate <- out$moderate != 0L
  out$start_purity <- d$start[seq_len(min(d$capacity, 64L))]
  out
}

ml_option_vectors <- function(options) {
  ints <- options[kMlIntOptions]
  ints$starts <- length(options$start_purity)
  list(ints = as.integer(unlist(ints)), doubles = as.double(unlist(options[kMlDoubleOptions])),
       start = as.double(options$start_purity))
}

# Why korvel_ml_fit refused (KORVEL_ML_* of the header). korvel() checks all
# of it before the call, so these messages are a last resort.
kMlReasons <- c("fewer than two normal samples", "fewer than two tumor samples", "no genes",
                "a tumor sample does not directly follow a normal sample",
                "a value is not a finite number", "a setting is out of its range")

# One exact fit (korvel_ml_fit through korvel_r_ml_fit) or, with eb = TRUE,
# one empirical-Bayes fit (korvel_eb_fit through korvel_r_eb_fit): options as
# ml_control() gives them. Returns the result record's arrays as R vectors
# (per sample: all samples, the tumor samples' entries written; per cell:
# korvelft's samples x genes layout), for eb the report's too, and the thread
# count in effect.
ml_native <- function(data, codes, n_samples, n_genes, matched, options, threads, verbose,
                      call = sys.call(-1), eb = FALSE) {
  v <- ml_option_vectors(options)
  k <- length(v$start)
  cells <- as.double(n_genes) * n_samples
  args <- list(
    data = data, groups = as.integer(codes), n_samples = as.integer(n_samples),
    n_genes = as.integer(n_genes), matched = as.integer(matched), ints = v$ints,
    doubles = v$doubles, start = v$start, purity = double(n_samples),
    purity_se = double(n_samples), at_bound = integer(n_samples),
    normal_mean = double(n_genes), normal_var = double(n_genes),
    tumor_mean = double(n_genes), tumor_var = double(n_genes),
    post_mean = double(cells), post_sd = double(cells), start_loglik = double(k),
    start_iterations = integer(k), start_evaluations = integer(k),
    start_gradient = double(k), start_converged = integer(k), start_stop = integer(k),
    fit_doubles = double(5), fit_ints = integer(length(kMlFitInts)), status = 0L
  )
  if (eb) {
    args <- c(args, list(eb_doubles = double(length(kEbDoubles)),
                         eb_ints = integer(length(kEbInts)),
                         laplace_se = double(n_samples), tumor_offset = double(n_samples),
                         tumor_strength = double(n_samples), normal_offset = double(n_samples)))
  }
  routine <- if (eb) C_korvel_r_eb_fit else C_korvel_r_ml_fit
  out <- library_call(threads, verbose, call, function() do.call(.C, c(list(routine), args)),
                      failure = ml_failure)
  out$fit_doubles <- stats::setNames(
    out$fit_doubles, c("loglik", "gradient", "prior_df", "prior_var", "matched_ratio"))
  out$fit_ints <- stats::setNames(out$fit_ints, kMlFitInts)
  if (eb) {
    out$eb_doubles <- stats::setNames(out$eb_doubles, kEbDoubles)
    out$eb_ints <- stats::setNames(out$eb_ints, kEbInts)
  }
  out
}

# The names of korvel_r_eb_fit's eb_doubles and eb_ints, in their order there.
kEbDoubles <- c("shift_mean", "shift_var", "var_df", "var_scale", "objective", "offset_sd",
                "strength_sd", "normal_offset_sd", "shared_normal_offset", "variance_factor")
kEbInts <- c("iterations", "evaluations", "converged", "fallback")

# Why the empirical-Bayes fit kept the exact fit's results (KORVEL_EB_* of
# the header): it did not ("kept" the empirical-Bayes estimates), its
# integrated likelihood is not finite, or its curvature at the maximum is not
# positive definite.
kEbFallbacks <- c("none", "not_finite", "not_positive")

# The exact log-likelihood of the tumor samples' values at the purities
# purity (all samples; the tumor samples' read), every other parameter at
# its maximum (korvel_profile_loglik): the log-likelihood that logLik() gives
# for every method. options as ml_control() gives them.
profile_loglik_native <- function(data, codes, matched, purity, options, threads,
                                  call = sys.call(-1)) {
  v <- ml_option_vectors(options)
  out <- library_call(threads, FALSE, call, function() {
    .C(C_korvel_r_profile_loglik, data = data, groups = as.integer(codes),
       n_samples = ncol(data), n_genes = nrow(data), matched = as.integer(matched),
       ints = v$ints, doubles = v$doubles, start = v$start, purity = as.double(purity),
       loglik = double(1), status = 0L)
  }, failure = ml_failure)
  out$loglik
}

# The names of korvel_r_ml_fit's fit_ints, in their order there.
kMlFitInts <- c("chosen", "iterations", "evaluations", "converged", "screened_genes", "reason",
                "singular_genes", "stop")

# Why a start of the maximum-likelihood fit stopped (KORVEL_ML_STOP_* of the
# header, in their order): it converged, took max_newton steps, found no step
# that raised the likelihood enough, or had not stopped when the starts were
# compared and another was chosen.
kMlStops <- c("converged", "step_limit", "no_gain", "screened")

# The message of an exact or empirical-Bayes fit, bootstrap or profile that
# did not complete (out: its .C result); these entry points print nothing
# themselves.
ml_failure <- function(out) {
  reason <- if (length(out$fit_ints) == length(kMlFitInts)) out$fit_ints[[6]] else NA_integer_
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
  size <- as.double(replicates) * run$n_samples
  groups <- as.integer(run$codes)
  ml <- !is.null(run$options)
  out <- library_call(threads, verbose, call, function() {
    if (ml) {
      v <- ml_option_vectors(run$options)
      .C(C_korvel_r_bootstrap_exact, data = run$data, groups = groups,
         n_samples = as.integer(run$n_samples), n_genes = as.integer(run$n_genes),
         matched = as.integer(run$matched), ints = v$ints, doubles = v$doubles,
         start = v$start, seed = as.character(run$words),
         replicates = as.integer(replicates), eb = as.integer(isTRUE(run$eb)),
         purity = double(size), parsed = 0L, status = 0L)
    } else {
      .C(C_korvel_r_bootstrap, data = run$data, groups = groups,
         n_samples = as.integer(run$n_samples), n_genes = as.integer(run$n_genes),
         matched = as.integer(run$matched), method = as.integer(run$method_code),
         ref = as.double(run$ref), nstart = as.integer(run$starts),
         human = as.integer(run$human), seed = as.character(run$words),
         replicates = as.integer(replicates), purity = double(size), parsed = 0L,
         status = 0L)
    }
  }, failure = if (ml) ml_failure)
  matrix(out$purity, nrow = replicates, ncol = run$n_samples, byrow = TRUE)
}

# Percentile intervals (korvel_percentile_interval) of every column of the
# replicates x samples matrix x at level: a columns x 2 matrix.
percentile_intervals <- function(x, level) {
  r <- .C(C_korvel_r_percentile_intervals, values = as.double(x), n = nrow(x),
          columns = ncol(x), level = as.double(level), lower = double(ncol(x)),
          upper = double(ncol(x)))
  cbind(r$lower, r$upper)
}

# The library's report of the run that just completed (korvel_fit_report), as
# R values: the summary counts, the chosen start's log-likelihood, per start
# its log-likelihood, evaluations, step-cap flag and purities (a samples x
# starts matrix), and per sample where its purity stands ("none", "lower",
# "upper").
fit_report <- function(starts, n_samples) {
  starts <- max(as.integer(starts), 0L)
  r <- .C(C_korvel_fit_report,
    summary = integer(length(kReport)), loglik = double(1), capacity = starts,
    start_loglik = double(starts), start_evaluations = integer(starts),
    start_capped = integer(starts), start_purity = double(as.double(starts) * n_samples),
    at_bound = integer(n_samples)
  )
  summary <- stats::setNames(r$summary[kReport], names(kReport))
  ran <- seq_len(min(summary[["starts"]], starts))
  list(
    method = summary[["method"]],
    starts = summary[["starts"]],
    chosen = summary[["chosen"]] + 1L,
    informative = summary[["informative"]],
    mixed_cells = summary[["mixed_cells"]],
    flat = summary[["flat"]] == 1L,
    evaluations = summary[["evaluations"]],
    loglik = r$loglik,
    start_loglik = r$start_loglik[ran],
    start_evaluations = r$start_evaluations[ran],
    start_capped = r$start_capped[ran] == 1L,
    start_purity = matrix(r$start_purity, n_samples, starts)[, ran, drop = FALSE],
    at_bound = kBoundNames[r$at_bound + 1L]
  )
}

# A progress bar of a fit and its bootstrap: one step per start of the fit and
# one per replicate, with what runs, how far it has come and the elapsed time.
# The fits stop when they converge, so how many evaluations a start will take
# is not known in advance: the bar counts finished starts and says how far the
# running one has come. update() is what the library's hooks call
# (src/init.cpp): with c(start, starts, evaluations, value, best) during the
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
