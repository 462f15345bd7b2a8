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
# message; an interrupted run becomes an R interrupt. progress: show a
# progress bar of the joint fit (see progress_bar()).
korvel_native <- function(data, codes, n_samples, n_genes, matched, method_code, ref, starts,
                          human, words, threads, verbose, progress = FALSE,
                          call = sys.call(-1)) {
  threads <- .C(C_korvel_set_threads, n = as.integer(threads))$n
  # Progress lines on or off; error lines captured for the R error below.
  previous <- .C(C_korvel_r_console, verbose = as.integer(verbose), capture = 1L)
  restore <- function() {
    .C(C_korvel_r_console, verbose = previous$verbose, capture = previous$capture)
  }
  on.exit(restore(), add = TRUE)
  if (progress) {
    bar <- progress_bar(starts)
    .Call(C_korvel_r_progress, bar$update)
    on.exit({
      .Call(C_korvel_r_progress, NULL)
      bar$done()
    }, add = TRUE, after = FALSE)
  }

  out <- .C(C_korvel_r_fit,
    data = data, groups = as.integer(codes), n_samples = as.integer(n_samples),
    n_genes = as.integer(n_genes), bits = 64L, matched = as.integer(matched),
    method = as.integer(method_code), ref = as.double(ref), nstart = as.integer(starts),
    human = as.integer(human), purity = double(n_samples),
    result = double(as.double(n_genes) * n_samples), seed = as.character(words),
    parsed = 0L
  )
  status <- .C(C_korvel_status, status = 0L)$status
  errors <- .C(C_korvel_r_errors, text = "")$text
  interrupted <- .C(C_korvel_r_take_interrupt, seen = 0L)$seen == 1L
  restore()

  if (status == kInterrupted || interrupted) signal_interrupt(call)
  if (out$parsed != 1L) {
    status <- -1L
    errors <- paste("korvelv1: the generator words", paste(words, collapse = ", "),
                    "are not three decimal numbers of 64 bits")
  }
  if (status != kDone) {
    text <- sub("\\s+$", "", errors)
    if (!nzchar(text)) text <- paste("korvelv1: the run ended with status", status)
    stop(structure(
      class = c("korvel_run_error", "korvel_error", "error", "condition"),
      list(message = text, call = call)
    ))
  }
  estimates <- .C(C_korvel_estimates,
    normal_mean = double(n_genes), normal_var = double(n_genes),
    tumor_mean = double(n_genes), tumor_var = double(n_genes)
  )
  c(list(purity = out$purity, result = out$result, threads = threads,
         report = fit_report(starts, n_samples)), estimates)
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

# A progress bar of the joint fit: one step per start, with the start that
# runs, its evaluations so far and the elapsed time. The minimiser stops when
# it converges, so how many evaluations a start will take is not known in
# advance: the bar counts finished starts and says how far the running one has
# come. update() is what the library's progress hook calls (src/init.cpp,
# with start, starts, evaluations, value, best): it must not fail, so any
# error of the display is dropped; an interrupt passes through and stops the
# run.
progress_bar <- function(starts) {
  state <- new.env(parent = baseenv())
  state$start <- 1L
  state$starts <- starts
  state$evaluations <- 0L
  id <- cli::cli_progress_bar(
    total = starts,
    format = "{cli::pb_bar} start {start}/{starts} | {evaluations} evaluations | {cli::pb_elapsed}",
    clear = TRUE, auto_terminate = FALSE, .envir = state
  )
  list(
    update = function(v) {
      tryCatch({
        state$start <- as.integer(v[1]) + 1L
        state$evaluations <- as.integer(v[3])
        cli::cli_progress_update(id = id, set = v[1], .envir = state)
      }, error = function(e) NULL)
      invisible()
    },
    done = function() {
      tryCatch(cli::cli_progress_done(id = id, .envir = state), error = function(e) NULL)
      invisible()
    }
  )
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
