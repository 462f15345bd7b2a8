# The rules that the R package and the command-line tool both apply, asked of
# the library (its header's "Rules the front ends share"), so that the two
# decide alike: the method fitted by default, the
# exact fit's default starts and the setting out of its range, the
# chi-square quantile, when starts disagree, when a bootstrap has too few
# replicates, how many to advise and what its intervals say of themselves,
# the information interval and the samples without one, the genes without
# variance, whether a matched layout pairs and how it pairs by patient,
# when too few cells or genes are informative, which deconvolved values lie
# far outside their gene's observed range, which columns of a reference hold
# its means and variances, which genes the exact fits leave out, and which
# data no fit can take a purity from.

# KORVEL_RULE_* of the header.
kRules <- c(purity_spread = 0L, informative_share = 1L, start_level = 2L, linear_max = 3L,
            linear_skew = 4L, far_reach = 5L, wide_interval = 6L)

rule_threshold <- function(name) .Call(C_korvel_r_rule_threshold, kRules[[name]])

# The p quantile of the chi-square distribution with df degrees of freedom,
# elementwise.
chisq_quantile <- function(p, df) {
  n <- max(length(p), length(df))
  .Call(C_korvel_r_chisq_quantile, rep_len(as.double(p), n), rep_len(as.double(df), n))
}

# The default purities of n starts of the maximum-likelihood fit under the
# settings options (ml_control()'s list).
ml_start_purities <- function(options, n) {
  .Call(C_korvel_r_ml_start_purities, options, as.integer(n))
}

# The first setting of options out of its range, by name, or NULL.
ml_bad_option <- function(options) .Call(C_korvel_r_ml_bad_option, options)

# The joint fit's starts: per tumor sample the largest difference of its
# purity between the chosen start and another that converged (spread), and
# whether that is beyond the rule's threshold (apart). purity: tumor samples x
# starts; capped: per start; chosen: 1-based, NA for none.
joint_starts_disagree <- function(purity, capped, chosen) {
  .Call(C_korvel_r_joint_starts_disagree, purity, capped,
        if (is.na(chosen)) -1L else as.integer(chosen) - 1L, rep(1L, nrow(purity)))
}

# The maximum-likelihood fit's starts that converged to a lower maximum,
# outside the chosen start's likelihood-ratio region: a logical per start.
# stopped: per start, the words of kMlStops; chosen: 1-based.
ml_starts_disagree <- function(loglik, stopped, chosen, tumors) {
  .Call(C_korvel_r_ml_starts_disagree, as.double(loglik), match(stopped, kMlStops) - 1L,
        as.integer(chosen) - 1L, as.integer(tumors))
}

# Whether percentile intervals at level from replicates values rest on the
# most extreme values alone.
bootstrap_too_few <- function(replicates, level) {
  .Call(C_korvel_r_bootstrap_too_few, as.integer(replicates), as.double(level))
}

# The replicates to advise for percentile intervals at level: some 1000, and
# enough for the level.
bootstrap_advised <- function(level) .Call(C_korvel_r_bootstrap_advised, as.double(level))

# What the bootstrap's percentile intervals at level say about themselves:
# the fewest replicates that gave a sample a purity (least), whether the
# bounds then rest on the outermost replicates alone (too_few), per sample
# the replicates without a purity (missing), and the samples whose purity
# lies outside its interval, where the replicates are not too few (outside).
# replicates: replicates x samples; purity per sample; bounds samples x 2.
bootstrap_checks <- function(replicates, purity, bounds, level) {
  r <- .Call(C_korvel_r_bootstrap_checks, t(replicates), as.double(purity),
             as.double(bounds[, 1]), as.double(bounds[, 2]), as.double(level))
  list(least = r$least, too_few = r$too_few, missing = r$missing, outside = which(r$outside))
}

# The information intervals at level of purities from the standard errors
# of their logits, one-sided for a purity at a bound that has one
# (korvel_information_interval_bounded; at_bound: the words of kBoundNames,
# NULL for all inside): a samples x 2 matrix of bounds, NaN where there is
# none.
information_interval <- function(purity, se, level, at_bound = NULL) {
  where <- if (is.null(at_bound)) NULL else match(at_bound, kBoundNames) - 1L
  .Call(C_korvel_r_information_interval, as.double(purity), as.double(se), as.double(level),
        where)
}

