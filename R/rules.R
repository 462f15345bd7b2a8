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
            linear_skew = 4L, far_reach = 5L)

rule_threshold <- function(name) {
  .C(C_korvel_r_rule_threshold, rule = kRules[[name]], value = double(1))$value
}

# The p quantile of the chi-square distribution with df degrees of freedom,
# elementwise.
chisq_quantile <- function(p, df) {
  n <- max(length(p), length(df))
  .C(C_korvel_r_chisq_quantile, p = rep_len(as.double(p), n), df = rep_len(as.double(df), n),
     n = as.integer(n), q = double(n))$q
}

# The default purities of n starts of the maximum-likelihood fit under the
# settings options (ml_control()'s list).
ml_start_purities <- function(options, n) {
  v <- ml_option_vectors(options)
  .C(C_korvel_r_ml_start_purities, ints = v$ints, doubles = v$doubles, n = as.integer(n),
     purity = double(n))$purity
}

# The first setting of options out of its range, by name, or NULL.
ml_bad_option <- function(options) {
  v <- ml_option_vectors(options)
  name <- .C(C_korvel_r_ml_bad_option, ints = v$ints, doubles = v$doubles, start = v$start,
             name = "")$name
  if (nzchar(name)) name else NULL
}

# The joint fit's starts: per tumor sample the largest difference of its
# purity between the chosen start and another that converged (spread), and
# whether that is beyond the rule's threshold (apart). purity: tumor samples x
# starts; capped: per start; chosen: 1-based, NA for none.
joint_starts_disagree <- function(purity, capped, chosen) {
  n <- nrow(purity)
  r <- .C(C_korvel_r_joint_starts_disagree, starts = ncol(purity), samples = n,
          start_purity = as.double(purity), capped = as.integer(capped),
          chosen = if (is.na(chosen)) -1L else as.integer(chosen) - 1L,
          groups = rep(1L, n), spread = double(n), apart = integer(n))
  list(spread = r$spread, apart = r$apart == 1L)
}

# The maximum-likelihood fit's starts that converged to a lower maximum,
# outside the chosen start's likelihood-ratio region: a logical per start.
# stopped: per start, the words of kMlStops; chosen: 1-based.
ml_starts_disagree <- function(loglik, stopped, chosen, tumors) {
  k <- length(loglik)
  .C(C_korvel_r_ml_starts_disagree, starts = k, loglik = as.double(loglik),
     stop = match(stopped, kMlStops) - 1L, chosen = as.integer(chosen) - 1L,
     tumors = as.integer(tumors), apart = integer(k))$apart == 1L
}

# Whether percentile intervals at level from replicates values rest on the
# most extreme values alone.
bootstrap_too_few <- function(replicates, level) {
  .C(C_korvel_r_bootstrap_too_few, replicates = as.integer(replicates),
     level = as.double(level), too_few = 0L)$too_few == 1L
}

# The replicates to advise for percentile intervals at level: some 1000, and
# enough for the level.
bootstrap_advised <- function(level) {
  .C(C_korvel_r_bootstrap_advised, level = as.double(level), advised = 0L)$advised
}

# What the bootstrap's percentile intervals at level say about themselves:
# the fewest replicates that gave a sample a purity (least), whether the
# bounds then rest on the outermost replicates alone (too_few), per sample
# the replicates without a purity (missing), and the samples whose purity
# lies outside its interval, where the replicates are not too few (outside).
# replicates: replicates x samples; purity per sample; bounds samples x 2.
bootstrap_checks <- function(replicates, purity, bounds, level) {
  n <- ncol(replicates)
  r <- .C(C_korvel_r_bootstrap_checks, replicates = as.double(t(replicates)),
          n_replicates = nrow(replicates), samples = n, purity = as.double(purity),
          lower = as.double(bounds[, 1]), upper = as.double(bounds[, 2]),
          level = as.double(level), missing = integer(n), outside = integer(n), least = 0L,
          found = 0L, NAOK = TRUE)
  list(least = r$least, too_few = bitwAnd(r$found, 1L) != 0L, missing = r$missing,
       outside = which(r$outside == 1L))
}

