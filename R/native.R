# The native side of korvel(): one run of the library through .C.
#
# The library reads the generator state from "seed.dat" in the working
# directory. korvel() never touches a "seed.dat" of the user's: the run takes
# place in a fresh private temporary directory, and the caller's working
# directory is restored however the run ends (error, interrupt or success).

# Runs code() with a fresh private directory that holds "seed.dat" (the three
# words, decimal) as the working directory; removes the directory afterwards.
in_seed_dir <- function(words, code) {
  dir <- tempfile("korvel-")
  if (!dir.create(dir, showWarnings = FALSE, mode = "0700")) {
    fail("cannot create a temporary directory for the seed file in ", tempdir())
  }
  on.exit(unlink(dir, recursive = TRUE, force = TRUE), add = TRUE)
  writeLines(paste(words, collapse = " "), file.path(dir, "seed.dat"))
  old <- setwd(dir)
  # Registered before the removal, so it runs first.
  on.exit(if (!is.null(old)) setwd(old), add = TRUE, after = FALSE)
  code()
}

# Status codes of korvel_status.
kDone <- 0L
kInterrupted <- 3L

# One run: the settings as the library's arguments (data a genes x samples
# double matrix, which is the library's samples-major layout). Returns the
# library's two output vectors, the per-gene estimates and the thread count in
# effect. A run that the library refuses or that fails becomes an R error with
# the library's message; an interrupted run becomes an R interrupt.
korvel_native <- function(data, codes, n_samples, n_genes, matched, opt, ref, starts,
                          human, words, threads, verbose, call = sys.call(-1)) {
  threads <- .C(C_korvel_set_threads, n = as.integer(threads))$n
  # Progress lines on or off; error lines captured for the R error below.
  previous <- .C(C_korvel_r_console, verbose = as.integer(verbose), capture = 1L)
  restore <- function() {
    .C(C_korvel_r_console, verbose = previous$verbose, capture = previous$capture)
  }
  on.exit(restore(), add = TRUE)

  run <- in_seed_dir(words, function() {
    out <- .C(C_korvelft,
      data = data, groups = as.integer(codes), n_samples = as.integer(n_samples),
      n_genes = as.integer(n_genes), bits = 64L, matched = as.integer(matched),
      opt = as.integer(opt), ref = as.double(ref), nstart = as.integer(starts),
      human = as.integer(human), purity = double(n_samples),
      result = double(as.double(n_genes) * n_samples)
    )
    status <- .C(C_korvel_status, status = 0L)$status
    estimates <- if (status == kDone) {
      .C(C_korvel_estimates,
        normal_mean = double(n_genes), normal_var = double(n_genes),
        tumor_mean = double(n_genes), tumor_var = double(n_genes)
      )
    }
    list(status = status, purity = out$purity, result = out$result,
         estimates = estimates, errors = .C(C_korvel_r_errors, text = "")$text)
  })
  restore()

  if (run$status == kInterrupted) signal_interrupt(call)
  if (run$status != kDone) {
    text <- sub("\\s+$", "", run$errors)
    if (!nzchar(text)) text <- paste("korvelv1: the run ended with status", run$status)
    stop(structure(
      class = c("korvel_run_error", "korvel_error", "error", "condition"),
      list(message = text, call = call)
    ))
  }
  c(list(purity = run$purity, result = run$result, threads = threads), run$estimates)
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
