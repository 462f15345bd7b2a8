# How the fit went: the library's fit report (fit_report() in native.R) as the
# result's `fit` element, the purities that stand at a bound of their fit, and
# the problems that make a result doubtful, each said once as a warning and
# kept as one line for print() and summary().

# A result whose objective never changed was not fitted: every evaluation of
# the joint fit gave the same value (no informative cell, every gene
# constant), so the minimiser never moved and the purities are its random
# start. That is an error, not a result.
refuse_unfitted <- function(report) {
  if (!report$flat) return(invisible())
  why <- if (report$informative == 0L) {
    paste0("no cell of the tumor samples is informative (none exceeds the normal ",
           "part by more than 1 on the linear scale)")
  } else {
    "the data give the likelihood no purity to prefer"
  }
  text <- paste0(
    "the joint fit's objective took the same value at all ",
    plural(report$evaluations, "evaluation"), ": ", why, ", so the purities were not ",
    "fitted. Check that expr holds log2 expression (not centered, scaled or shifted) ",
    "of samples that differ, or use method = \"reference\"")
  condition <- korvel_condition(text, "korvel_unfitted_error", korvel_call())
  stop(condition)
}

# The result's `fit` element from the library's report; tumor: the columns of
# the tumor samples, names their names.
fit_element <- function(report, method, tumor, names) {
  purity <- report$start_purity[tumor, , drop = FALSE]
  dimnames(purity) <- list(names, NULL)
  chosen <- report$chosen
  spread <- stats::setNames(rep(NA_real_, length(tumor)), names)
  if (method == "joint" && chosen >= 1L) {
    spread[] <- joint_starts_disagree(purity, report$start_capped, chosen)$spread
  }
  starts <- data.frame(
    start = seq_along(report$start_loglik),
    normalised_loglik = report$start_loglik,
    evaluations = report$start_evaluations,
    capped = report$start_capped,
    chosen = seq_along(report$start_loglik) == chosen
  )
  list(
    method = method,
    normalised_loglik = if (is.finite(report$loglik)) report$loglik else NA_real_,
    starts = starts,
    start_purity = purity,
    spread = spread,
    chosen = if (chosen >= 1L) chosen else NA_integer_,
    evaluations = report$evaluations,
    informative = report$informative,
    mixed_cells = report$mixed_cells,
    flat = report$flat
  )
}

