# A korvel result as a SummarizedExperiment: the input's genes and samples,
# the observed and the deconvolved expression (and, for the fits of the exact
# likelihood, its posterior standard deviation) as assays, the input's own
# sample and gene annotation as it was, korvel's per-sample and per-gene
# results in one nested DataFrame column of colData and of rowData, and the
# settings, the fit report and the bootstrap replicates as metadata.

as_summarized_experiment <- function(fit) {
  if (!inherits(fit, "korvel")) {
    stop("as_summarized_experiment() needs a korvel result, not an object of class ",
         class(fit)[1], call. = FALSE)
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
  # A normal sample is pure normal by the model: its purity is 0, so that
  # the column serves model formulas and subsetting without NA. The fit
  # estimated none of it, so its interval and flags are NA.
  ours_col <- S4Vectors::DataFrame(
    group = ifelse(unname(fit$groups) == 1L, "tumor", "normal"),
    purity = in_samples(fit$purity, 0),
    lower = in_samples(bounds[, 1], NA_real_),
    upper = in_samples(bounds[, 2], NA_real_),
    at_bound = in_samples(fit$at_bound, NA_character_),
    row.names = colnames(observed)
  )
  if (fit$settings$method == "joint") ours_col$spread <- in_samples(fit$fit$spread, NA_real_)
  ours_row <- S4Vectors::DataFrame(
    normal_mean = unname(fit$normal_mean), normal_var = unname(fit$normal_var),
    tumor_mean = unname(fit$tumor_mean), tumor_var = unname(fit$tumor_var),
    row.names = rownames(observed)
  )
  col_data <- with_results(fit$col_data, ours_col, colnames(observed))
  row_data <- with_results(fit$row_data, ours_row, rownames(observed))
  moved <- c(colData = col_data$name, rowData = row_data$name)
  moved <- moved[moved != "korvel"]
  if (length(moved)) {
    message("korvel: the input's annotation already has a column named korvel; the results ",
            "are in ", paste0(names(moved), "$", moved, collapse = " and "))
  }
  SummarizedExperiment::SummarizedExperiment(
    assays = assays, colData = col_data$data, rowData = row_data$data,
    metadata = list(korvel = list(settings = fit$settings, fit = fit$fit,
                                  bootstrap = fit$bootstrap, call = fit$call))
  )
}

# The input's annotation (theirs; NULL for a plain matrix), every column as
# it was, with korvel's results (ours) as one more column holding them as a
# DataFrame: named korvel, or korvel.2, korvel.3, ... where the input has a
# column of that name (a result of an earlier round trip). Returns the data
# and the column's name.
with_results <- function(theirs, ours, names) {
  theirs <- if (is.null(theirs)) ours[, 0L, drop = FALSE]
            else S4Vectors::DataFrame(theirs, check.names = FALSE)
  rownames(theirs) <- names
  name <- "korvel"
  k <- 1L
  while (name %in% colnames(theirs)) {
    k <- k + 1L
    name <- paste0("korvel.", k)
  }
  theirs[[name]] <- ours
  list(data = theirs, name = name)
}

methods::setOldClass("korvel")

# as(fit, "SummarizedExperiment").
methods::setAs("korvel", "SummarizedExperiment", function(from) {
  as_summarized_experiment(from)
})
