# The input matrix of korvel(): the supported classes of expr, its values
# (numbers whose power of 2 is a positive double, on the log2 scale and not
# linear), its names, and the reference of method = "reference". Errors
# through fail() (check.R).

# The input as korvel() works with it: x, a genes x samples double matrix
# with the input's dimnames; the input's own sample and gene annotations
# (colData and rowData of a SummarizedExperiment, phenoData and featureData of
# an ExpressionSet; NULL for other inputs); and which assay was used.
# ExpressionSet and SummarizedExperiment objects give the assay chosen by
# `assay` (by name or number; the first by default); matrices of the Matrix
# package, DelayedArray matrices (HDF5) and data frames of numeric columns
# are converted.
#
# With counts = TRUE the input is RNA-seq counts (korvel(counts = ), see
# genes.R): its name in messages is "counts", a SummarizedExperiment gives
# its assay named "counts" by default, and the values are checked as counts
# there rather than as log2 expression here.
korvel_input <- function(expr, assay = NULL, counts = FALSE) {
  col_data <- NULL
  row_data <- NULL
  assay_name <- NULL
  name <- if (counts) "counts" else "expr"
  if (!is.null(assay) && !(is_expression_set(expr) || is_summarized_experiment(expr))) {
    fail("assay = picks an assay of a SummarizedExperiment or ExpressionSet; ", name, " is a ",
         class(expr)[1])
  }
  if (is_expression_set(expr)) {
    if (!requireNamespace("Biobase", quietly = TRUE)) {
      fail("expr is an ExpressionSet; install the Biobase package to use it")
    }
    available <- Biobase::assayDataElementNames(expr)
    # exprs, the assay of exprs(), comes first whatever order the object keeps.
    available <- c(intersect("exprs", available), setdiff(available, "exprs"))
    assay_name <- pick_assay(assay, available)
    col_data <- Biobase::pData(expr)
    row_data <- Biobase::fData(expr)
    expr <- Biobase::assayDataElement(expr, assay_name)
  } else if (is_summarized_experiment(expr)) {
    assays <- SummarizedExperiment::assays(expr)
    if (length(assays) == 0L) fail(name, " is a SummarizedExperiment without assays")
    available <- names(assays)
    if (is.null(available)) available <- rep("", length(assays))
    if (counts && is.null(assay)) {
      if (!"counts" %in% available) {
        fail("counts is a SummarizedExperiment without an assay named counts; its assays: ",
             paste0("'", available, "'", collapse = ", "), ". Name the assay of counts with ",
             "assay =")
      }
      assay <- "counts"
    }
    which <- pick_assay(assay, available, numbered = TRUE)
    assay_name <- if (nzchar(available[which])) available[which] else which
    col_data <- SummarizedExperiment::colData(expr)
    row_data <- SummarizedExperiment::rowData(expr)
    expr <- as.matrix(SummarizedExperiment::assay(expr, which, withDimnames = TRUE))
  } else if (is_delayed_array(expr)) {
    expr <- realized_matrix(expr)
  } else if (methods::is(expr, "Matrix")) {
    # A matrix of the Matrix package (sparse or dense): its values as a base matrix.
    expr <- as.matrix(expr)
  } else if (is.data.frame(expr)) {
    numeric_cols <- vapply(expr, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      j <- which(!numeric_cols)[1]
      fail(name, ": column ", position(names(expr), j, "column"),
           " of the data frame is not numeric")
    }
    expr <- as.matrix(expr)
  }
  what <- if (is.null(assay_name)) name else paste0(name, " (assay ", format_assay(assay_name),
                                                     ")")
  x <- if (counts) input_matrix(expr, what, "of RNA-seq counts (or a DGEList)")
       else expression_matrix(expr, what)
  list(x = x, col_data = col_data, row_data = row_data, assay = assay_name, what = what)
}

# A DelayedArray (an HDF5Array's HDF5Matrix, a DelayedMatrix of operations on
# one) is realised in memory as a base matrix, block by block through
# DelayedArray's own as.matrix(): korvel() works on the whole matrix, which
# then takes 8 bytes per value (160 MB for 20,000 genes x 1,000 samples)
# besides the copy korvel() passes to the library. An assay of a
# SummarizedExperiment is realised the same way, by as.matrix() above.
is_delayed_array <- function(x) methods::is(x, "DelayedArray")

realized_matrix <- function(x) {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) {
    fail("expr is a ", class(x)[1], "; install the DelayedArray package to read it")
  }
  if (length(dim(x)) != 2L) {
    fail("expr is a ", class(x)[1], " of ", length(dim(x)), " dimensions; korvel() needs ",
         "a matrix of genes in rows and samples in columns")
  }
  as.matrix(x)
}

format_assay <- function(a) if (is.character(a)) paste0("'", a, "'") else a

