# Intervals of the purities: confint() of both kinds (the maximum-likelihood
# fit's information interval, the bootstrap's percentile interval), the
# bootstrap replicates (reproducible, the library's own, refits with the
# fit's settings), and the errors where a kind does not exist.

test_that("confint gives one named row per tumor sample, inside (0, 1)", {
  d <- small_draw()
  ml <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 4, threads = 2))
  f <- read_fixture("unmatched-reference")
  reference <- korvel_fixture(f, bootstrap = 4)
  fits <- list(
    list("ml, information", ml, "information"),
    list("ml, bootstrap", ml, "bootstrap"),
    list("reference, bootstrap (its default)", reference, NULL)
  )
  for (case in fits) {
    fit <- case[[2]]
    # Four replicates are too few for these levels: that warning is tested below.
    ci_of <- function(...) {
      suppressWarnings(do.call(confint, c(list(fit, ...), list(method = case[[3]]))))
    }
    ci <- ci_of()
    expect_identical(dimnames(ci), list(names(fit$purity), c("2.5 %", "97.5 %")),
                     label = case[[1]])
    expect_true(all(ci > 0 & ci < 1 & ci[, 1] <= ci[, 2]), label = case[[1]])
    narrow <- ci_of(level = 0.5)
    expect_identical(colnames(narrow), c("25 %", "75 %"))
    expect_true(all(narrow[, 1] >= ci[, 1] & narrow[, 2] <= ci[, 2]), label = case[[1]])
    expect_identical(ci_of("T3"), ci["T3", , drop = FALSE])
    expect_identical(ci_of(c(4, 1)), ci[c(4, 1), ])
  }
  # The information interval (the library's korvel_information_interval,
  # whose formula its C++ test pins; test-front-ends.R shows the tool's
  # bounds the same to the bit): it holds the estimate, symmetric about it on
  # the logit scale (where a bound near 1 keeps the digits to tell), for both
  # of the exact likelihood's fits; the bootstrap interval: R's quantile() of
  # type 7.
  eb <- suppressWarnings(korvel(d$expr, d$groups, method = "eb", threads = 2))
  for (fit in list(ml, eb)) {
    ci <- confint(fit)
    expect_true(all(ci[, 1] < fit$purity & fit$purity < ci[, 2]))
    away <- ci[, 2] < 0.99
    expect_equal(unname(qlogis(ci[away, 1]) + qlogis(ci[away, 2])),
                 unname(2 * qlogis(fit$purity[away])), tolerance = 1e-10)
  }
  expect_identical(confint(ml), confint(ml, method = "information"))
  for (fit in list(ml, reference)) {
    expect_equal(unname(suppressWarnings(confint(fit, method = "bootstrap"))),
                 unname(t(apply(fit$bootstrap, 2, quantile, c(0.025, 0.975), type = 7))),
                 tolerance = 1e-14)
  }
})

test_that("the bootstrap is reproducible, the library's, and refits with the fit's settings", {
  d <- small_draw()
  # Every gene sets the purities, so that the library's call below takes them all.
  one <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 3, threads = 1,
                                 select = FALSE))
  two <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 3, threads = 2,
                                 select = FALSE))
  expect_same_bits(two$bootstrap, as.vector(one$bootstrap), "ml replicates, 2 threads")
  expect_identical(dimnames(one$bootstrap), list(NULL, names(one$purity)))
  other <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 3, threads = 1,
                                   seed = c(1, 2, 3), select = FALSE))
  expect_false(any(other$bootstrap == one$bootstrap))
  # The replicates are the library's (korvel_bootstrap_ml with the default
  # settings), replicate b of sample s at b * samples + s.
  raw <- .Call(korvelv1:::C_korvel_r_bootstrap_exact, d$expr, as.integer(d$groups), FALSE,
               korvelv1:::ml_defaults(), one$settings$seed, 3L, FALSE)
  expect_identical(raw$status, 0L)
  in_order <- matrix(raw$purity, nrow = 3, byrow = TRUE)
  expect_same_bits(one$bootstrap, as.vector(in_order[, d$groups == 1L]), "the library's")
  expect_true(all(is.nan(in_order[, d$groups == 0L])))

  # Genes that are all alike resample into the same data, so every replicate
  # is the fit itself: the replicates use the fit's method, design, starts,
  # settings and seed.
  same <- d$expr[rep(1, 20), ]
  rownames(same) <- sprintf("g%02d", 1:20)
  f <- read_fixture("unmatched-joint")
  alike <- f$expr[rep(2, 12), ]
  rownames(alike) <- rownames(f$expr)
  fits <- list(
    ml = suppressWarnings(korvel(same, d$groups, method = "ml", bootstrap = 2, starts = 2,
                                 control = list(max_newton = 5, tumor_var_floor = 0.02))),
    joint = suppressWarnings(korvel_fixture(f, expr = alike, bootstrap = 2, threads = 2))
  )
  for (name in names(fits)) {
    fit <- fits[[name]]
    for (b in 1:2) expect_same_bits(fit$bootstrap[b, ], as.vector(fit$purity), name)
  }
})