# The problems of a fit as one line each, named by kind; design: the run's
# design; at_bound: per tumor sample "none", "lower" or "upper"; purity the
# purities; options: the exact fits' settings (ml_control()'s list; NULL
# for the other methods).
fit_problems <- function(fit, design, at_bound, purity, options = NULL) {
  out <- character()
  exact <- kMethods[[fit$method]]$exact
  # Which convergence problems stand, and their remedies: the library's rule.
  convergence <- if (exact) fit_convergence(fit) else list()
  if (exact) out <- c(out, ml_start_problems(fit, !is.null(convergence$converged)))
  if (fit$method == "eb") {
    eb <- fit$eb
    if (!is.null(convergence$eb_not_finite)) {
      out[["eb_not_finite"]] <- paste0(
        "the empirical-Bayes fit could not start (its integrated likelihood is not finite at ",
        "the exact fit's estimates): the purities and their intervals are the exact fit's ",
        "(those of method = \"ml\")")
    }
    if (!is.null(convergence$eb_converged)) {
      k <- if (!eb$stages$converged[1]) 1L else 2L
      out[["eb_converged"]] <- sprintf(
        "the empirical-Bayes fit's %s stage did not converge: it stopped after %s (%s)",
        c("purities'", "departures'")[k],
        plural(if (k == 1L) eb$stages$steps[1] else eb$stages$rounds[2],
               if (k == 1L) "Newton step" else "round"),
        eb$stages$stopped[k])
    }
    if (!is.null(convergence$eb_not_positive)) {
      out[["eb_not_positive"]] <- paste0(
        "the integrated likelihood's curvature at the empirical-Bayes fit's result is not ",
        "positive definite (fit$fit$eb$problem)")
    }
    limits <- eb_limits(length(purity), fit$genes)
    parts <- c(
      if (limits$few_tumors) sprintf(paste0(
        "the empirical-Bayes fit has %s, fewer than the %d its sample-level departures and ",
        "effective-genes factor need: it fits neither, and the intervals leave out what they ",
        "would add"), plural(length(purity), "tumor sample"), limits$min_tumors),
      if (limits$few_genes) sprintf(paste0(
        "%s fits its priors of the genes' tumor parameters to %s, fewer than the %d they ",
        "want, so that they are little more than the exact fit's estimates and the purities ",
        "may keep that fit's upward bias with few tumor samples"),
        if (limits$few_tumors) "it" else "the empirical-Bayes fit", plural(fit$genes, "gene"),
        limits$min_genes))
    if (length(parts)) out[["eb_limits"]] <- paste(parts, collapse = "; ")
  }
  if (exact && design == "matched" && !is.null(options)) {
    where <- ratio_at_bound(fit$matched_ratio, options)
    if (where != "none") {
      out[["ratio"]] <- sprintf(paste0(
        "the matched design's variance ratio (how far each tumor sample's normal part strays ",
        "from its own normal sample, over the normal samples' variance) stopped at its %s ",
        "bound %s (fit$fit$matched_ratio), where it is held: the data would take it %s, and ",
        "the intervals take it as known"), where, format(fit$matched_ratio),
        if (where == "lower") {
          "lower (the normal parts are their own normal samples or nearly)"
        } else {
          "higher (the normal samples are poor stand-ins for the normal parts)"
        })
    }
  }
  if (fit$method == "joint" && nrow(fit$starts) > 0L) {
    wide <- which(joint_starts_disagree(fit$start_purity, fit$starts$capped, fit$chosen)$apart)
    capped <- fit$starts$start[fit$starts$capped]
    parts <- character()
    if (length(wide)) {
      parts <- c(parts, paste0(
        "purities differ by up to ", format(max(fit$spread[wide]), digits = 2),
        " between the best start and another that converged (",
        name_list(names(fit$spread), wide), ")"
      ))
    }
    if (length(capped)) {
      parts <- c(parts, paste0(
        if (length(capped) == 1L) "start " else "starts ", paste(capped, collapse = ", "),
        " stopped at the minimiser's step cap before converging"
      ))
    }
    if (length(parts)) {
      out[["starts"]] <- paste0(if (length(wide)) "starts disagree: " else "",
                                paste(parts, collapse = "; "))
    }
  }
  bound <- which(at_bound != "none")
  if (exact) {
    # Inside its bounds a purity lacks a standard error only where the
    # observed information is not positive definite (the library's rule).
    flat <- without_interval(purity, fit$purity_se, at_bound)
    if (length(flat)) {
      out[["information"]] <- paste0(
        "no information interval for ", name_list(names(purity), flat),
        " (the observed information is not positive definite there)")
    }
    if (fit$singular_genes > 0L) {
      out[["singular"]] <- paste0(
        "the observed information of ", plural(fit$singular_genes, "gene"), " is not positive ",
        "definite at the fit (fit$singular_genes)")
    }
  }
  if (length(bound)) {
    samples <- if (is.null(names(purity))) as.character(seq_along(purity)) else names(purity)
    sides <- vapply(bound, function(j) {
      sprintf("%s (%s, %s)", samples[j], format(purity[[j]], digits = 3), at_bound[[j]])
    }, character(1))
    out[["bound"]] <- paste0(
      if (length(bound) == 1L) "purity" else "purities", " at a bound of the ",
      kMethods[[fit$method]]$label, ": ", name_list(sides, seq_along(sides)),
      if (fit$method == "eb") {
        paste0("; ", if (length(bound) == 1L) "its interval is" else "their intervals are",
               " one-sided, from the bound's end of (0, 1) to where the integrated ",
               "likelihood profiled over the other purities falls far enough (with the ",
               "departures' and the effective-genes factor's share)")
      } else if (exact) {
        paste0("; ", if (length(bound) == 1L) "it has" else "they have",
               " no information interval")
      }
    )
  }
  # The matched design counts no informative cells (its tumor estimate uses
  # each patient's own normal sample instead).
  if (design == "unmatched" && !exact &&
      few_informative(fit$informative, fit$mixed_cells)) {
    out[["informative"]] <- sprintf(
      "only %s of the tumor samples' cells are informative (%d of %d)",
      percent(fit$informative / fit$mixed_cells), fit$informative, fit$mixed_cells
    )
  }
  g <- fit$genes_informing
  if (exact && g$few) {
    tumors <- length(purity)
    out[["genes"]] <- paste0(
      "the purities rest on ", plural(g$informative, "informative gene"), " (of ", fit$genes,
      " in the fit; a gene informs when its values vary over the tumor samples), and ",
      if (is.na(g$least)) {
        paste0("with 2 tumor samples each gene's own tumor mean and variance take all that its ",
               "cells tell, so that no number of genes gives the intervals their footing")
      } else {
        paste0("the intervals want at least ", g$least, " with ", tumors, " tumor samples: ",
               "each purity's information is a sum over the genes, of which each gene's own ",
               "tumor mean and variance take 2 of its ", tumors, " cells' share, and below ",
               g$per_purity, " genes' worth per purity the intervals' normal ",
               "approximation fails")
      })
  }
  if (fit$method == "eb") {
    # Intervals wider than the rule's threshold, and what makes them so (the
    # library's rule and words), at the default level.
    bounds <- information_interval(purity, fit$purity_se, 0.95, at_bound)
    wide <- wide_intervals(bounds, fit$eb$variance_parts)
    if (length(wide$which)) {
      out[["wide"]] <- paste0(
        "the 95% intervals of ", plural(length(wide$which), "purity", "purities"),
        if (length(wide$which) == 1L) " is" else " are", " wider than ",
        format(rule_threshold("wide_interval")), " (",
        name_list(names(purity), wide$which), ")", if (nzchar(wide$why)) paste0(": ", wide$why))
    }
  }
  out
}