# What the empirical-Bayes fit leaves out on small data (korvel_eb_limits):
# few_tumors (no departures, no effective-genes factor) and few_genes (its
# priors rest on too few genes), with the thresholds.
eb_limits <- function(tumors, genes) {
  r <- .Call(C_korvel_r_eb_limits, as.integer(tumors), as.integer(genes))
  list(few_tumors = bitwAnd(r$limits, 1L) != 0L, few_genes = bitwAnd(r$limits, 2L) != 0L,
       min_tumors = r$min_tumors, min_genes = r$min_genes)
}

# The matched design's variance ratio at a bound of its range under the
# settings options (korvel_ratio_at_bound): "none", "lower" or "upper".
ratio_at_bound <- function(ratio, options) {
  kBoundNames[.Call(C_korvel_r_ratio_at_bound, as.double(ratio), options) + 1L]
}

# The tumor samples whose interval (bounds: samples x 2) is wider than the
# rule's threshold, and the part of their variance that dominates them
# (korvel_wide_intervals; parts: samples x 4 as the empirical-Bayes fit
# gives them): which (1-based), the dominant part's name (NA for none) and
# what the library says of it (korvel_wide_intervals_why).
kEbParts <- c("genes", "normal", "factor", "departures")  # KORVEL_EB_PART_*

wide_intervals <- function(bounds, parts) {
  r <- .Call(C_korvel_r_wide_intervals, as.double(bounds[, 1]), as.double(bounds[, 2]),
             if (is.null(parts)) NULL else as.double(t(parts)))
  list(which = which(r$wide),
       part = if (r$dominant < 0L) NA_character_ else kEbParts[r$dominant + 1L], why = r$why)
}

# The samples whose purity is a number inside the fit's bounds but has no
# standard error, so no information interval. at_bound: the words of
# kBoundNames.
without_interval <- function(purity, se, at_bound) {
  which(.Call(C_korvel_r_without_interval, as.double(purity), as.double(se),
              match(at_bound, kBoundNames) - 1L))
}

# The genes with a fitted normal or tumor variance of 0.
zero_variance <- function(normal_var, tumor_var) {
  which(.Call(C_korvel_r_zero_variance, as.double(normal_var), as.double(tumor_var)))
}

# The column (1-based) of the first tumor sample of the matched design that
# does not directly follow a normal sample, or NA when every one does.
unpaired_tumor <- function(codes) {
  column <- .Call(C_korvel_r_unpaired_tumor, as.integer(codes))
  if (column < 0L) NA_integer_ else column + 1L
}

few_informative <- function(informative, mixed_cells) {
  .Call(C_korvel_r_few_informative, as.integer(informative), as.integer(mixed_cells))
}

# The method korvel() fits when the caller names none, in the matched design
# or not (korvel_default_method: "eb" or "ml").
default_method <- function(matched) .Call(C_korvel_r_default_method, matched)

# The exact fits' intervals rest on too few genes: the genes whose values
# vary over the tumor samples (informative), the fewest that are enough
# (least, NA where no number is), whether they fall short (few), and the
# genes' worth of information per purity the rule asks for (per_purity).
ml_too_few_genes <- function(x, codes) {
  r <- .Call(C_korvel_r_ml_too_few_genes, x, as.integer(codes))
  if (r$least < 0L) r$least <- NA_integer_
  r
}

# Deconvolved values (tumor: genes x tumor samples) more than the rule's 4
# log2 units outside their gene's range in x (all samples): per tumor sample
# their count.
far_from_observed <- function(tumor, x, codes) {
  full <- matrix(NA_real_, nrow(x), ncol(x))
  full[, codes == 1L] <- tumor
  .Call(C_korvel_r_far_from_observed, t(full), x, as.integer(codes))[codes == 1L]
}

# The matched design by patient (korvel_pair_by_patient): patient per sample
# (NA for none); the status ("ok", "no_patient", "not_one_each",
# "columns_disagree"), the sample it names (at, 1-based) and, when "ok", the
# columns in the library's matched layout (order, 1-based).
kPairStatus <- c("ok", "no_patient", "not_one_each", "columns_disagree")  # KORVEL_PAIRS_*

