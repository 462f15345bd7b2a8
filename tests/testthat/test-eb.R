# method = "eb", the default of both designs: the empirical-Bayes fit
# of the exact likelihood (its recovery of known purities, report and
# intervals are test-ml.R's table, beside the exact fit's); its bootstrap,
# progress and log-likelihood; the default method of each design.

test_that("the default method is the library's for each design, in korvel() and its cohorts", {
  d <- small_draw()
  m <- model_data(40, 4, c(0.3, 0.5, 0.7, 0.9), 4, matched = TRUE)
  expect_identical(korvelv1:::default_method(FALSE), "eb")
  expect_identical(korvelv1:::default_method(TRUE), "eb")
  unmatched <- suppressWarnings(korvel(d$expr, d$groups, threads = 1))
  matched <- suppressWarnings(korvel(m$expr, m$groups, design = "matched", threads = 1))
  expect_identical(unmatched$settings$method, korvelv1:::default_method(FALSE))
  expect_identical(matched$settings$method, korvelv1:::default_method(TRUE))
  expect_identical(unmatched$purity,
                   suppressWarnings(korvel(d$expr, d$groups, method = "eb", threads = 1))$purity)
  skip_if_not_installed("BiocParallel")
  fits <- suppressWarnings(korvel_cohorts(list(a = d[c("expr", "groups")]), threads = 1,
                                          BPPARAM = BiocParallel::SerialParam()))
  expect_identical(fits$a$settings$method, "eb")
  expect_identical(fits$a$purity, unmatched$purity)
})

test_that("the empirical-Bayes bootstrap is the library's, reproducible and its own", {
  d <- small_draw()
  # Every gene sets the purities, so that the library's call below takes them all.
  one <- suppressWarnings(korvel(d$expr, d$groups, method = "eb", bootstrap = 3, threads = 1,
                                 select = FALSE))
  two <- suppressWarnings(korvel(d$expr, d$groups, method = "eb", bootstrap = 3, threads = 2,
                                 select = FALSE))
  expect_same_bits(two$bootstrap, as.vector(one$bootstrap), "eb replicates, 2 threads")
  raw <- function(eb) {
    .Call(korvelv1:::C_korvel_r_bootstrap_exact, d$expr, as.integer(d$groups), FALSE,
          korvelv1:::ml_defaults(), one$settings$seed, 3L, eb)
  }
  eb <- raw(TRUE)
  expect_identical(eb$status, 0L)
  replicates <- matrix(eb$purity, nrow = 3, byrow = TRUE)[, d$groups == 1L]
  expect_same_bits(one$bootstrap, as.vector(replicates), "korvel_bootstrap_eb's")
  # The same genes as the exact fit's bootstrap, but refitted by this method.
  expect_false(identical(raw(FALSE)$purity, eb$purity))
  expect_identical(dim(suppressWarnings(confint(one, method = "bootstrap"))), c(4L, 2L))
})

test_that("the progress bar names the empirical-Bayes step", {
  d <- small_draw()
  bar <- with_options(list(korvel.progress = TRUE, cli.progress_show_after = 0,
                           cli.dynamic = FALSE),
                      capture.output(invisible(suppressWarnings(
                        korvel(d$expr, d$groups, method = "eb", threads = 1))), type = "message"))
  expect_match(paste(bar, collapse = "\n"), "empirical-Bayes step \\| [0-9]+ evaluations")
})

test_that("logLik is the exact log-likelihood at every method's purities", {
  d <- model_data(60, 4, c(0.3, 0.45, 0.6, 0.75, 0.9), 12)
  # With every gene setting the purities the exact fit maximises it; with the
  # genes chosen (the default) it is still that of every gene, the others'
  # parameters fitted at the purities.
  fits <- list(
    eb = korvel(d$expr, d$groups, method = "eb", threads = 2, select = FALSE),
    ml = korvel(d$expr, d$groups, method = "ml", threads = 2, select = FALSE),
    chosen = korvel(d$expr, d$groups, method = "ml", threads = 2),
    joint = suppressWarnings(korvel(d$expr, d$groups, method = "joint", threads = 2)),
    reference = suppressWarnings(korvel(d$expr, d$groups, method = "reference",
                                        reference = d$reference, threads = 2))
  )
  expect_lt(sum(fits$chosen$purity_genes), 60)
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 0)
  # The exact fit maximises it: no other method's purities reach more.
  expect_true(all(ll[["ml"]] >= ll[-2] - 1e-6))
  for (name in names(fits)) {
    l <- logLik(fits[[name]])
    # Only the exact fit's value is a maximum; the other methods do not enter AIC.
    expect_identical(attr(l, "df"), if (name == "ml") 5L + 2L * 60L else NA_integer_,
                     label = name)
    expect_identical(attr(l, "nobs"), 5L * 60L, label = name)
    # Every method's value is the profile at its purities: where the genes
    # were chosen, that of the genes that set them plus that of the others
    # (each set's normal variances moderated among themselves).
    p <- double(ncol(d$expr))
    p[d$groups == 1L] <- fits[[name]]$purity
    profile <- function(genes) {
      korvelv1:::profile_loglik_native(d$expr[genes, , drop = FALSE], d$groups, 0L, p,
                                       korvelv1:::ml_control(list(), 3L, FALSE), 2L)
    }
    use <- fits[[name]]$purity_genes
    again <- if (all(use)) profile(use) else profile(use) + profile(!use)
    expect_equal(as.numeric(l), again, tolerance = 1e-6, label = name)
  }
  # The joint fit's own objective keeps its name in the fit report.
  expect_identical(fits$joint$fit$normalised_loglik,
                   fits$joint$fit$starts$normalised_loglik[fits$joint$fit$chosen])
  aic <- AIC(fits$eb, fits$ml, fits$joint)
  expect_identical(rownames(aic), c("fits$eb", "fits$ml", "fits$joint"))
  expect_identical(is.na(aic$AIC), c(TRUE, FALSE, TRUE))
})