percent <- function(x) paste0(format(round(100 * x, 1), nsmall = 0), "%")

# What a convergence warning suggests (fit_convergence()'s remedies, the
# library's), in korvel()'s arguments, ending in what it may give; "" for
# none.
remedy_text <- function(remedies, gives) {
  steps <- if ("more_steps" %in% remedies) {
    "; more Newton steps (control = list(max_newton = )) let it run on"
  } else {
    ""
  }
  words <- c(eb = "method = \"eb\"", more_starts = "more starts (starts = 9)",
             ml = "method = \"ml\"")
  others <- words[intersect(names(words), remedies)]
  if (!length(others)) return(steps)
  paste0(steps, if (nzchar(steps)) ", and " else "; ", paste(others, collapse = " or "),
         " may give ", gives)
}

# Each problem as a warning, with what may help; convergence: the fit's
# convergence problems and their remedies (fit_convergence()).
warn_problems <- function(problems, method, convergence = list()) {
  advice <- c(
    converged = remedy_text(convergence$converged,
                            if (method == "eb") "one that converges" else "a fit that converges"),
    starts = if (kMethods[[method]]$exact) {
      paste0("; the purities may not be the best fit: more starts (starts = , or ",
             "control = list(start_purity = )) may find a better one")
    } else {
      best <- default_method(FALSE)
      paste0("; the purities may not be the best fit: the default method, method = \"", best,
             "\" (the ", kMethods[[best]]$label, " of the exact likelihood), fits them ",
             "without random starts; more starts (starts = ) or method = \"reference\" may ",
             "also help")
    },
    eb_not_finite = paste0("; they keep that fit's upward bias with few tumor samples",
                           remedy_text(convergence$eb_not_finite,
                                       "the same result under its own name")),
    eb_converged = paste0("; its purities, or the departures' variances and the intervals' ",
                          "share of them, may be off (control = does not reach this fit's ",
                          "stages)", remedy_text(convergence$eb_converged, "one that converges")),
    eb_not_positive = paste0("; its purities may lie at a saddle of it rather than at a maximum; ",
                             "their intervals stand (they rest on the exact fit's information, ",
                             "the departures and the effective-genes factor)",
                             remedy_text(convergence$eb_not_positive, "a maximum")),
    eb_limits = "",
    ratio = "; control = list(ratio_lower = , ratio_upper = ) moves the bounds",
    wide = "",
    degenerate = "",
    genes = "; the purities and their intervals are rough",
    one_direction = paste0(" (on data drawn from the model with one direction only, the ",
                           "empirical-Bayes fit's purities came out 0.20 too low): with genes ",
                           "of both directions at hand, name them with genes = ; ",
                           "korvel_select_genes() shows what each direction holds"),

    far = paste0(": implausible as tumor expression (the model does not hold for those genes ",
                 "there, or the sample's purity is too low)"),
    bound = paste0("; the fit could not go beyond the bound, so the true purity may lie ",
                   "further out"),
    informative = paste0("; a cell is informative when it exceeds the normal part by more ",
                         "than 1 on the linear scale, and the fit rests on few cells"),
    information = "; confint() gives NA for them, and the bootstrap (bootstrap = B) an interval",
    singular = paste0("; the information intervals take such a gene as known in a direction ",
                      "the data do not inform (a tumor part hidden under the normal part), ",
                      "and there are none where the fit is no maximum in a gene's parameters"),
    bootstrap = "; their bootstrap intervals rest on the other replicates",
    replicates = paste0("; ", bootstrap_advised(0.95), " replicates or more (bootstrap = ",
                        bootstrap_advised(0.95), ") give stable bounds"),
    outside = paste0("; the replicates on resampled genes lie to one side of it, as those of ",
                     "a fit biased on these data do, so its bootstrap interval shows their ",
                     "spread but not how far the purity may be off")
  )
  for (kind in names(problems)) {
    warning("korvel(): ", problems[[kind]], advice[[kind]], call. = FALSE)
  }
  invisible()
}

