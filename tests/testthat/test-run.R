# How a run meets R: the console, the progress bar, the working directory,
# the threads, the library's own refusals and interrupts.

test_that("korvel() is quiet by default; verbose = TRUE shows the library's lines", {
  f <- read_fixture("unmatched-reference")
  expect_identical(capture.output(fit <- korvel_fixture(f)), character())
  loud <- capture.output(fit <- korvel_fixture(f, verbose = TRUE))
  expect_identical(loud[1:3], c(" Under 64 bit computer machine",
                                " Our sample consist of 8 subjects with 12 genes",
                                " Sample is matched(1)/unmatched(0) without 0"))
  expect_true(all(c("Step 1:Initialization is over", "7 : 1 ",
                    " FD Read Succed : 4 Pure 4 Mixed", "Step 4: Save Files : ") %in% loud))
  expect_identical(capture.output(fit <- korvel_fixture(f)), character())
  # The switch is back on for the next verbose run.
  expect_identical(capture.output(fit <- korvel_fixture(f, verbose = TRUE)), loud)
})

test_that("the progress hook reports every start, and the bar draws and goes", {
  f <- read_fixture("unmatched-joint")
  calls <- NULL
  .Call(korvelv1:::C_korvel_r_progress, function(v) calls <<- rbind(calls, unname(v)))
  on.exit(.Call(korvelv1:::C_korvel_r_progress, NULL), add = TRUE)
  fit <- korvel_fixture(f)
  .Call(korvelv1:::C_korvel_r_progress, NULL)
  # start (0-based), starts, evaluations so far, value, best: the first
  # evaluation of every start at least, at most one call per evaluation.
  expect_identical(unique(calls[, 1]), c(0, 1))
  expect_true(all(calls[, 2] == 2))
  expect_identical(calls[match(0:1, calls[, 1]), 3], c(1, 1))
  expect_lte(nrow(calls), fit$fit$evaluations)
  expect_true(all(calls[, 5] >= calls[, 4]))
  # With the hook off again nothing is called.
  calls <- NULL
  fit <- korvel_fixture(f)
  expect_null(calls)

  bar <- with_options(list(korvel.progress = TRUE, cli.progress_show_after = 0,
                           cli.dynamic = FALSE),
                      capture.output(invisible(korvel_fixture(f)), type = "message"))
  expect_match(paste(bar, collapse = "\n"), "start [12]/2 \\| [0-9]+ evaluations")
  lines <- capture.output(bar <- with_options(
    list(korvel.progress = TRUE, cli.progress_show_after = 0),
    capture.output(invisible(korvel_fixture(f, verbose = TRUE)), type = "message")
  ))
  expect_identical(bar, character())
  expect_true("Step 4: Save Files : " %in% lines)
})

test_that("a bootstrap's replicates and the maximum-likelihood fit reach the bar", {
  f <- read_fixture("unmatched-reference")
  calls <- list()
  .Call(korvelv1:::C_korvel_r_progress, function(v) calls[[length(calls) + 1L]] <<- unname(v))
  on.exit(.Call(korvelv1:::C_korvel_r_progress, NULL), add = TRUE)
  fit <- korvel_fixture(f, bootstrap = 3)
  .Call(korvelv1:::C_korvel_r_progress, NULL)
  # (done, replicates): the first and the last replicate at least; the
  # reference fit itself reports nothing.
  expect_identical(calls[[1]], c(1, 3))
  expect_identical(calls[[length(calls)]], c(3, 3))

  d <- small_draw()
  show <- function(code) {
    bar <- with_options(list(korvel.progress = TRUE, cli.progress_show_after = 0,
                             cli.dynamic = FALSE),
                        capture.output(invisible(code), type = "message"))
    paste(bar, collapse = "\n")
  }
  expect_match(show(korvel_fixture(f, bootstrap = 3)), "replicate [1-3]/3")
  expect_match(show(korvel(d$expr, d$groups, method = "ml", threads = 1)),
               "start [1-3]/3 \\| [0-9]+ passes")
})

test_that("a jump out of the progress function stops the run as an interrupt", {
  f <- read_fixture("unmatched-joint")
  .Call(korvelv1:::C_korvel_r_progress, function(v) invokeRestart("abort"))
  on.exit(.Call(korvelv1:::C_korvel_r_progress, NULL), add = TRUE)
  got <- tryCatch(korvel_fixture(f), interrupt = function(e) conditionMessage(e))
  expect_identical(got, "korvel() was interrupted")
  .Call(korvelv1:::C_korvel_r_progress, NULL)
  expect_fixture(korvel_fixture(f)$purity, f$expected$purity[f$groups == 1L], "next run")
})

test_that("a run writes no file and leaves the working directory alone", {
  f <- read_fixture("unmatched-joint")
  home <- normalizePath(tempfile("user-wd-"), mustWork = FALSE)
  dir.create(home)
  old <- setwd(home)
  on.exit(setwd(old), add = TRUE)
  # A seed file of the user's is neither read nor changed.
  writeLines("1 2 3", "seed.dat")
  before <- list.files(tempdir(), all.files = TRUE)
  fit <- korvel_fixture(f)
  expect_fixture(fit$purity, f$expected$purity[f$groups == 1L], "purity")
  expect_identical(readLines("seed.dat"), "1 2 3")
  expect_identical(list.files(home), "seed.dat")
  expect_identical(normalizePath(getwd()), home)
  expect_identical(list.files(tempdir(), all.files = TRUE), before)
})

