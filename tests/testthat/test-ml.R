# method = "ml": the exact maximum-likelihood fit, in both designs, on data
# drawn from its model with known purities (with method = "eb", which starts
# from it); what it accepts that the other methods refuse; its settings
# (control), its fit report and log-likelihood.

test_that("the exact likelihood's fits recover known purities in both designs", {
  # 8 tumors on 100 genes: the purities' noise floor at this size is about
  # 0.03 (RMSE); a fault in the layout, the design or the settings gives
  # errors of 0.2 and more, so the tolerance is 0.08. Each method's report
  # besides: eb's fit had no problem and converged, its departures per
  # tumor sample, and its intervals hold most of the truth; ml's posterior means are the deconvolution, closer to the true
  # tumor expression than the observed mixtures are.
  purity <- c(0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
  for (method in c("ml", "eb")) {
    for (design in c("unmatched", "matched")) {
      label <- paste(method, design)
      d <- model_data(100, 6, purity, 11, matched = design == "matched")
      fit <- korvel(d$expr, d$groups, design = design, method = method, threads = 2)
      expect_lt(sqrt(mean((fit$purity - d$purity)^2)), 0.08, label = label)
      expect_identical(names(fit$purity), names(d$purity))
      for (part in c("tumor", "tumor_sd")) {
        expect_identical(dimnames(fit[[part]]), dimnames(d$tumor), label = paste(label, part))
      }
      expect_true(all(fit$tumor_sd > 0))
      expect_identical(is.finite(fit$fit$matched_ratio), design == "matched")
      expect_identical(fit$settings[c("design", "method", "starts")],
                       list(design = design, method = method, starts = 3L))
      if (method == "ml") {
        expect_identical(unname(fit$at_bound), rep("none", 8L))
        observed <- d$expr[, d$groups == 1L]
        expect_lt(mean(abs(fit$tumor - d$tumor)), 0.6 * mean(abs(observed - d$tumor)),
                  label = label)
        expect_true(fit$fit$converged, label = label)
      } else {
        eb <- fit$fit$eb
        expect_identical(eb$problem, "none", label = label)
        expect_true(eb$converged, label = label)
        expect_gte(eb$variance_factor, 1)
        expect_identical(rownames(eb$departures), names(d$purity))
        expect_identical(names(eb$laplace_se), names(d$purity))
        expect_identical(is.na(eb$departures_sd[["normal_offset"]]), design == "matched")
        ci <- confint(fit)
        expect_gte(mean(ci[, 1] <= d$purity & d$purity <= ci[, 2]), 0.75, label = label)
        shown <- capture.output(print(fit))
        expect_match(shown[2], paste0(design, " design, empirical-Bayes fit"))
        expect_match(shown[3], "^  log-likelihood .* at the empirical-Bayes purities; integrated ")
        expect_true(any(grepl("^  sample departures \\(sd\\): tumor offset", shown)))
      }
    }
  }
})

test_that("the fit report, logLik and the starts follow the settings", {
  d <- small_draw()
  fit <- korvel(d$expr, d$groups, method = "ml", threads = 1, select = FALSE)
  starts <- fit$fit$starts
  expect_identical(names(starts), c("start", "purity", "loglik", "iterations", "evaluations",
                                    "gradient", "converged", "stopped", "chosen"))
  # Why each start stopped: the chosen one ran to convergence, and a start
  # says "converged" exactly when it converged.
  expect_identical(starts$stopped == "converged", starts$converged)
  expect_true(all(starts$stopped %in% c("converged", "step_limit", "no_gain", "screened")))
  expect_identical(fit$fit$stopped, "converged")
  expect_identical(starts$purity, c(0.3, 0.5, 0.7))
  expect_identical(which(starts$chosen), fit$fit$chosen)
  expect_identical(max(starts$loglik), starts$loglik[fit$fit$chosen])
  ll <- logLik(fit)
  expect_identical(as.numeric(ll), fit$fit$loglik)
  # Four purities and a mean and a variance per gene; the tumor cells.
  expect_identical(attr(ll, "df"), 4L + 2L * 30L)
  expect_identical(attr(ll, "nobs"), 4L * 30L)
  expect_equal(BIC(fit), -2 * fit$fit$loglik + log(120) * 64)
  expect_identical(names(fit$fit$prior), c("df", "var"))
  expect_identical(names(fit$fit$purity_se), names(fit$purity))

  # starts alone spreads the starts over the library's range; start_purity
  # sets them; both agree or are refused (see test-input-checks.R).
  cases <- list(
    list(list(starts = 1), 0.5),
    list(list(starts = 5), c(0.3, 0.4, 0.5, 0.6, 0.7)),
    list(list(control = list(start_purity = c(0.2, 0.8))), c(0.2, 0.8)),
    list(list(starts = 2, control = list(start_purity = c(0.2, 0.8))), c(0.2, 0.8)),
    list(list(control = list(purity_upper = 0.6)), c(0.3, 0.5, 0.6))
  )
  for (case in cases) {
    f <- suppressWarnings(do.call(korvel, c(list(d$expr, d$groups, method = "ml", threads = 1),
                                            case[[1]])))
    expect_equal(f$fit$starts$purity, case[[2]], label = deparse(case[[1]]))
    expect_identical(f$settings$starts, length(case[[2]]))
  }
  # A start from the chosen start's purity reaches the same optimum.
  again <- korvel(d$expr, d$groups, method = "ml", threads = 1, select = FALSE,
                  control = list(start_purity = starts$purity[fit$fit$chosen]))
  expect_equal(again$purity, fit$purity, tolerance = 1e-6)
  expect_identical(korvel(d$expr, d$groups, method = "ml", threads = 1,
                          control = list(moderate = FALSE))$fit$prior[["df"]], 0)
  # Without screening steps every start runs to convergence.
  every <- korvel(d$expr, d$groups, method = "ml", threads = 1,
                  control = list(screen_steps = 0))
  expect_identical(every$fit$starts$converged, rep(TRUE, 3))
})

test_that("the maximum-likelihood fit takes log2 values that the other methods refuse", {
  # Its model is unchanged when every log2 value moves by a constant (a
  # common factor of the linear values), so data shifted below 0 give the
  # same purities and shifted means.
  d <- small_draw()
  fit <- korvel(d$expr, d$groups, method = "ml", threads = 1)
  shifted <- korvel(d$expr - 9, d$groups, method = "ml", threads = 1)
  expect_true(min(d$expr - 9) < 0)
  expect_equal(shifted$purity, fit$purity, tolerance = 1e-8)
  expect_equal(shifted$tumor_mean, fit$tumor_mean - 9, tolerance = 1e-8)
  expect_equal(shifted$tumor, fit$tumor - 9, tolerance = 1e-8)
  expect_error(korvel(d$expr - 9, d$groups, method = "joint"),
               "method = \"eb\" and method = \"ml\" take any log2 value", class = "korvel_error")
})
