# The methods of class "korvel": print, summary, logLik, coef, purity and
# as.data.frame (confint is in intervals.R).

describe_settings <- function(s) {
  how <- switch(s$method,
    joint = sprintf("joint fit (%s, %s integration)", plural(s$starts, "start"), s$integration),
    ml = sprintf("maximum-likelihood fit (%s)", plural(s$starts, "start")),
    eb = sprintf("empirical-Bayes fit (from the maximum-likelihood fit's %s)",
                 plural(s$starts, "start")),
    kMethods[[s$method]]$label
  )
  boot <- if (isTRUE(s$bootstrap > 0)) paste0("; ", plural(s$bootstrap, "bootstrap replicate"))
          else ""
  paired <- if (!is.null(s$pairs)) " (paired by patient)" else ""
  sprintf("%s design%s, %s%s", s$design, paired, how, boot)
}

# One line on the fit's log-likelihood (for the empirical-Bayes fit, one more
# on its own step), one on the matched design's variance ratio, and one per
# problem.
describe_fit <- function(fit, digits = 5) {
  loglik <- format(fit$loglik, digits = digits)
  lines <- if (kMethods[[fit$method]]$exact) {
    screened <- if (fit$screened_genes < fit$genes) {
      sprintf(", compared on %d of %d genes", fit$screened_genes, fit$genes)
    } else ""
    exact <- sprintf("start %d of %d%s; %s, %s", fit$chosen, nrow(fit$starts), screened,
                     plural(fit$iterations, "iteration"),
                     if (fit$converged) "converged" else "not converged")
    c(if (fit$method == "ml") {
        sprintf("log-likelihood %s (%s)", loglik, exact)
      } else {
        eb <- fit$eb
        st <- eb$stages
        stage <- function(k, what) {
          sprintf("%s %s", what, if (st$converged[k]) "converged" else
                    paste("stopped short (", st$stopped[k], ")", sep = ""))
        }
        kept <- names(eb$departures_kept)[eb$departures_kept]
        c(sprintf("log-likelihood %s at the empirical-Bayes purities; integrated %s%s",
                  loglik, format(eb$objective, digits = digits),
                  if (eb$problem == "not_finite") " (could not start: the exact fit's results)"
                  else ""),
          sprintf(paste("stages: %s on the purities (%s); %s, the purities held (%s);",
                        "intervals%s"),
                  plural(st$steps[1], "Newton step"), stage(1, "the purities"),
                  plural(st$rounds[2], "round"), stage(2, "the departures"),
                  if (eb$problem == "not_positive") " without the integrated likelihood's curvature"
                  else ""),
          sprintf("from the exact fit: %s", exact),
          sprintf(paste("sample departures (sd): tumor offset %s, strength %s, normal offset %s",
                        "(in the intervals: %s); effective-genes factor %s"),
                  format(eb$departures_sd[["tumor_offset"]], digits = 2),
                  format(eb$departures_sd[["tumor_strength"]], digits = 2),
                  format(eb$departures_sd[["normal_offset"]], digits = 2),
                  if (length(kept)) paste(gsub("_", " ", kept), collapse = ", ") else "none",
                  format(eb$variance_factor, digits = 3)))
      },
      if (is.finite(fit$matched_ratio)) {
        sprintf("variance ratio r of the matched normal part: %s",
                format(fit$matched_ratio, digits = 3))
      })
  } else if (fit$method == "reference") {
    sprintf(paste("log-likelihood %s at these purities (the reference fit minimises a distance",
                  "per sample)"), loglik)
  } else {
    sprintf(paste("log-likelihood %s at these purities; normalised log-likelihood %s",
                  "(start %d of %d; %s)"),
            loglik, format(fit$normalised_loglik, digits = digits),
            fit$chosen, nrow(fit$starts), plural(fit$evaluations, "evaluation"))
  }
  c(lines, if (length(fit$problems)) paste("problem:", fit$problems))
}

# The purities with the default interval's bounds, one row per tumor sample,
# or NULL when the fit has no interval.
# The empirical-Bayes fit adds the share of each purity's variance that all
# samples share (shared).
purity_table <- function(x, interval = default_interval(x)) {
  if (is.null(interval)) return(NULL)
  out <- cbind(purity = unname(x$purity), interval$lower, interval$upper)
  columns <- c("purity", interval_columns(interval$level))
  if (!is.null(x$fit$eb)) {
    out <- cbind(out, unname(x$fit$eb$shared_share))
    columns <- c(columns, "shared")
  }
  dimnames(out) <- list(names(x$purity), columns)
  out
}