# The information intervals at level of purities from the standard errors
# of their logits: a samples x 2 matrix of bounds, NaN where there is none.
information_interval <- function(purity, se, level) {
  n <- length(purity)
  r <- .C(C_korvel_r_information_interval, n = n, purity = as.double(purity),
          se = as.double(se), level = as.double(level), lower = double(n), upper = double(n),
          NAOK = TRUE)
  cbind(r$lower, r$upper)
}

# The samples whose purity is a number inside the fit's bounds but has no
# standard error, so no information interval. at_bound: the words of
# kBoundNames.
without_interval <- function(purity, se, at_bound) {
  n <- length(purity)
  which(.C(C_korvel_r_without_interval, samples = n, purity = as.double(purity),
           se = as.double(se), at_bound = match(at_bound, kBoundNames) - 1L, none = integer(n),
           count = 0L, NAOK = TRUE)$none == 1L)
}

# The genes with a fitted normal or tumor variance of 0.
zero_variance <- function(normal_var, tumor_var) {
  n <- length(normal_var)
  which(.C(C_korvel_r_zero_variance, genes = n, normal_var = as.double(normal_var),
           tumor_var = as.double(tumor_var), zero = integer(n), count = 0L,
           NAOK = TRUE)$zero == 1L)
}

# The column (1-based) of the first tumor sample of the matched design that
# does not directly follow a normal sample, or NA when every one does.
unpaired_tumor <- function(codes) {
  column <- .C(C_korvel_r_unpaired_tumor, groups = as.integer(codes),
               samples = length(codes), column = 0L)$column
  if (column < 0L) NA_integer_ else column + 1L
}

few_informative <- function(informative, mixed_cells) {
  .C(C_korvel_r_few_informative, informative = as.integer(informative),
     mixed_cells = as.integer(mixed_cells), few = 0L)$few == 1L
}

# The method korvel() fits when the caller names none, in the matched design
# or not (korvel_default_method: "eb" or "ml").
default_method <- function(matched) {
  .C(C_korvel_r_default_method, matched = as.integer(matched), name = "")$name
}

# The exact fits' intervals rest on too few genes: the genes whose values
# vary over the tumor samples (informative), the fewest that are enough
# (least, NA where no number is), whether they fall short (few), and the
# genes' worth of information per purity the rule asks for (per_purity).
ml_too_few_genes <- function(x, codes) {
  r <- .C(C_korvel_r_ml_too_few_genes, data = x, groups = as.integer(codes),
          n_samples = ncol(x), n_genes = nrow(x), informative = 0L, least = 0L, few = 0L,
          per_purity = 0L)
  list(informative = r$informative, least = if (r$least < 0L) NA_integer_ else r$least,
       few = r$few == 1L, per_purity = r$per_purity)
}

# Deconvolved values (tumor: genes x tumor samples) more than the rule's 4
# log2 units outside their gene's range in x (all samples): per tumor sample
# their count.
far_from_observed <- function(tumor, x, codes) {
  full <- matrix(NA_real_, nrow(x), ncol(x))
  full[, codes == 1L] <- tumor
  .C(C_korvel_r_far_from_observed, deconvolved = as.double(t(full)), data = x,
     groups = as.integer(codes), n_samples = ncol(x), n_genes = nrow(x),
     per_sample = integer(ncol(x)), far = 0L, NAOK = TRUE)$per_sample[codes == 1L]
}

# The matched design by patient (korvel_pair_by_patient): patient per sample
# (NA for none); the status ("ok", "no_patient", "not_one_each",
# "columns_disagree"), the sample it names (at, 1-based) and, when "ok", the
# columns in the library's matched layout (order, 1-based).
kPairStatus <- c("ok", "no_patient", "not_one_each", "columns_disagree")  # KORVEL_PAIRS_*

