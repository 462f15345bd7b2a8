# korvel() says how the fit went: the fit element, the purities at a bound,
# one warning per problem (and one line per problem in print), and an error
# where the purities were not fitted at all.

# Data whose tumor samples lie 3 log2 units below the normal samples on the
# first `low` genes: there no tumor cell exceeds its normal part, so no cell is
# informative.
tumor_below_normal <- function(low) {
  d <- model_data(20, 4, c(0.4, 0.5, 0.7, 0.8), 3)
  normal <- d$expr[seq_len(low), 1:4, drop = FALSE]
  d$expr[seq_len(low), 5:8] <- normal - 3
  d
}

test_that("each problem of a fit is one warning and one line of print()", {
  capped <- model_data(10, 4, seq(0.3, 0.8, length.out = 8), 1)
  bounds <- model_data(12, 4, c(0.02, 0.5, 0.7, 1), 2)
  few <- tumor_below_normal(12)
  steep <- model_data(40, 4, c(0.3, 0.5, 0.7, 0.95), 1)
  wide <- model_data(40, 4, seq(0.3, 0.8, length.out = 8), 1)
  ml <- function(d, control, method = "ml") {
    korvel(d$expr, d$groups, method = method, control = control, threads = 1)
  }
  # Each case: what it is, the fit, and its problems by kind, each with the
  # pattern its line must match ("" for any).
  cases <- list(
    list("a clean fit", function() ml(wide, list(), "eb"), character()),
    list("starts that disagree", function() korvel(valid_input()$expr, valid_input()$groups,
                                                  method = "joint", starts = 2),
         c(starts = paste0("starts disagree: purities differ by up to 0\\.09[0-9]* between the ",
                           "best start and another that converged \\(T2, T3\\)"),
           far = "")),
    list("a start at the step cap", function() korvel(capped$expr, capped$groups,
                                                      method = "joint", starts = 1),
         c(starts = "^start 1 stopped at the minimiser's step cap before converging", far = "")),
    list("purities at the reference fit's bounds",
         function() korvel(bounds$expr, bounds$groups, method = "reference",
                           reference = bounds$reference),
         c(bound = paste0("purities at a bound of the reference fit: T1 \\(0\\.001, lower\\), ",
                          "T4 \\(0\\.999, upper\\)"), far = "")),
    list("few informative cells", function() korvel(few$expr, few$groups, method = "joint",
                                                     starts = 1),
         c(informative = paste("only 33\\.8% of the tumor samples' cells are informative",
                               "\\(27 of 80\\)"))),
    # Short of its maximum, the information is not positive definite either.
    list("an exact fit out of Newton steps", function() ml(wide, list(max_newton = 0)),
         c(converged = paste0("^the chosen start [1-3] \\(every purity from 0\\.[357]\\) did not ",
                              "converge: it ran out of Newton steps \\(control\\$max_newton\\) ",
                              "after 1 iteration \\(largest gradient entry [0-9.]+\\)"),
           information = "^no information interval for T[1-8].* \\(the observed information")),
    list("a purity at the exact fit's bound", function() ml(steep, list(purity_upper = 0.8)),
         c(bound = paste0("^purity at a bound of the maximum-likelihood fit: T4 ",
                          "\\(0\\.8, upper\\); it has no information interval"))),
    # On 10 genes the intervals are wide too, from the genes' own noise.
    list("too few genes for the empirical-Bayes fit's intervals",
         function() ml(capped, list(), "eb"),
         c(genes = paste0("^the purities rest on 10 informative genes \\(of 10 in the fit.*want ",
                          "at least 14 with 8 tumor samples"),
           wide = paste0("^the 95% intervals of [0-9] purities are wider than 0\\.5 .*: most of ",
                         "their variance is the genes' own noise")))
  )
  for (case in cases) {
    run <- warnings_of(case[[2]]())
    fit <- run$value
    expect_identical(names(fit$fit$problems), names(case[[3]]), label = case[[1]])
    expect_identical(length(run$warnings), length(case[[3]]), label = case[[1]])
    shown <- capture.output(print(fit))
    for (k in seq_along(case[[3]])) {
      expect_match(fit$fit$problems[[k]], case[[3]][[k]], label = case[[1]])
      expect_match(run$warnings[k], paste0("^korvel\\(\\): ", sub("^\\^", "", case[[3]][[k]])),
                   label = case[[1]])
      expect_true(paste("  problem:", fit$fit$problems[[k]]) %in% shown, label = case[[1]])
    }
  }
  # The bound flags and where the warnings point.
  fit <- suppressWarnings(korvel(bounds$expr, bounds$groups, method = "reference",
                                 reference = bounds$reference))
  expect_identical(fit$at_bound, c(T1 = "lower", T2 = "none", T3 = "none", T4 = "upper"))
  # Without names, the samples are numbered.
  plain <- suppressWarnings(korvel(unname(bounds$expr), bounds$groups, method = "reference",
                                   reference = unname(bounds$reference[, "mean"])))
  expect_match(plain$fit$problems[["bound"]], "reference fit: 1 \\(0\\.001, lower\\), 4 \\(0\\.999")
  # The joint fit's remedies name the default method first; a fit out of
  # Newton steps is told to take more, then of the library's measured
  # remedies.
  expect_match(warnings_of(korvel(capped$expr, capped$groups, method = "joint",
                                  starts = 1))$warnings[1],
               "may not be the best fit: the default method, method = \"eb\" .*more starts")
  expect_match(warnings_of(ml(wide, list(max_newton = 0)))$warnings[1],
               paste0("after 1 iteration \\(largest gradient entry [0-9.]+\\); more Newton ",
                      "steps \\(control = list\\(max_newton = \\)\\) let it run on, and ",
                      "method = \"eb\" or more starts \\(starts = 9\\) may give a fit that ",
                      "converges$"))
  expect_silent(suppressWarnings(korvel(capped$expr, capped$groups, method = "joint",
                                        starts = 1)))
})