is_expression_set <- function(x) methods::is(x, "ExpressionSet")
is_summarized_experiment <- function(x) methods::is(x, "SummarizedExperiment")

# The assay that `assay` names or numbers among `available` (the names, in
# order); NULL is the first. Returns the name, or with numbered = TRUE the
# position.
pick_assay <- function(assay, available, numbered = FALSE) {
  listing <- if (any(nzchar(available))) {
    paste0("; its assays: ", paste0("'", available, "'", collapse = ", "))
  } else {
    paste0("; it has ", plural(length(available), "unnamed assay"))
  }
  if (is.null(assay)) {
    k <- 1L
  } else if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    k <- match(assay, available)
    if (is.na(k)) fail("assay = '", assay, "' is not an assay of expr", listing)
  } else if (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
             assay == round(assay)) {
    k <- as.integer(assay)
    if (k < 1L || k > length(available)) {
      fail("assay = ", assay, " is not an assay of expr", listing)
    }
  } else {
    fail("assay must be the name or the number of one assay of expr", listing)
  }
  if (numbered) k else available[k]
}

# expr as a genes x samples double matrix with its dimnames (kind: what its
# values are, for the message).
input_matrix <- function(expr, what, kind) {
  if (!is.matrix(expr) || !is.numeric(expr)) {
    fail(what, " must be a numeric matrix ", kind, ", genes in rows and samples ",
         "in columns (or an ExpressionSet or SummarizedExperiment)")
  }
  if (nrow(expr) < 1L) fail(what, " has no genes (rows)")
  if (as.double(nrow(expr)) * ncol(expr) > .Machine$integer.max) {
    fail(what, " has ", nrow(expr), " x ", ncol(expr), " values, more than the ",
         .Machine$integer.max, " that one call can pass")
  }
  x <- expr
  storage.mode(x) <- "double"
  check_names(x, what)
  x
}

# expr as a genes x samples double matrix with its dimnames, every value
# finite and 2^x a finite positive double.
expression_matrix <- function(expr, what = "expr") {
  x <- input_matrix(expr, what, "of log2 expression")
  bad <- which(!is.finite(x))
  if (length(bad) > 0L) {
    fail(what, " has ", plural(length(bad), "value"), " that ",
         if (length(bad) == 1L) "is" else "are", " not a finite number (NA, NaN or Inf)",
         "; the first is ", format(x[bad[1]]), " at ", cell_at(x, bad[1]))
  }
  # The library works with 2^x; outside this range 2^x is not a finite
  # positive double.
  bad <- which(x >= 1024 | x < -1074)
  if (length(bad) > 0L) {
    fail(what, " has ", plural(length(bad), "value"), " outside [-1074, 1024), where 2^x ",
         "is not a finite positive number; the first is ", format(x[bad[1]]), " at ",
         cell_at(x, bad[1]), ". korvel() expects log2 expression: are these linear-scale ",
         "values? Give counts as counts = , or log2(x + 1) of TPM.")
  }
  x
}

# "gene 'g05' (row 5), sample 'N1' (column 1)" for the k-th value of x.
cell_at <- function(x, k) {
  i <- (k - 1L) %% nrow(x) + 1L
  j <- (k - 1L) %/% nrow(x) + 1L
  paste0("gene ", position(rownames(x), i, "row"), ", sample ",
         position(colnames(x), j, "column"))
}

# Sample and gene names key every result (and the rows of a reference), so a
# name that stands twice would make two results indistinguishable.
check_names <- function(x, what) {
  samples <- colnames(x)
  k <- anyDuplicated(samples)
  if (k > 0L) {
    first <- match(samples[k], samples)
    fail(what, " has the sample name '", samples[k], "' twice (columns ", first, " and ", k,
         "); every sample needs a name of its own")
  }
  genes <- rownames(x)
  k <- anyDuplicated(genes)
  if (k > 0L) {
    first <- match(genes[k], genes)
    n <- sum(duplicated(genes))
    fail(what, " has the gene name '", genes[k], "' twice (rows ", first, " and ", k, ")",
         if (n > 1L) paste0(", and ", plural(n - 1L, "more repeat")) else "",
         "; give every gene a name of its own, for instance with ",
         "rownames(expr) <- make.unique(rownames(expr)), or combine the repeated rows")
  }
  invisible()
}

