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

test_that("a failing cohort is reported by name and the others are kept", {
  skip_if_not_installed("BiocParallel")
  cohorts <- cohort_set()
  cohorts$bad <- list(expr = cohorts$A$expr, groups = rep(0, 8))
  run <- warnings_of(korvel_cohorts(cohorts, starts = 2,
                                    BPPARAM = BiocParallel::SerialParam()))
  fits <- run$value
  expect_s3_class(fits$A, "korvel")
  expect_s3_class(fits$B, "korvel")
  expect_s3_class(fits$bad, "korvel_error")
  expect_true(any(grepl(paste0("^korvel_cohorts\\(\\): 1 of 3 cohorts failed, the others are ",
                               "kept: 'bad': korvel\\(\\) needs at least two normal"),
                        run$warnings)))
  # Each cohort's own warnings come back under its name.
  expect_true(any(grepl("^korvel_cohorts\\(\\): cohort 'A': korvel\\(\\): starts disagree",
                        run$warnings)))
  # The call names the arguments, it does not hold the data.
  expect_identical(fits$A$call, quote(korvel(expr = expr, groups = groups, starts = starts,
                                             threads = threads)))
})

test_that("experiments take their groups from colData, and threads are split", {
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
  # Workers x threads stays within the cores korvel() would use alone.
  unlimited <- c(`_R_CHECK_LIMIT_CORES_` = "", OMP_THREAD_LIMIT = "")
  cores <- with_envvars(unlimited, with_options(list(korvel.threads = 6), list(
    serial = korvelv1:::cohort_threads(BiocParallel::SerialParam(), 1L),
    four = korvelv1:::cohort_threads(BiocParallel::SnowParam(4), 4L),
    many = korvelv1:::cohort_threads(BiocParallel::SnowParam(8), 8L)
  )))
  expect_identical(cores, list(serial = 6L, four = 1L, many = 1L))
  expect_identical(with_envvars(unlimited, with_options(
    list(korvel.threads = 8), korvelv1:::cohort_threads(BiocParallel::SnowParam(2), 2L)
  )), 4L)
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
    list("a matrix", list(cohorts = list(A = good$A$expr)), "cohort 'A' is a matrix")
  )
  for (case in cases) {
    err <- tryCatch(do.call(korvel_cohorts, c(case[[2]], BPPARAM = BiocParallel::SerialParam())),
                    error = function(e) e)
    expect_s3_class(err, "korvel_error")
    expect_match(conditionMessage(err), case[[3]], label = case[[1]])
  }
})
