# A korvel result as a SummarizedExperiment: the input's genes and samples,
# the observed and the deconvolved expression (and, for the
# maximum-likelihood fit, its posterior standard deviation) as assays, the
# per-sample results with the default interval's bounds as colData, the
# per-gene estimates as rowData, and the settings, the fit report and the
# bootstrap replicates as metadata. SummarizedExperiment is suggested, not
# imported: the coercion loads it when it is used.

as_summarized_experiment <- function(fit) {
  if (!inherits(fit, "korvel")) {
    stop("as_summarized_experiment() needs a korvel result, not an object of class ",
         class(fit)[1], call. = FALSE)
  }
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE) ||
      !requireNamespace("S4Vectors", quietly = TRUE)) {
    stop("as_summarized_experiment() needs the SummarizedExperiment package; install it ",
         "from Bioconductor", call. = FALSE)
  }
  observed <- fit$observed
  tumor_cols <- which(fit$groups == 1L)
  samples <- ncol(observed)
  # Deconvolved values of the tumor samples; the normal samples have none.
  all_samples <- function(m) {
    out <- matrix(NA_real_, nrow(observed), samples, dimnames = dimnames(observed))
    out[, tumor_cols] <- m
    out
  }
  assays <- list(observed = observed, tumor = all_samples(fit$tumor))
  if (!is.null(fit$tumor_sd)) assays$tumor_sd <- all_samples(fit$tumor_sd)
  bounds <- default_bounds(fit)

  in_samples <- function(v, fill) {
    out <- rep(fill, samples)
    out[tumor_cols] <- unname(v)
    out
  }
  ours_col <- S4Vectors::DataFrame(
    group = ifelse(unname(fit$groups) == 1L, "tumor", "normal"),
    purity = in_samples(fit$purity, NA_real_),
    lower = in_samples(bounds[, 1], NA_real_),
    upper = in_samples(bounds[, 2], NA_real_),
    at_bound = in_samples(fit$at_bound, NA_character_),
    spread = in_samples(fit$fit$spread, NA_real_),
    row.names = colnames(observed)
  )
  ours_row <- S4Vectors::DataFrame(
    normal_mean = unname(fit$normal_mean), normal_var = unname(fit$normal_var),
    tumor_mean = unname(fit$tumor_mean), tumor_var = unname(fit$tumor_var),
    row.names = rownames(observed)
  )
  col_data <- merge_annotation(fit$col_data, ours_col)
  row_data <- merge_annotation(fit$row_data, ours_row)
  replaced <- c(colData = col_data$replaced, rowData = row_data$replaced)
  if (length(replaced)) {
    # A column of the user's own, such as a pathologist's purity, is worth a word.
    message("korvel: the input's columns ",
            paste0(sub("[0-9]+$", "", names(replaced)), "$", replaced, collapse = ", "),
            " are replaced by korvel's results of the same name")
  }
  SummarizedExperiment::SummarizedExperiment(
    assays = assays, colData = col_data$data, rowData = row_data$data,
    metadata = list(korvel = list(settings = fit$settings, fit = fit$fit,
                                  bootstrap = fit$bootstrap, call = fit$call))
  )
}

# The input's own annotation columns followed by korvel's (data); an input
# column of the same name as one of korvel's gives way to it (replaced).
merge_annotation <- function(theirs, ours) {
  if (is.null(theirs) || ncol(theirs) == 0L) return(list(data = ours, replaced = character()))
  theirs <- S4Vectors::DataFrame(theirs, check.names = FALSE)
  replaced <- intersect(colnames(theirs), colnames(ours))
  data <- cbind(theirs[, setdiff(colnames(theirs), replaced), drop = FALSE], ours)
  rownames(data) <- rownames(ours)
  list(data = data, replaced = replaced)
}

methods::setOldClass("korvel")

# as(fit, "SummarizedExperiment"). Defined at install time without the class
# of the target, which lives in a suggested package; as() finds the method by
# the two class names, and the method loads SummarizedExperiment.
suppressWarnings(methods::setAs("korvel", "SummarizedExperiment", function(from) {
  as_summarized_experiment(from)
}))
