# korvel_cohorts(): many cohorts through BiocParallel, results by name, a
# failure kept apart, and the same bits whatever the back end.

cohort_set <- function() {
  a <- read_fixture("unmatched-joint")
  b <- model_data(12, 4, c(0.3, 0.5, 0.6, 0.8), 5)
  list(A = list(expr = a$expr, groups = a$groups), B = b[c("expr", "groups")])
}

test_that("every back end gives the bits of korvel() itself", {
  skip_if_not_installed("BiocParallel")
  BP <- asNamespace("BiocParallel")
  cohorts <- cohort_set()
  alone <- lapply(cohorts, function(c) {
    suppressWarnings(korvel(c$expr, c$groups, starts = 2, bootstrap = 2))
  })
  params <- list(serial = BP$SerialParam())
  if (.Platform$OS.type == "unix") params$multicore <- BP$MulticoreParam(2)
  params$snow <- BP$SnowParam(2)
  # batchtools' interactive cluster runs the jobs of its registry in this
  # process: the BatchtoolsParam path without a scheduler's latency (the
  # cluster tests run it on Slurm). The registry goes at once, not after
  # BiocParallel's 5 seconds.
  if (requireNamespace("batchtools", quietly = TRUE)) {
    params$batchtools <- BP$BatchtoolsParam(1, cluster = "interactive")
  }
  old <- options(BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
  on.exit(options(old))
  for (name in names(params)) {
    fits <- suppressWarnings(korvel_cohorts(cohorts, starts = 2, bootstrap = 2,
                                            BPPARAM = params[[name]]))
    expect_identical(names(fits), c("A", "B"), label = name)
    for (k in names(fits)) {
      expect_s3_class(fits[[k]], "korvel")
      for (part in c("purity", "tumor", "tumor_mean", "tumor_var", "bootstrap")) {
        expect_same_bits(fits[[k]][[part]], as.vector(alone[[k]][[part]]),
                         paste(name, k, part))
      }
    }
  }
})

test_that("failed cohorts come back as bptry() gives them, and all failing is an error", {
  skip_if_not_installed("BiocParallel")
  good <- cohort_set()
  normals_only <- list(expr = good$A$expr, groups = rep(0, 8))
  linear <- list(expr = 2^good$B$expr * 40, groups = good$B$groups)
  # Each failed cohort's error is korvel()'s own.
  own <- function(cohort) {
    tryCatch(korvel(cohort$expr, cohort$groups, starts = 2), error = function(e) e)
  }
  cases <- list(
    list(name = "one of three", cohorts = c(good, list(bad = normals_only)), failed = "bad",
         message = "^korvel_cohorts\\(\\): 1 of 3 cohorts failed, the others are kept: 'bad': "),
    list(name = "two of three", cohorts = list(A = good$A, none = normals_only, lin = linear),
         failed = c("none", "lin"),
         message = "^korvel_cohorts\\(\\): 2 of 3 cohorts failed, .*'none': .*; 'lin': "),
    list(name = "every one", cohorts = list(none = normals_only, lin = linear),
         failed = c("none", "lin"),
         message = "^korvel_cohorts\\(\\): every cohort failed \\(2 of 2\\): 'none': .*; 'lin': ")
  )
  for (case in cases) {
    run <- function() korvel_cohorts(case$cohorts, starts = 2,
                                     BPPARAM = BiocParallel::SerialParam())
    if (length(case$failed) == length(case$cohorts)) {
      err <- tryCatch(suppressWarnings(run()), error = function(e) e)
      expect_s3_class(err, "korvel_error")
      expect_match(conditionMessage(err), case$message, label = case$name)
      fits <- err$failures
    } else {
      out <- warnings_of(run())
      expect_length(grep(case$message, out$warnings), 1L)
      fits <- out$value
      expect_identical(names(fits), names(case$cohorts), label = case$name)
      ok <- setdiff(names(case$cohorts), case$failed)
      for (k in ok) expect_s3_class(fits[[k]], "korvel")
      expect_identical(BiocParallel::bpok(fits), !(names(fits) %in% case$failed),
                       ignore_attr = TRUE, label = case$name)
    }
    for (k in case$failed) {
      expect_s3_class(fits[[k]], c("korvel_cohort_error", "korvel_error", "remote_error",
                                   "bperror", "error", "condition"), exact = TRUE)
      expect_identical(fits[[k]]$cohort, k)
      expect_identical(conditionMessage(fits[[k]]), conditionMessage(own(case$cohorts[[k]])),
                       label = paste(case$name, k))
      expect_error(purity(fits[[k]]), paste0("^purity\\(\\): cohort '", k, "' failed, so it ",
                                             "has no purities: "),
                   class = "korvel_error")
    }
  }
})

test_that("each cohort's warnings come back under its name, and its call names the arguments", {
  skip_if_not_installed("BiocParallel")
  run <- warnings_of(korvel_cohorts(cohort_set(), method = "joint", starts = 2,
                                    BPPARAM = BiocParallel::SerialParam()))
  expect_true(any(grepl("^korvel_cohorts\\(\\): cohort 'A': korvel\\(\\): starts disagree",
                        run$warnings)))
  expect_identical(run$value$A$call, quote(korvel(expr = expr, groups = groups, method = method,
                                                  starts = starts, threads = threads)))
})

test_that("experiments take their groups from colData", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("SummarizedExperiment")
  f <- read_fixture("unmatched-reference")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(exprs = f$expr),
    colData = data.frame(type = ifelse(f$groups == 1L, "T", "N"), row.names = colnames(f$expr))
  )
  fits <- suppressWarnings(korvel_cohorts(
    list(one = se, two = se), groups = "type", normal = "N", method = "reference",
    reference = f$reference, BPPARAM = BiocParallel::SerialParam()
  ))
  expect_identical(fits$one$purity, fits$two$purity)
  expect_fixture(fits$one$purity, f$expected$purity[f$groups == 1L], "experiment")
})

