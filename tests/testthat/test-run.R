# How a run meets R: the console, the working directory and the seed file,
# the library's own refusals, interrupts, and the methods of the result.

test_that("progress reaches R's console, and verbose = FALSE silences it", {
  f <- read_fixture("unmatched-reference")
  loud <- capture.output(fit <- korvel_fixture(f, verbose = TRUE))
  expect_identical(loud[1:3], c(" Under 64 bit computer machine",
                                " Our sample consist of 8 subjects with 12 genes",
                                " Sample is matched(1)/unmatched(0) without 0"))
  expect_true(all(c("Step 1:Initialization is over", "7 : 1 ",
                    " FD Read Succed : 4 Pure 4 Mixed", "Step 4: Save Files : ") %in% loud))
  expect_identical(capture.output(fit <- korvel_fixture(f, verbose = FALSE)), character())
  # The switch is back on for the next run.
  expect_identical(capture.output(fit <- korvel_fixture(f, verbose = TRUE)), loud)
})

test_that("the run uses a private seed file and restores the working directory", {
  f <- read_fixture("unmatched-reference")
  home <- normalizePath(tempfile("user-wd-"), mustWork = FALSE)
  dir.create(home)
  old <- setwd(home)
  on.exit(setwd(old), add = TRUE)
  writeLines("1 2 3", "seed.dat")
  in_seed_dir <- korvelv1:::in_seed_dir

  inside <- in_seed_dir(c("18446744073709551615", "0", "7"), function() {
    list(wd = normalizePath(getwd()), seed = readLines("seed.dat"),
         mode = file.info(getwd())$mode)
  })
  expect_false(identical(inside$wd, home))
  expect_identical(inside$seed, "18446744073709551615 0 7")
  expect_identical(format(inside$mode), "700")
  expect_false(dir.exists(inside$wd))
  expect_identical(normalizePath(getwd()), home)

  there <- NULL
  expect_error(in_seed_dir(c("1", "2", "3"), function() {
    there <<- getwd()
    stop("failure inside the run")
  }), "failure inside the run")
  expect_identical(normalizePath(getwd()), home)
  expect_false(dir.exists(there))

  # A whole run leaves the user's seed file and working directory alone.
  fit <- korvel_fixture(f)
  expect_identical(readLines("seed.dat"), "1 2 3")
  expect_identical(list.files(home), "seed.dat")
  expect_identical(normalizePath(getwd()), home)
})

test_that("a run that the library refuses becomes an R error with its message", {
  f <- read_fixture("unmatched-joint")
  wd <- getwd()
  output <- capture.output(
    err <- tryCatch(
      korvelv1:::korvel_native(
        data = f$expr, codes = f$groups, n_samples = ncol(f$expr), n_genes = nrow(f$expr),
        matched = 0L, opt = 0L, ref = double(2 * nrow(f$expr)), starts = 0L, human = 1L,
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
  expect_same_bits(korvel_fixture(f)$purity, f$expected$purity[f$groups == 1L], "next run")
})

test_that("an interrupt stops a long run and reaches R as an interrupt", {
  skip_on_cran()
  skip_on_os("windows")
  # A child R process runs a fit that would take minutes and sends itself
  # SIGINT (what Ctrl-C sends) after one second.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(korvelv1)",
    "set.seed(1)",
    "x <- matrix(rnorm(4000 * 60, 8, 1), 4000)",
    "g <- rep(0:1, each = 30)",
    "wd <- getwd()",
    "before <- list.files(tempdir())",
    "system(sprintf('(sleep 1; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    "t0 <- proc.time()[['elapsed']]",
    "r <- tryCatch(",
    "  withCallingHandlers({ korvel(x, g, starts = 20, verbose = FALSE); 'finished' },",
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

test_that("print, summary and plot show the fit", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  shown <- capture.output(print(fit))
  expect_identical(shown[1:2], c("korvel fit: 12 genes; 4 normal and 4 tumor samples",
                                 "  unmatched design, joint fit (2 starts, fixed integration)"))
  expect_true(any(grepl("T1", shown)))
  s <- summary(fit)
  expect_s3_class(s, "summary.korvel")
  expect_identical(rownames(s$estimates),
                   c("normal_mean", "normal_var", "tumor_mean", "tumor_var"))
  expect_equal(unname(s$purity[["Max."]]), max(fit$purity))
  expect_output(print(s), "Per-gene estimates \\(log2 scale\\)")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  expect_silent(plot(fit, which = "expression", samples = "T2"))
  expect_error(plot(fit, which = "expression", samples = "N1"), "no tumor sample named 'N1'")
  expect_error(plot(fit, which = "expression", samples = 9), "samples must name or number")
})

test_that("genes with a variance of 0 are reported by name", {
  f <- read_fixture("unmatched-reference")
  expr <- f$expr
  expr["g03", ] <- 6   # all equal: both variances 0
  expect_warning(
    fit <- korvel(expr, f$groups, method = "reference", reference = f$reference,
                  seed = f$seed, verbose = FALSE),
    "1 gene has a normal or tumor variance of 0 .*: g03$"
  )
  expect_identical(unname(fit$normal_var["g03"]), 0)
  # A clean run says nothing.
  expect_silent(korvel(f$expr, f$groups, method = "reference", reference = f$reference,
                       seed = f$seed, verbose = FALSE))
})