# The scale of the data, by the library's rule (korvel_expression_scale, as
# for the command-line tool): data on another scale than log2 expression are
# refused, or warned of, by the name of their scale (see the header for the
# thresholds): linear (the largest value above 30 and right-skewed, as linear
# expression is), unusually large (above 30 without the skew, as of log2 data
# shifted by a constant: warned), z-scored or centred genes (more than half
# with a mean of about 0 over all samples or the normal samples), tiny or
# rescaled values (none beyond -1 to 1), log10 (the largest 6 or less and
# q99 - q01 5.5 or less: refused with 1000 genes or more, else warned) and
# natural logs (with 1000 genes or more, the largest 11.5 or less and q01 at
# least 0: warned). codes: the group codes, whose normal samples the
# centring is looked for over too.
#
# Then what the method needs: the model of the joint and the reference fit
# integrates the tumor part from linear value 1 upwards and counts a cell as
# informative when what remains after the normal part exceeds 1 (linear), so
# it holds for linear values of at least 1 only: log2 values below 0 are
# outside it. The exact likelihood's fits (ml, eb) take any value (log-CPM,
# negative log2). Values of 1024 or more are refused by expression_matrix().
check_scale <- function(x, method, what = "expr", codes = NULL) {
  scale <- expression_scale(x, codes)
  if (scale$scale != "log2") {
    text <- scale_message(scale, what)
    if (scale$refuse) fail(text)
    warning("korvel(): ", text, call. = FALSE)
  }
  floor <- kMethods[[method]]$min_log2
  bad <- which(x < floor)
  if (length(bad) > 0L) {
    fail(what, " has ", plural(length(bad), "value"), " below ", floor, " (log2); the first is ",
         format(x[bad[1]]), " at ", cell_at(x, bad[1]), ". method = \"", method,
         "\" needs linear values of at least ", 2^floor, " (log2 of at least ", floor,
         "): for TPM use log2(x + 1), and do not center or scale the data; ",
         "method = \"eb\" and method = \"ml\" take any log2 value, and counts = RNA-seq counts")
  }
  invisible()
}

# KORVEL_SCALE_* of the header, in their order.
kScales <- c("log2", "large", "linear", "natural_log", "log10", "tiny", "centred", "z_scored")

# korvel_expression_scale: the scale's name, whether it is refused, the
# largest value, the skew, the share of centred genes and the threshold.
expression_scale <- function(x, codes = NULL) {
  r <- .Call(C_korvel_r_expression_scale, x,
             if (is.null(codes)) rep(1L, ncol(x)) else as.integer(codes))
  r$scale <- kScales[r$scale + 1L]
  r
}

# What korvel() says of data on scale (expression_scale()), the wording the
# command-line tool's (cli/inputs.cpp) follows.
scale_message <- function(scale, what) {
  share <- paste0(format(round(100 * scale$centred_share)), "%")
  before <- function(step) {
    paste0("korvel() needs log2 expression that keeps each gene's level, which the mixture ",
           "of tumor and normal cells adds on the linear scale: give the log2 expression ",
           "before ", step)
  }
  switch(scale$scale,
    linear = paste0(what, " looks like linear-scale expression: its largest value is ",
                    format(scale$largest), " and its values are heavily right-skewed ",
                    "((q99 - q50) / (q50 - q1) = ", format(scale$skew, digits = 3),
                    "); korvel() expects log2 expression: give counts as counts = , or ",
                    "log2(x + 1) of TPM"),
    large = paste0("the largest value of ", what, " is ", format(scale$largest),
                   ", unusually large for log2 expression (2^", format(scale$bound),
                   " is about 10^9); check the scale of the data"),
    z_scored = paste0(what, " looks z-scored: ", share, " of its genes that vary have a mean ",
                      "of about 0 (over all samples or the normal samples) and a standard ",
                      "deviation of 1; ", before("scaling")),
    centred = paste0(what, " looks centred: ", share, " of its genes that vary have a mean ",
                     "of about 0 (over all samples or the normal samples); ",
                     before("centring")),
    tiny = paste0("no value of ", what, " lies beyond -1 to 1 (the largest is ",
                  format(scale$largest, digits = 3), "): log2 expression spans several ",
                  "units, so the values look rescaled; give log2 expression"),
    log10 = paste0(what, " looks like log10 expression: its largest value is ",
                   format(scale$largest, digits = 3), " and its values span ",
                   format(scale$spread, digits = 2), " (q99 - q01), where log2 expression of ",
                   "1000 genes or more reaches beyond ", format(scale$bound), " (2^",
                   format(scale$bound), " is ", 2^scale$bound, ") and spans more; ",
                   if (scale$refuse) "give log2 expression (log10 values times log2(10))"
                   else "if it is, give it times log2(10)"),
    natural_log = paste0(what, " looks like natural-log expression: its largest value is ",
                         format(scale$largest, digits = 3), ", where log2 expression of a ",
                         "whole experiment (1000 genes or more) reaches 12 and beyond, and ",
                         "natural logs stay below ", format(scale$bound), "; if it is, give ",
                         "it divided by log(2)")
  )
}