test_that("the threads of every worker follow the back end", {
  skip_if_not_installed("BiocParallel")
  BP <- asNamespace("BiocParallel")
  batchtools <- requireNamespace("batchtools", quietly = TRUE)
  slurm <- batchtools && nzchar(Sys.which("squeue"))
  template <- system.file("batchtools", "slurm.tmpl", package = "korvelv1")
  on_slurm <- function(...) {
    suppressMessages(BP$BatchtoolsParam(2, cluster = "slurm", template = template, ...))
  }
  # Each row: the param, threads = , the cohorts, and the threads every
  # worker gets with korvel.threads = 6 (so that korvel() alone takes 6), or
  # the error; for a scheduler also the job's ncpus.
  cases <- list(
    list("serial", quote(BP$SerialParam()), NULL, 2, 6L),
    list("snow, a worker per cohort", quote(BP$SnowParam(3)), NULL, 3, 2L),
    list("snow, more workers than cohorts", quote(BP$SnowParam(4)), NULL, 2, 3L),
    list("snow, more workers than cores", quote(BP$SnowParam(8)), NULL, 8, 1L),
    list("threads given", quote(BP$SnowParam(4)), 5, 4, 5L),
    list("batchtools here", quote(BP$BatchtoolsParam(2, cluster = "multicore")), NULL, 2, 3L,
         need = batchtools),
    list("batchtools here, ncpus", quote(BP$BatchtoolsParam(
      2, cluster = "multicore", resources = list(ncpus = 4))), NULL, 2, 4L, need = batchtools),
    list("slurm, nothing said", quote(on_slurm()), NULL, 2, 1L, ncpus = 1L, need = slurm),
    list("slurm, ncpus", quote(on_slurm(resources = list(ncpus = 4, memory = 500))), NULL, 2,
         4L, ncpus = 4L, need = slurm),
    list("slurm, threads", quote(on_slurm()), 3, 2, 3L, ncpus = 3L, need = slurm),
    list("slurm, both agree", quote(on_slurm(resources = list(ncpus = 3))), 3, 2, 3L,
         ncpus = 3L, need = slurm),
    list("slurm, both differ", quote(on_slurm(resources = list(ncpus = 2))), 3, 2,
         "threads = 3 and the BatchtoolsParam's resources\\$ncpus = 2 differ", need = slurm),
    list("slurm, every core", quote(on_slurm()), 0, 2, "threads = 0 \\(every core\\) cannot",
         need = slurm),
    list("slurm, ncpus of 0", quote(on_slurm(resources = list(ncpus = 0))), NULL, 2,
         "resources\\$ncpus must be one whole number from 1", need = slurm)
  )
  unlimited <- c(`_R_CHECK_LIMIT_CORES_` = "", OMP_THREAD_LIMIT = "")
  for (case in cases) {
    if (isFALSE(case$need)) next
    param <- eval(case[[2]])
    plan <- tryCatch(
      with_envvars(unlimited, with_options(list(korvel.threads = 6), {
        korvelv1:::cohort_plan(param, case[[3]], case[[4]])
      })),
      error = function(e) e
    )
    if (is.character(case[[5]])) {
      expect_s3_class(plan, "korvel_error")
      expect_match(conditionMessage(plan), case[[5]], label = case[[1]])
      next
    }
    expect_identical(plan$threads, case[[5]], label = case[[1]])
    if (methods::is(param, "BatchtoolsParam")) {
      expect_false(plan$fields$stop.on.error, label = case[[1]])
    }
    if (!is.null(case$ncpus)) {
      expect_identical(plan$fields$resources$ncpus, case$ncpus, label = case[[1]])
      # The other resources stay as given.
      extra <- setdiff(names(param$resources), "ncpus")
      if (length(extra)) {
        expect_identical(plan$fields$resources[extra], param$resources[extra], label = case[[1]])
      }
    }
  }
})

test_that("malformed cohorts are refused before any worker starts", {
  skip_if_not_installed("BiocParallel")
  good <- cohort_set()
  cases <- list(
    list("not a list", list(cohorts = good$A$expr), "must be a named list"),
    list("no names", list(cohorts = unname(good)), "every cohort needs a name"),
    list("a name twice", list(cohorts = c(good, good["A"])), "'A' stands twice"),
    list("expr for all", list(cohorts = good, expr = good$A$expr), "expr = cannot be given"),
    list("an odd entry", list(cohorts = list(A = c(good$A, list(design = "matched")))),
         "cohort 'A' may hold only expr, groups and reference, not design"),
    list("no expr", list(cohorts = list(A = good$A["groups"])), "cohort 'A' has no expr"),
    list("no groups", list(cohorts = list(A = good$A["expr"])), "cohort 'A' has no groups"),
    list("a matrix", list(cohorts = list(A = good$A$expr)), "cohort 'A' is a matrix"),
    list("threads of -1", list(cohorts = good, threads = -1), "threads must be one whole"),
    list("not a param", list(cohorts = good, BPPARAM = 2),
         "BPPARAM must be a BiocParallel param, .* not a numeric")
  )
  for (case in cases) {
    args <- utils::modifyList(list(BPPARAM = BiocParallel::SerialParam()), case[[2]])
    err <- tryCatch(do.call(korvel_cohorts, args), error = function(e) e)
    expect_s3_class(err, "korvel_error")
    expect_match(conditionMessage(err), case[[3]], label = case[[1]])
  }
})