interval_title <- function(interval) {
  sprintf("%s%% %s interval%s", format(100 * interval$level), interval$kind,
          if (interval$kind == "information") " (Wald, logit scale)" else " (percentile)")
}

print.korvel <- function(x, digits = 3, ...) {
  n_tumor <- length(x$purity)
  cat("korvel fit: ", plural(nrow(x$tumor), "gene"), "; ",
      sum(x$groups == 0L), " normal and ", n_tumor, " tumor samples\n", sep = "")
  cat("  ", describe_settings(x$settings), "\n", sep = "")
  cat(paste0("  ", describe_fit(x$fit), "\n"), sep = "")
  shown <- min(n_tumor, 20L)
  interval <- default_interval(x)
  cat("Purity", if (!is.null(interval)) paste0(" with ", interval_title(interval)),
      if (shown < n_tumor) sprintf(" (first %d of %d)", shown, n_tumor), ":\n", sep = "")
  if (is.null(interval)) {
    print(round(x$purity[seq_len(shown)], digits), ...)
  } else {
    print(round(purity_table(x, interval)[seq_len(shown), , drop = FALSE], digits), ...)
  }
  cat("Components: purity, tumor (", nrow(x$tumor), " x ", ncol(x$tumor), ")",
      if (!is.null(x$tumor_sd)) ", tumor_sd",
      ", normal_mean, normal_var, tumor_mean, tumor_var, at_bound, fit",
      if (!is.null(x$bootstrap)) sprintf(", bootstrap (%d x %d)", nrow(x$bootstrap),
                                         ncol(x$bootstrap)),
      "\n", sep = "")
  invisible(x)
}

summary.korvel <- function(object, ...) {
  estimates <- rbind(
    normal_mean = summary(object$normal_mean),
    normal_var = summary(object$normal_var),
    tumor_mean = summary(object$tumor_mean),
    tumor_var = summary(object$tumor_var)
  )
  interval <- default_interval(object)
  structure(
    list(
      purity = summary(object$purity),
      estimates = estimates,
      genes = nrow(object$tumor),
      normal = sum(object$groups == 0L),
      tumor = length(object$purity),
      settings = object$settings,
      fit = object$fit,
      interval = interval,
      samples = purity_table(object, interval),
      call = object$call
    ),
    class = "summary.korvel"
  )
}

print.summary.korvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(plural(x$genes, "gene"), "; ", x$normal, " normal and ", x$tumor,
      " tumor samples; ", describe_settings(x$settings), "\n", sep = "")
  cat(paste0(describe_fit(x$fit), "\n"), "\n", sep = "")
  cat("Purity of the tumor samples:\n")
  print(x$purity, digits = digits, ...)
  if (!is.null(x$samples)) {
    shown <- min(nrow(x$samples), 20L)
    cat("\nPurity with ", interval_title(x$interval),
        if (shown < nrow(x$samples)) sprintf(" (first %d of %d)", shown, nrow(x$samples)),
        ":\n", sep = "")
    print(x$samples[seq_len(shown), , drop = FALSE], digits = digits, ...)
  }
  if (kMethods[[x$fit$method]]$exact && x$fit$prior[["df"]] > 0) {
    cat("\nNormal variances moderated towards a prior of ",
        format(x$fit$prior[["df"]], digits = digits), " degrees of freedom and scale ",
        format(x$fit$prior[["var"]], digits = digits), "\n", sep = "")
  }
  if (!is.null(x$fit$eb)) {
    p <- x$fit$eb$priors
    cat("Genes' tumor priors: muT - muN ~ Normal(", format(p[["shift_mean"]], digits = digits),
        ", ", format(p[["shift_var"]], digits = digits), "), tumor variances ",
        if (p[["var_df"]] > 0) paste0("scaled inverse chi-square with ",
                                      format(p[["var_df"]], digits = digits),
                                      " degrees of freedom and scale ",
                                      format(p[["var_scale"]], digits = digits))
        else "without a prior", "\n", sep = "")
  }
  cat("\nPer-gene estimates (log2 scale):\n")
  print(x$estimates, digits = digits, ...)
  invisible(x)
}