test_that("the fit report of a flat objective says so exactly", {
  # The matched joint fit counts no informative cell: every evaluation gives
  # the floor value, so each start ends after its n + 1 first evaluations with
  # its random start, and the report says so (korvel() refuses this design).
  f <- read_fixture("matched-joint")
  run <- korvelv1:::korvel_native(
    data = f$expr, codes = f$groups,
    matched = 1L, method_code = 0L, ref = double(2 * nrow(f$expr)), starts = f$starts, human = 1L,
    words = f$seed, threads = 1L, verbose = FALSE
  )
  r <- run$report
  tumors <- sum(f$groups == 1L)
  expect_true(r$flat)
  expect_identical(r$start_evaluations, rep(tumors + 1L, f$starts))
  expect_identical(r$evaluations, f$starts * (tumors + 1L))
  expect_identical(r$start_capped, rep(FALSE, f$starts))
  expect_identical(c(r$informative, r$mixed_cells), c(0L, tumors * nrow(f$expr)))
  expect_identical(r$loglik, -1e15)
  expect_identical(r$chosen, 1L)
  tumor <- f$groups == 1L
  expect_identical(r$start_purity[tumor, 1], run$purity[tumor])
  expect_true(all(is.nan(r$start_purity[!tumor, ])))
})

test_that("unfitted purities are an error, not a result", {
  d <- tumor_below_normal(20)
  err <- expect_error(korvel(d$expr, d$groups, method = "joint"),
                      class = "korvel_unfitted_error")
  expect_s3_class(err, "korvel_error")
  expect_match(conditionMessage(err), paste0(
    "took the same value at all 15 evaluations: no cell of the tumor samples is ",
    "informative.*the purities were not fitted"))
  expect_identical(deparse(conditionCall(err)[[1]]), "korvel")
})

test_that("the fit element agrees with the result and with the report", {
  d <- model_data(10, 4, seq(0.3, 0.8, length.out = 8), 1)
  fit <- suppressWarnings(korvel(d$expr, d$groups, method = "joint", starts = 2))
  starts <- fit$fit$starts
  expect_identical(starts$start, 1:2)
  expect_identical(sum(starts$evaluations), fit$fit$evaluations)
  # The minimiser's 200 steps come after its n + 1 first evaluations.
  expect_true(all(starts$evaluations[starts$capped] >= 8 + 1 + 200))
  chosen <- which(starts$chosen)
  expect_identical(chosen, fit$fit$chosen)
  expect_identical(fit$fit$start_purity[, chosen], fit$purity)
  expect_identical(fit$fit$normalised_loglik, starts$normalised_loglik[chosen])
  expect_identical(as.numeric(logLik(fit)), fit$fit$loglik)
  expect_identical(attr(logLik(fit), "df"), NA_integer_)
  # The spread of each purity to the other start, unless that one stopped at
  # the step cap (its purities then mark no optimum).
  other <- fit$fit$start_purity[, -chosen]
  expect_identical(fit$fit$spread,
                   if (starts$capped[-chosen]) 0 * fit$purity else abs(other - fit$purity))
  expect_true(starts$normalised_loglik[chosen] >= max(starts$normalised_loglik))

  ref <- suppressWarnings(korvel(d$expr, d$groups, method = "reference",
                                 reference = d$reference))
  expect_identical(nrow(ref$fit$starts), 0L)
  expect_true(is.finite(logLik(ref)))
  expect_true(all(is.na(ref$fit$spread)))
  expect_match(capture.output(print(ref))[3],
               "log-likelihood .* at these purities \\(the reference fit minimises a distance")
})