# The exact fit's problems with its starts (of the empirical-Bayes fit too,
# which starts from it), one line each by kind; none when all is well:
#   converged  the fit that gave the result (the chosen start, or with the
#     starts compared on a subset of the genes the fit on all genes) did not
#     converge (short: where its results stand, fit_convergence()): which
#     start and why, from the fit report. Other starts that
#     stopped short are no problem of the result: they were behind the
#     chosen one when they stopped;
#   starts  a converged start ended at another optimum. The fit reports no
#     purities per start, so another optimum is told by its log-likelihood:
#     one more than qchisq(0.95, tumors) / 2 below the chosen start's lies
#     outside the chosen purities' 95% likelihood-ratio region, so the data
#     tell the two optima apart, and a yet better one may exist (the
#     library's rule, ml_starts_disagree()). Ends closer than that (on model
#     data, gaps of up to about 4, purities within 0.03) are the same optimum
#     as far as the data can say.
ml_start_problems <- function(fit, short) {
  s <- fit$starts
  out <- character()
  if (short) {
    which <- sprintf("%s start %d (every purity from %s)",
                     if (fit$screened_genes < fit$genes) "the fit on all genes, from"
                     else "the chosen",
                     fit$chosen, format(s$purity[fit$chosen], digits = 3))
    why <- if (identical(fit$stopped, "step_limit")) {
      sprintf("it ran out of Newton steps (control$max_newton) after %s",
              plural(fit$iterations, "iteration"))
    } else {
      "no step raised the likelihood enough, however damped"
    }
    out[["converged"]] <- sprintf(
      "%s did not converge: %s (largest gradient entry %s)", which, why,
      format(fit$gradient, digits = 2))
  }
  gap <- s$loglik[s$chosen] - s$loglik
  apart <- s$start[ml_starts_disagree(s$loglik, s$stopped, which(s$chosen),
                                      length(fit$purity_se))]
  if (length(apart)) {
    out[["starts"]] <- paste0(
      if (length(apart) == 1L) "start " else "starts ", paste(apart, collapse = ", "),
      " ended at another optimum of the likelihood, up to ",
      format(max(gap[apart]), digits = 3), " below the best start's log-likelihood"
    )
  }
  out
}

# The bootstrap's problems, one line each, at the level of the default
# interval (0.95, as the command-line tool's --level): replicates that gave a
# sample no purity (a refit whose result is not a number); too few
# replicates for the interval's bounds, or else purities outside their
# bootstrap interval. None without a bootstrap.
bootstrap_problems <- function(replicates, purity, level = 0.95) {
  if (is.null(replicates)) return(character())
  out <- character()
  check <- bootstrap_checks(replicates, purity, percentile_intervals(replicates, level), level)
  bad <- which(check$missing > 0L)
  if (length(bad)) {
    out[["bootstrap"]] <- sprintf("%d of %d bootstrap replicates gave no purity for %s",
                                  max(check$missing), nrow(replicates),
                                  name_list(colnames(replicates), bad))
  }
  if (check$too_few) {
    out[["replicates"]] <- sprintf(
      "%d bootstrap replicates are few for %s%% intervals: their bounds rest on the most %s",
      check$least, format(100 * level), "extreme replicates alone")
  }
  # With too few replicates the bounds are the outermost replicates, and a
  # purity outside them says little more (the rule gives none then).
  if (length(check$outside)) {
    out[["outside"]] <- paste0(
      "the purity of ", name_list(names(purity), check$outside), " lies outside its ",
      format(100 * level), "% bootstrap interval")
  }
  out
}