# The log-likelihood of the model at the fit, for every method the same
# function of the data (korvel_profile_loglik: the natural log of the density
# of the tumor cells' log2 values by the exact likelihood's integral, at the
# fit's purities with the tumor means and variances, and the matched design's
# variance ratio, at their maximum there). nobs counts the tumor cells of the
# genes that are not constant, which enter every method's log-likelihood
# alike. df counts the purities, two parameters per gene and the matched
# design's variance ratio (the normal parameters are estimated from the
# normal samples beforehand), for method = "ml" only: its value is the
# maximum of this likelihood, so AIC and BIC compare ml fits of the same
# data (the matched against the unmatched design). The other methods are
# other estimators of the same model, not other models: their value is this
# likelihood below its maximum, so any count of parameters would make ml win
# every comparison whatever the methods' accuracy, and their df is NA (AIC
# and BIC give NA for them).
logLik.korvel <- function(object, ...) {
  # Only the exact fit's value is the likelihood's maximum, and only where every
  # gene set the purities (the others are fitted at purities chosen without
  # them).
  held <- !is.null(object$purity_genes) &&
    any(!object$purity_genes & !is.na(object$tumor_mean))
  df <- if (object$settings$method == "ml" && !held) object$fit$parameters else NA_integer_
  structure(object$fit$loglik, df = df, nobs = object$fit$cells, class = "logLik")
}

coef.korvel <- function(object, ...) object$purity

# The covariance of the purities on the scale of their information
# intervals, the logit: the empirical-Bayes fit's, every part of their
# variance included (the genes', the normal parameters', the effective-genes
# factor's and the departures'); NA in the rows and columns of purities at a
# bound, whose intervals are one-sided. The other methods give none.
vcov.korvel <- function(object, ...) {
  if (is.null(object$fit$eb)) {
    interval_error(
      "vcov(): the covariance of the purities is the empirical-Bayes fit's (method = \"eb\"); ",
      "the ", kMethods[[object$settings$method]]$label, " gives ",
      if (kMethods[[object$settings$method]]$exact) "their standard errors alone (fit$fit$purity_se)"
      else "none")
  }
  v <- object$fit$eb$vcov
  v[is.nan(v)] <- NA_real_
  v
}

purity <- function(object, ...) UseMethod("purity")

purity.korvel <- function(object, ...) object$purity

# One row per tumor sample (what = "samples"; lower and upper the default
# 95% interval's bounds, NA without one; the joint fit's spread between its
# starts, the one method that has starts of random purities) or per gene
# (what = "genes"). annotation = TRUE adds the input's own annotation of
# those rows (its colData or rowData) after korvel's columns.
as.data.frame.korvel <- function(x, row.names = NULL, optional = FALSE,
                                 what = c("samples", "genes"), annotation = FALSE, ...) {
  what <- match.arg(what)
  if (!is.logical(annotation) || length(annotation) != 1L || is.na(annotation)) {
    stop("annotation must be TRUE or FALSE", call. = FALSE)
  }
  if (what == "samples") {
    sample <- names(x$purity)
    if (is.null(sample)) sample <- as.character(seq_along(x$purity))
    bounds <- unname(default_bounds(x))
    out <- data.frame(
      sample = sample, purity = unname(x$purity), lower = bounds[, 1], upper = bounds[, 2],
      at_bound = unname(x$at_bound), stringsAsFactors = FALSE
    )
    if (x$settings$method == "joint") out$spread <- unname(x$fit$spread)
    if (annotation) out <- with_annotation(out, x$col_data, which(x$groups == 1L), "colData")
  } else {
    gene <- names(x$normal_mean)
    if (is.null(gene)) gene <- as.character(seq_along(x$normal_mean))
    out <- data.frame(
      gene = gene, normal_mean = unname(x$normal_mean), normal_var = unname(x$normal_var),
      tumor_mean = unname(x$tumor_mean), tumor_var = unname(x$tumor_var),
      stringsAsFactors = FALSE
    )
    if (annotation) out <- with_annotation(out, x$row_data, seq_len(nrow(out)), "rowData")
  }
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

# korvel's table (ours) with the rows `rows` of the input's annotation
# (theirs: a data frame or DataFrame, or NULL for a plain matrix) joined on
# after it, every column of theirs with its name and values as they were.
# Where one of theirs has the name of one of ours, ours gives way: it becomes
# korvel_NAME (korvel_NAME.2, ... while that too is taken), and a message
# says so.
with_annotation <- function(ours, theirs, rows, what) {
  if (is.null(theirs) || ncol(theirs) == 0L) return(ours)
  theirs <- as.data.frame(theirs, optional = TRUE)[rows, , drop = FALSE]
  taken <- intersect(names(ours), names(theirs))
  for (name in taken) {
    new <- paste0("korvel_", name)
    k <- 1L
    while (new %in% c(names(ours), names(theirs))) {
      k <- k + 1L
      new <- paste0("korvel_", name, ".", k)
    }
    names(ours)[names(ours) == name] <- new
  }
  if (length(taken)) {
    message("korvel: the input's ", what, " has columns named ", paste(taken, collapse = ", "),
            "; korvel's are ", paste0("korvel_", taken, collapse = ", "), " here")
  }
  rownames(theirs) <- NULL
  cbind(ours, theirs)
}
