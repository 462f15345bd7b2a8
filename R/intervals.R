# Intervals of the purities: confint() of a korvel result, and the default
# interval that print, summary, as.data.frame, the SummarizedExperiment
# coercion and plot show.
#
# Two kinds (confint's `method`, not to be confused with korvel()'s `method`,
# the estimation method):
#   information  the Wald interval of the exact likelihood's fits (eb, ml) on
#                the logit scale, logit(pi) +- z se, mapped back to (0, 1)
#                (korvel_information_interval, the command-line tool's
#                too), with se the library's purity_se (from the observed
#                information with every other parameter profiled out, and
#                for eb the departures' share and the effective-genes
#                factor);
#   bootstrap    the percentile interval of the replicates' purities of a fit
#                made with bootstrap = B (korvel_percentile_interval: R's
#                quantile() of type 7).

kIntervalKinds <- c("information", "bootstrap")

# The kind of interval a fit gives by default: information where its method
# has it, else the bootstrap where the fit has replicates, else none (NULL).
default_interval_kind <- function(object) {
  if (kMethods[[object$settings$method]]$information) "information"
  else if (!is.null(object$bootstrap)) "bootstrap"
  else NULL
}

interval_error <- function(...) {
  condition <- korvel_condition(paste0(...))
  stop(condition)
}

# The bounds of every tumor sample's interval of the given kind at level: a
# tumor samples x 2 matrix (NA where a sample has none).
interval_bounds <- function(object, kind, level) {
  label <- kMethods[[object$settings$method]]$label
  if (kind == "information") {
    if (!kMethods[[object$settings$method]]$information) {
      interval_error(
        "confint(): the ", label, " has no information-based interval (its objective gives ",
        "no standard errors of the purities); fit with korvel(..., bootstrap = B) and use ",
        "confint(fit, method = \"bootstrap\"), or fit with method = \"eb\" or \"ml\"")
    }
    bounds <- information_interval(object$purity, object$fit$purity_se, level)
    bounds[is.nan(bounds)] <- NA_real_
  } else {
    if (is.null(object$bootstrap)) {
      interval_error(
        "confint(): the fit has no bootstrap replicates; fit with korvel(..., bootstrap = B), ",
        "B replicates (", bootstrap_advised(level), " or more give stable bounds)")
    }
    bounds <- percentile_intervals(object$bootstrap, level)
    bounds[is.nan(bounds)] <- NA_real_
  }
  bounds
}

# The bootstrap's percentile bounds at level mean little when fewer than one
# replicate lies beyond each (they are then the outermost replicates); with
# enough replicates, a purity outside its own interval owes much to the
# particular genes. Each is one warning of confint().
warn_bootstrap_bounds <- function(object, rows, bounds, level) {
  purity <- object$purity[rows]
  check <- bootstrap_checks(object$bootstrap[, rows, drop = FALSE], purity, bounds, level)
  if (check$too_few) {
    advised <- bootstrap_advised(level)
    warning("confint(): ", check$least, " bootstrap replicates leave fewer than one ",
            "beyond each bound of a ", format(100 * level), "% interval, whose bounds are ",
            "then the outermost replicates; ", advised, " replicates or more (bootstrap = ",
            advised, ") give stable bounds", call. = FALSE)
  }
  if (length(check$outside)) {
    warning("confint(): the purity of ", name_list(names(purity), check$outside),
            " lies outside its bootstrap interval: the replicates on resampled genes lie to ",
            "one side of it, so it owes much to the particular genes", call. = FALSE)
  }
  invisible()
}

# "2.5 %" and "97.5 %" for level 0.95, as confint() names its columns.
interval_columns <- function(level) {
  p <- c((1 - level) / 2, (1 + level) / 2)
  paste(format(100 * p, trim = TRUE, scientific = FALSE, digits = max(2L, getOption("digits"))),
        "%")
}

confint.korvel <- function(object, parm, level = 0.95, method = c("information", "bootstrap"),
                           ...) {
  kind <- if (missing(method) || is.null(method)) default_interval_kind(object)
          else match.arg(method)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    interval_error("confint(): level must be one number inside (0, 1), such as 0.95")
  }
  samples <- names(object$purity)
  if (is.null(samples)) samples <- as.character(seq_along(object$purity))
  rows <- seq_along(object$purity)
  if (!missing(parm)) {
    if (is.character(parm)) {
      unknown <- setdiff(parm, samples)
      if (length(unknown)) {
        interval_error("confint(): parm: '", unknown[1], "' is not a tumor sample of the fit")
      }
      rows <- match(parm, samples)
    } else if (is.numeric(parm) && !anyNA(parm) && all(parm == round(parm)) &&
               all(parm >= 1 & parm <= length(samples))) {
      rows <- as.integer(parm)
    } else {
      interval_error("confint(): parm must name or number tumor samples (1 to ",
                     length(samples), ")")
    }
  }
  # A fit without any interval gives NA bounds, as as.data.frame() does, and
  # says how to get intervals; a kind asked for by name that the fit lacks is
  # an error (interval_bounds()).
  if (is.null(kind)) {
    warning("confint(): the ", kMethods[[object$settings$method]]$label, " has no ",
            "information-based interval and the fit has no bootstrap replicates, so the ",
            "bounds are NA; fit with korvel(..., bootstrap = B) for bootstrap intervals, or ",
            "with method = \"eb\" or \"ml\"", call. = FALSE)
  }
  bounds <- if (is.null(kind)) matrix(NA_real_, length(samples), 2L)
            else interval_bounds(object, kind, level)
  bounds <- bounds[rows, , drop = FALSE]
  if (identical(kind, "bootstrap")) warn_bootstrap_bounds(object, rows, bounds, level)
  dimnames(bounds) <- list(samples[rows], interval_columns(level))
  bounds
}

# The default interval at 95%, for the displays: list(kind, lower, upper),
# or NULL when the fit has none.
default_interval <- function(object, level = 0.95) {
  kind <- default_interval_kind(object)
  if (is.null(kind)) return(NULL)
  bounds <- interval_bounds(object, kind, level)
  list(kind = kind, level = level, lower = bounds[, 1], upper = bounds[, 2])
}

# Its bounds as a tumor samples x 2 matrix, NA where the fit has none, for the
# tables whose columns stay the same for every fit.
default_bounds <- function(object) {
  interval <- default_interval(object)
  if (is.null(interval)) return(matrix(NA_real_, length(object$purity), 2L))
  cbind(interval$lower, interval$upper)
}