test_that("threads = NULL follows the option, the environment and the check limit", {
  half <- max(1L, korvelv1:::available_cores() %/% 2L)
  cases <- list(
    list("half the cores", NULL, c(), half),
    list("option", list(korvel.threads = 3), c(), 3L),
    list("OMP_NUM_THREADS", NULL, c(OMP_NUM_THREADS = "5,2"), 5L),
    list("the option before the environment", list(korvel.threads = 3),
         c(OMP_NUM_THREADS = "5"), 3L),
    list("OMP_THREAD_LIMIT caps", list(korvel.threads = 6), c(OMP_THREAD_LIMIT = "4"), 4L),
    list("OMP_THREAD_LIMIT alone", NULL, c(OMP_THREAD_LIMIT = "4"), 4L),
    list("check limit", NULL, c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), 2L),
    list("check limit off", NULL, c(`_R_CHECK_LIMIT_CORES_` = "false"), half),
    list("check limit over the option", list(korvel.threads = 8),
         c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), 2L),
    list("unusable environment", NULL, c(OMP_NUM_THREADS = "many"), half),
    list("every core asked for", list(korvel.threads = 0), c(), 0L)
  )
  clean <- c(OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "")
  for (case in cases) {
    env <- clean
    env[names(case[[3]])] <- case[[3]]
    opts <- if (is.null(case[[2]])) list(korvel.threads = NULL) else case[[2]]
    got <- with_envvars(env, with_options(opts, korvelv1:::default_threads()))
    expect_identical(got, case[[4]], label = case[[1]])
  }
  f <- read_fixture("unmatched-reference")
  fit <- with_options(list(korvel.threads = 2), korvel_fixture(f))
  expect_identical(fit$settings$threads, 2L)
})

test_that("a run that the library refuses becomes an R error with its message", {
  f <- read_fixture("unmatched-joint")
  wd <- getwd()
  output <- capture.output(
    err <- tryCatch(
      korvelv1:::korvel_native(
        data = f$expr, codes = f$groups,
        matched = 0L, method_code = 0L, ref = double(2 * nrow(f$expr)), starts = 0L, human = 1L,
        words = f$seed, threads = 0L, verbose = TRUE
      ),
      error = function(e) e
    ),
    type = "message"
  )
  expect_s3_class(err, "korvel_run_error")
  expect_identical(conditionMessage(err), paste(
    "korvelv1: the joint fit needs at least one random start, got 0;",
    "the run was not started"))
  # The message is the error's, not also a line on R's error stream.
  expect_identical(output, character())
  expect_identical(getwd(), wd)
  # The library is ready for the next run, and reports errors as before.
  expect_fixture(korvel_fixture(f)$purity, f$expected$purity[f$groups == 1L], "next run")
})

test_that("an interrupt stops a long run and reaches R as an interrupt", {
  skip_on_cran()
  skip_on_os("windows")
  # A child R process runs a fit that would take minutes, with the progress
  # bar on, and sends itself SIGINT (what Ctrl-C sends) after one second.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(korvelv1)",
    "options(korvel.progress = TRUE, cli.progress_show_after = 0)",
    "set.seed(1)",
    "x <- matrix(rnorm(4000 * 60, 8, 1), 4000)",
    "g <- rep(0:1, each = 30)",
    "wd <- getwd()",
    "before <- list.files(tempdir())",
    "system(sprintf('(sleep 1; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    "t0 <- proc.time()[['elapsed']]",
    "r <- tryCatch(",
    "  withCallingHandlers({ korvel(x, g, method = 'joint', starts = 20, threads = 2);",
    "    'finished' },",
    "    interrupt = function(e) cat('handler wd restored:', identical(getwd(), wd), '\\n')),",
    "  interrupt = function(e) conditionMessage(e))",
    "cat('result:', r, '\\n')",
    "cat('wd restored:', identical(getwd(), wd), '\\n')",
    "cat('temp files left:', length(setdiff(list.files(tempdir()), before)), '\\n')",
    "cat('seconds:', proc.time()[['elapsed']] - t0, '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, timeout = 60))
  if (any(grepl("result: finished", out))) skip("the run ended before the interrupt came")
  expect_true("result: korvel() was interrupted " %in% out, label = paste(out, collapse = "\n"))
  expect_true("handler wd restored: TRUE " %in% out)
  expect_true("wd restored: TRUE " %in% out)
  expect_true("temp files left: 0 " %in% out)
  # A hang guard, not a speed test: the fit alone takes far longer than this.
  seconds <- as.numeric(sub("seconds: ", "", grep("^seconds: ", out, value = TRUE)))
  expect_lt(seconds, 30)
})

test_that("genes with a variance of 0 are reported by name", {
  f <- read_fixture("unmatched-reference")
  expr <- f$expr
  expr["g03", ] <- 6   # all equal: both variances 0
  run <- warnings_of(korvel(expr, f$groups, method = "reference", reference = f$reference,
                            seed = f$seed))
  expect_match(run$warnings, "1 gene has a normal or tumor variance of 0 .*: g03$", all = FALSE)
  fit <- run$value
  expect_identical(unname(fit$normal_var["g03"]), 0)
})
