# The side of korvel() of the fits of the exact likelihood (the
# maximum-likelihood and the empirical-Bayes fit): their control list,
# checked and completed from the library's defaults, and their result record
# as the result's `fit` element.

# control = list(...) with the library's defaults for what it leaves out, as
# ml_native() takes it (every setting, start_purity the starts' purities).
# The settings that control may hold are those of the library's defaults
# (ml_defaults(), in the order of ?korvel), of their types.
# starts: korvel()'s argument; given: whether the caller gave it. Without
# control$start_purity, the starts are the library's default starts for their
# number (korvel_ml_start_purities: 0.3, 0.5 and 0.7 for three, spread evenly
# from 0.3 to 0.7 otherwise), kept inside the purity bounds. The library
# checks every setting's range (korvel_ml_bad_option), as the command-line
# tool's run does.
ml_control <- function(control, starts, starts_given) {
  defaults <- ml_defaults()
  settings <- paste(names(defaults), collapse = ", ")
  if (is.null(control)) control <- list()
  if (!is.list(control) || is.data.frame(control) || is.object(control)) {
    fail("control must be a list of settings of the exact likelihood's fits, such as ",
         "list(max_newton = 200); the settings: ", settings)
  }
  given <- names(control)
  if (length(control) && (is.null(given) || anyNA(given) || any(!nzchar(given)))) {
    fail("control: every setting needs a name, such as list(max_newton = 200); the ",
         "settings: ", settings)
  }
  if (anyDuplicated(given)) fail("control names '", given[anyDuplicated(given)], "' twice")
  unknown <- setdiff(given, names(defaults))
  if (length(unknown)) {
    fail("control: '", unknown[1], "' is not a setting of the exact likelihood's fits; the ",
         "settings: ", settings)
  }
  o <- defaults
  for (name in given) o[[name]] <- control[[name]]

  # The types here, those of the library's defaults; the ranges are the
  # library's (ml_bad_option()).
  type <- vapply(defaults, typeof, "")
  for (name in setdiff(names(type)[type == "double"], "start_purity")) {
    v <- o[[name]]
    if (!is.numeric(v) || length(v) != 1L) fail("control$", name, " must be one number")
    o[[name]] <- as.double(v)
  }
  for (name in names(type)[type == "integer"]) {
    v <- o[[name]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v != round(v) ||
        abs(v) > .Machine$integer.max) {
      fail("control$", name, " must be one whole number from 0")
    }
    o[[name]] <- as.integer(v)
  }
  o$moderate <- flag(o$moderate, "control$moderate")
  if ("start_purity" %in% given) {
    s <- o$start_purity
    if (!is.numeric(s) || length(s) == 0L) {
      fail("control$start_purity must be one or more purities, one per start")
    }
    if (starts_given && starts != length(s)) {
      fail("starts = ", starts, " but control$start_purity gives ",
           plural(length(s), "start"), "; give one of them, or both alike")
    }
    o$start_purity <- as.double(s)
  } else {
    o$start_purity <- ml_start_purities(o, starts)
  }
  bad <- ml_bad_option(o)
  if (!is.null(bad)) fail(ml_range_message(bad, o))
  o$starts <- length(o$start_purity)
  o[c(names(defaults), "starts")]
}

# What the library's range of setting name (which options has out of it) is,
# as the error says it.
ml_range_message <- function(name, o) {
  purity_range <- sprintf("from purity_lower to purity_upper (%g to %g)", o$purity_lower,
                          o$purity_upper)
  if (name == "purity_upper" && is.finite(o$purity_upper) && o$purity_upper > 0 &&
      o$purity_upper < 1) {
    return(paste0("control: purity_lower (", o$purity_lower, ") must be below purity_upper (",
                  o$purity_upper, ")"))
  }
  range <- switch(name,
    start_purity = paste("one or more purities", purity_range, "one per start"),
    purity_lower = , purity_upper = "one number inside (0, 1)",
    ratio_upper = sprintf("one number of at least ratio_lower (%g)", o$ratio_lower),
    ratio_start = sprintf("one number from ratio_lower to ratio_upper (%g to %g)",
                          o$ratio_lower, o$ratio_upper),
    alternations = , max_newton = , screen_genes = , screen_steps = "one whole number from 0",
    "one number above 0"  # the floors, ratio_lower and tolerance
  )
  paste0("control$", name, " must be ", range)
}