pair_by_patient <- function(codes, patient) {
  n <- length(codes)
  r <- .C(C_korvel_r_pair_by_patient, groups = as.integer(codes),
          patient = ifelse(is.na(patient), "", as.character(patient)), samples = n,
          order = integer(n), count = 0L, at = 0L, status = 0L)
  if (r$status < 0L) stop("korvel: out of memory pairing the samples by patient", call. = FALSE)
  list(status = kPairStatus[r$status + 1L], at = r$at + 1L,
       order = r$order[seq_len(r$count)] + 1L)
}

# Which columns of a reference hold the means and the variances, by their
# names (korvel_reference_columns; NULL names: none): the status ("ok",
# "no_means", "two_means", "two_variances"), each column's kind ("other",
# "mean", "var") and the columns (mean, var; 1-based, NA for none).
kReferenceStatus <- c("ok", "no_means", "two_means", "two_variances")  # KORVEL_REFERENCE_*

reference_columns_by_name <- function(names, n) {
  names <- if (is.null(names)) rep("", n) else ifelse(is.na(names), "", names)
  r <- .C(C_korvel_r_reference_columns, names = as.character(names), n = as.integer(n),
          kind = integer(n), mean = 0L, variance = 0L, status = 0L)
  if (r$status < 0L) stop("korvel: out of memory reading the reference's names", call. = FALSE)
  column <- function(k) if (k < 0L) NA_integer_ else k + 1L
  list(status = kReferenceStatus[r$status + 1L], kind = c("other", "mean", "var")[r$kind + 1L],
       mean = column(r$mean), var = column(r$variance))
}

# Per gene, whether its normal or its tumor values are all equal, the genes
# the exact fits leave out (constant), and for those the normal estimates the
# front ends give them (normal_mean, normal_var: the mean and sample variance
# of their normal samples; korvel_constant_genes).
constant_genes <- function(x, codes) {
  n <- nrow(x)
  r <- .C(C_korvel_r_constant_genes, data = as.double(x), groups = as.integer(codes),
          n_samples = ncol(x), n_genes = n, constant = integer(n), normal_mean = double(n),
          normal_var = double(n), NAOK = TRUE)
  list(constant = r$constant == 1L, normal_mean = r$normal_mean, normal_var = r$normal_var)
}

# Data that no fit can take a purity from (korvel_degenerate_data), as the
# problem of kind "degenerate", or none: fewer than two genes that vary over
# the tumor samples, or tumor samples indistinguishable from the normal
# samples by a test of their differences gene by gene. x: the data as the fit
# takes them (genes x samples, each tumor sample after its normal sample in
# the matched design).
degenerate_problem <- function(x, codes, matched) {
  r <- .C(C_korvel_r_degenerate_data, data = as.double(x), groups = as.integer(codes),
          n_samples = ncol(x), n_genes = nrow(x), matched = as.integer(matched),
          statistic = double(1), limit = double(1), genes = 0L, verdict = 0L, NAOK = TRUE)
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
# fit that gave the results; "fallback"; "eb_converged": the empirical-Bayes
# step), each with the remedies that changed such fits' outcome ("more_steps",
# "more_starts", "eb", "ml").
kRemedies <- c(more_steps = 1L, more_starts = 2L, eb = 4L, ml = 8L)  # KORVEL_REMEDY_*

fit_convergence <- function(fit) {
  eb <- identical(fit$method, "eb")
  r <- .C(C_korvel_r_fit_problems, eb = as.integer(eb), converged = as.integer(fit$converged),
          stop = match(fit$stopped, kMlStops) - 1L,
          eb_converged = as.integer(eb && fit$eb$converged),
          fallback = if (eb) match(fit$eb$fallback, kEbFallbacks) - 1L else 0L,
          remedies = integer(3), problems = 0L)
  kinds <- c("converged", "fallback", "eb_converged")
  found <- bitwAnd(r$problems, c(1L, 2L, 4L)) != 0L
  remedies <- lapply(r$remedies[found], function(m) names(kRemedies)[bitwAnd(m, kRemedies) != 0L])
  stats::setNames(remedies, kinds[found])
}