pair_by_patient <- function(codes, patient) {
  r <- .Call(C_korvel_r_pair_by_patient, as.integer(codes), as.character(patient))
  if (r$status < 0L) stop("korvel: out of memory pairing the samples by patient", call. = FALSE)
  list(status = kPairStatus[r$status + 1L], at = r$at + 1L, order = r$order + 1L)
}

# Which columns of a reference hold the means and the variances, by their
# names (korvel_reference_columns; NULL names: none): the status ("ok",
# "no_means", "two_means", "two_variances"), each column's kind ("other",
# "mean", "var") and the columns (mean, var; 1-based, NA for none).
kReferenceStatus <- c("ok", "no_means", "two_means", "two_variances")  # KORVEL_REFERENCE_*

reference_columns_by_name <- function(names, n) {
  if (is.null(names)) names <- rep(NA_character_, n)
  r <- .Call(C_korvel_r_reference_columns, as.character(names))
  if (r$status < 0L) stop("korvel: out of memory reading the reference's names", call. = FALSE)
  column <- function(k) if (k < 0L) NA_integer_ else k + 1L
  list(status = kReferenceStatus[r$status + 1L], kind = c("other", "mean", "var")[r$kind + 1L],
       mean = column(r$mean), var = column(r$variance))
}

# Per gene, whether its normal or its tumor values are all equal, the genes
# the exact fits leave out (constant), and for those the normal estimates the
# front ends give them (normal_mean, normal_var: the mean and sample variance
# of their normal samples; korvel_constant_genes).
constant_genes <- function(x, codes) .Call(C_korvel_r_constant_genes, x, as.integer(codes))

# Data that no fit can take a purity from (korvel_degenerate_data), as the
# problem of kind "degenerate", or none: fewer than two genes that vary over
# the tumor samples, or tumor samples indistinguishable from the normal
# samples by a test of their differences gene by gene. x: the data as the fit
# takes them (genes x samples, each tumor sample after its normal sample in
# the matched design).
degenerate_problem <- function(x, codes, matched) {
  r <- .Call(C_korvel_r_degenerate_data, x, as.integer(codes), matched)
  if (r$verdict == 1L) {
    return(c(degenerate = paste0(
      "fewer than two of the genes in the fit vary over the tumor samples, so each tumor ",
      "sample gives no more values than its purity and the genes' own tumor parameters take: ",
      "the data do not determine the purities, whatever their intervals say")))
  }
  if (r$verdict != 2L) return(character())
  c(degenerate = sprintf(paste0(
    "the tumor samples are indistinguishable from the normal samples by a test of their ",
    "differences (the mean z^2 of each gene's %s is %.2f over %d genes, at most %.2f where ",
    "they are alike): such data cannot tell a purity from tumor cells that express like ",
    "normal ones, so the purities and their intervals say nothing of the tumor content; check ",
    "that the groups are right and that no tumor column is a copy of a normal one"),
    if (matched) {
      paste("signed-rank statistic of the tumor samples' differences from their own normal",
            "samples")
    } else {
      "rank-sum statistic of its tumor values against its normal values"
    }, r$statistic, r$genes, r$limit))
}

# The convergence problems of an exact or empirical-Bayes fit element that
# the warnings give (korvel_fit_problems): by kind ("converged": the exact
# fit that gave the results; "eb_not_finite": the empirical-Bayes fit could
# not start; "eb_converged": the empirical-Bayes fit's; "eb_not_positive":
# its curvature at the result), each with the remedies that changed such
# fits' outcome ("more_steps", "more_starts", "eb", "ml").
kRemedies <- c(more_steps = 1L, more_starts = 2L, eb = 4L, ml = 8L)  # KORVEL_REMEDY_*

fit_convergence <- function(fit) {
  eb <- identical(fit$method, "eb")
  r <- .Call(C_korvel_r_fit_problems, eb, fit$converged, match(fit$stopped, kMlStops) - 1L,
             eb && fit$eb$converged,
             if (eb) match(fit$eb$problem, kEbProblems) - 1L else 0L)
  kinds <- c("converged", "eb_not_finite", "eb_converged", "eb_not_positive")
  found <- bitwAnd(r$problems, c(1L, 2L, 4L, 8L)) != 0L
  remedies <- lapply(r$remedies[found], function(m) names(kRemedies)[bitwAnd(m, kRemedies) != 0L])
  stats::setNames(remedies, kinds[found])
}