test_that("a kind of interval that a fit does not have is refused; weak ones are warned about", {
  f <- read_fixture("unmatched-reference")
  reference <- korvel_fixture(f)
  d <- small_draw()
  ml <- korvel(d$expr, d$groups, method = "ml", threads = 1)
  cases <- list(
    list("information of the reference fit", reference, list(method = "information"),
         "the reference fit has no information-based interval.*bootstrap = B"),
    list("bootstrap without replicates", ml, list(method = "bootstrap"),
         "the fit has no bootstrap replicates; fit with korvel\\(\\.\\.\\., bootstrap = B\\)"),
    list("level 1", ml, list(level = 1), "level must be one number inside \\(0, 1\\)"),
    list("level in percent", ml, list(level = 95), "level must be one number"),
    list("unknown sample", ml, list(parm = "N1"), "'N1' is not a tumor sample"),
    list("sample number too large", ml, list(parm = 5),
         "parm must name or number tumor samples \\(1 to 4\\)")
  )
  for (case in cases) {
    err <- tryCatch(do.call(confint, c(list(case[[2]]), case[[3]])), error = function(e) e)
    expect_s3_class(err, "korvel_error")
    expect_match(conditionMessage(err), case[[4]], label = case[[1]])
  }
  expect_error(confint(ml, method = "profile"), "should be one of")
  # A fit without any interval: the NA bounds of as.data.frame(), and a warning.
  expect_warning(none <- confint(reference, parm = 2:3, level = 0.9),
                 "has no information-based interval and the fit has no bootstrap replicates")
  expect_identical(none, matrix(NA_real_, 2L, 2L, dimnames = list(names(reference$purity)[2:3],
                                                                  c("5 %", "95 %"))))
  expect_identical(unname(none), unname(as.matrix(as.data.frame(reference)[2:3, c("lower",
                                                                                    "upper")])))

  # Bootstrap intervals from too few replicates for their level (the
  # library's rule: (B - 1)(1 - level) / 2 < 1, so 41 replicates are enough
  # at 95% and 40 are not), and a purity outside its own interval (sample a:
  # every replicate above it).
  fit <- structure(list(
    purity = c(a = 0.5, b = 0.5), settings = list(method = "joint"),
    bootstrap = cbind(a = rep(c(0.6, 0.7), length.out = 41), b = seq(0.4, 0.6, length.out = 41))
  ), class = "korvel")
  expect_warning(confint(fit), "^confint\\(\\): the purity of a lies outside its bootstrap")
  expect_silent(confint(fit, "b"))
  expect_warning(confint(fit, level = 0.99),
                 paste("41 bootstrap replicates leave fewer than one beyond each bound of a",
                       "99% .*; 1000 replicates or more \\(bootstrap = 1000\\)"))
  fit$bootstrap <- fit$bootstrap[-1, ]
  expect_warning(confint(fit, "b"),
                 paste("40 bootstrap replicates leave fewer than one beyond each bound of a",
                       "95% .*; 1000 replicates or more \\(bootstrap = 1000\\)"))
})