# The reference of method = "reference" as the library wants it: an nG x 2
# column-major matrix flattened to a vector, the tumor means of all genes
# followed by their variances (log2). The reference fit uses only the means
# (its distance of a sample to the profile), so a vector of means, or a
# single column, is enough; the variances, when given, are checked and passed
# on. Columns are read by name (reference_columns()); rows are matched to the
# genes by name when both have names, and taken in order otherwise.
reference_vector <- function(reference, x) {
  kinds <- paste0("a numeric vector of per-gene tumor means, or a matrix or data frame with ",
                  "columns named mean and var (log2)")
  if (is.null(reference)) fail("method = \"reference\" needs a reference: ", kinds)
  if (is.data.frame(reference)) {
    # Automatic row names (1, 2, ...) are no gene names.
    ref_names <- if (.row_names_info(reference) > 0L) row.names(reference) else NULL
  } else if (is.numeric(reference) && (is.matrix(reference) || is.null(dim(reference)))) {
    ref_names <- if (is.matrix(reference)) rownames(reference) else names(reference)
    if (!is.matrix(reference)) reference <- matrix(reference, ncol = 1L,
                                                  dimnames = list(ref_names, "mean"))
  } else {
    fail("reference must be ", kinds)
  }
  columns <- reference_columns(reference)
  reference <- reference[, unlist(columns), drop = FALSE]
  numeric_cols <- vapply(seq_len(ncol(reference)), function(j) is.numeric(reference[, j]),
                         logical(1))
  if (!all(numeric_cols)) {
    fail("reference: column ", position(colnames(reference), which(!numeric_cols)[1],
                                        "column"), " is not numeric")
  }
  reference <- as.matrix(reference)
  if (!is.null(ref_names) && !is.null(rownames(x))) {
    if (anyDuplicated(ref_names)) {
      fail("reference has duplicated row names, such as '",
           ref_names[anyDuplicated(ref_names)], "'")
    }
    rows <- match(rownames(x), ref_names)
    if (anyNA(rows)) {
      missing <- rownames(x)[is.na(rows)]
      fail("reference has no row for ", plural(length(missing), "gene"), " of expr, ",
           "such as '", missing[1], "'")
    }
    reference <- reference[rows, , drop = FALSE]
  } else if (nrow(reference) != nrow(x)) {
    fail("reference has ", plural(nrow(reference), "row"), " but expr has ",
         plural(nrow(x), "gene"), "; give one row per gene in the order of expr, or row ",
         "names that match rownames(expr)")
  }
  storage.mode(reference) <- "double"
  bad <- which(!is.finite(reference))
  if (length(bad) > 0L) {
    i <- (bad[1] - 1L) %% nrow(reference) + 1L
    fail("reference has ", plural(length(bad), "value"), " that ",
         if (length(bad) == 1L) "is" else "are", " not a finite number; the first is the ",
         if (bad[1] > nrow(reference)) "variance" else "mean", " of gene ",
         position(rownames(x), i, "row"))
  }
  if (any(reference[, 1] >= 1024 | reference[, 1] < -1074)) {
    i <- which(reference[, 1] >= 1024 | reference[, 1] < -1074)[1]
    fail("reference: the tumor mean of gene ", position(rownames(x), i, "row"), " is ",
         format(reference[i, 1]), "; the means are log2 expression")
  }
  variance <- if (ncol(reference) == 2L) reference[, 2] else double(nrow(reference))
  if (any(variance < 0)) {
    i <- which(variance < 0)[1]
    fail("reference: the tumor variance of gene ", position(rownames(x), i, "row"),
         " is negative (", format(variance[i]), ")")
  }
  c(reference[, 1], variance)
}

# Which columns of the reference hold the means and the variances: list(mean
# =, var =) of column numbers, var absent when the reference has only means.
# By the library's rule (reference_columns_by_name()): named columns are
# found by name in any order (other columns are left alone); a single column
# is the means whatever its name; two or more columns without the names are
# refused, since their order alone cannot say which is which.
reference_columns <- function(reference) {
  names <- colnames(reference)
  found <- reference_columns_by_name(names, ncol(reference))
  if (found$status %in% c("two_means", "two_variances")) {
    k <- which(found$kind == if (found$status == "two_means") "mean" else "var")
    fail("reference has ", length(k), " columns of ",
         if (found$status == "two_means") "tumor means" else "tumor variances", " (",
         paste0("'", names[k], "'", collapse = ", "), "); give one")
  }
  if (found$status == "ok") {
    return(c(list(mean = found$mean), if (!is.na(found$var)) list(var = found$var)))
  }
  fail("reference: ", if (!is.na(found$var)) "no column of tumor means beside the variances"
       else paste0("which of its ", ncol(reference), " columns",
                   if (!is.null(names)) paste0(" (", paste0("'", names, "'", collapse = ", "),
                                               ")"),
                   " holds the tumor means, and which the variances, is not said by name"),
       "; name the columns mean and var, in either order, for instance ",
       "cbind(mean = m, var = v), or give a vector of means")
}