# The result's `fit` element from the record of the exact or the
# empirical-Bayes fit (out, from ml_native()); run: korvel()'s settings of the
# run; tumor: the columns of the tumor samples. For the empirical-Bayes fit
# the exact fit's part (its starts, the fit that gave its start, the variance
# prior) is as for method = "ml", purity_se the empirical-Bayes intervals'
# standard errors, and eb what the empirical-Bayes step did.
ml_fit_element <- function(out, run, tumor) {
  names <- colnames(run$data)[tumor]
  k <- length(out$start_loglik)
  chosen <- out$chosen + 1L
  per_sample <- function(v) stats::setNames(v[tumor], names)
  c(list(
    method = if (run$eb) "eb" else "ml",
    loglik = out$loglik,
    starts = data.frame(
      start = seq_len(k), purity = run$options$start_purity, loglik = out$start_loglik,
      iterations = out$start_iterations, evaluations = out$start_evaluations,
      gradient = out$start_gradient, converged = out$start_converged,
      stopped = kMlStops[out$start_stop + 1L], chosen = seq_len(k) == chosen,
      stringsAsFactors = FALSE
    ),
    spread = stats::setNames(rep(NA_real_, length(tumor)), names),
    chosen = chosen,
    iterations = out$iterations,
    evaluations = out$evaluations,
    gradient = out$gradient,
    converged = out$converged,
    stopped = kMlStops[out$stop + 1L],
    screened_genes = out$screened_genes,
    singular_genes = out$singular_genes,
    genes = run$n_genes,
    purity_se = per_sample(out$purity_se),
    prior = c(df = out$prior_df, var = out$prior_var),
    matched_ratio = out$matched_ratio
  ), if (run$eb) list(eb = eb_element(out, per_sample, names, tumor)))
}

# What the empirical-Bayes fit did (KorvelEbReport): its objective (the
# integrated log-likelihood at the result, the departures' stage's) and the
# exact log-likelihood at its purities and gene estimates (which its priors
# pull from the exact maximum there), its Newton steps on the purities, its
# evaluations, whether its purities' and departures' stages converged and
# why it stopped, what kept it from its whole result (problem), each
# stage's record (stages: objective, steps, evaluations, rounds, converged,
# stopped), the priors of the genes' tumor parameters, the sample-level
# departures (their standard deviations, their likelihood ratios against 0,
# the kinds their tests kept in the intervals, and each sample's), the
# normal offset every mixture shares, the effective-genes factor, the
# standard errors of the integrated likelihood's curvature, the parts of
# each purity's variance on the logit scale (variance_parts: genes, normal,
# factor, departures, adding up to purity_se^2), the share of it that all
# samples share, and the covariance of the logit purities (vcov).
eb_element <- function(out, per_sample, names, tumor) {
  e <- out$eb
  kinds <- c("tumor_offset", "tumor_strength", "normal_offset")
  parts <- t(e$variance_part)[tumor, , drop = FALSE]
  dimnames(parts) <- list(names, kEbParts)
  cov <- e$purity_cov[tumor, tumor, drop = FALSE]
  dimnames(cov) <- list(names, names)
  list(
    objective = e$objective,
    loglik_at_estimates = out$loglik,
    iterations = e$iterations,
    evaluations = e$evaluations,
    converged = e$converged,
    stopped = kMlStops[e$stop + 1L],
    problem = kEbProblems[e$problem + 1L],
    stages = data.frame(stage = kEbStages, objective = e$stage_objective,
                        steps = e$stage_steps, evaluations = e$stage_evaluations,
                        rounds = e$stage_rounds, converged = e$stage_converged,
                        stopped = kMlStops[e$stage_stop + 1L], stringsAsFactors = FALSE),
    priors = unlist(e[c("shift_mean", "shift_var", "var_df", "var_scale")]),
    departures_sd = c(tumor_offset = e$offset_sd, tumor_strength = e$strength_sd,
                      normal_offset = e$normal_offset_sd),
    departures_lr = c(tumor_offset = e$offset_lr, tumor_strength = e$strength_lr,
                      normal_offset = e$normal_offset_lr),
    departures_kept = stats::setNames(bitwAnd(e$departures_kept, c(1L, 2L, 4L)) != 0L, kinds),
    shared_normal_offset = e$shared_normal_offset,
    variance_factor = e$variance_factor,
    departures = data.frame(tumor_offset = per_sample(e$tumor_offset),
                            tumor_strength = per_sample(e$tumor_strength),
                            normal_offset = per_sample(e$normal_offset),
                            row.names = names),
    laplace_se = per_sample(e$laplace_se),
    variance_parts = parts,
    shared_share = per_sample(e$shared_share),
    vcov = cov
  )
}
