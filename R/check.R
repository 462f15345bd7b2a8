# Checks and conversions of korvel()'s arguments. The library trusts its
# caller, so every input is checked here, before .C is called, and a bad one
# ends in an R error (class "korvel_error") that names the argument and the
# first offending entry. The caller's objects are only read.

# The call of korvel() that is being checked, for the errors' "Error in ...".
korvel_call <- function() {
  for (i in rev(seq_len(sys.nframe()))) {
    if (identical(sys.function(i), korvel)) return(sys.call(i))
  }
  NULL
}

fail <- function(...) {
  stop(structure(
    class = c("korvel_error", "error", "condition"),
    list(message = paste0(...), call = korvel_call())
  ))
}

plural <- function(n, one, many = paste0(one, "s")) {
  paste(n, if (n == 1) one else many)
}

# "'name' (row 3)" when there are names, "row 3" when there are none.
position <- function(names, i, what) {
  if (is.null(names) || is.na(names[i]) || names[i] == "") {
    paste(what, i)
  } else {
    sprintf("'%s' (%s %d)", names[i], what, i)
  }
}

# The input as korvel() works with it: x, a genes x samples double matrix
# with the input's dimnames; the input's own sample and gene annotations
# (colData and rowData of a SummarizedExperiment, phenoData and featureData of
# an ExpressionSet; NULL for other inputs); and which assay was used.
# ExpressionSet and SummarizedExperiment objects give the assay chosen by
# `assay` (by name or number; the first by default); matrices of the Matrix
# package and data frames of numeric columns are converted.
korvel_input <- function(expr, assay = NULL) {
  col_data <- NULL
  row_data <- NULL
  assay_name <- NULL
  if (!is.null(assay) && !(is_expression_set(expr) || is_summarized_experiment(expr))) {
    fail("assay = picks an assay of a SummarizedExperiment or ExpressionSet; expr is a ",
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
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      fail("expr is a SummarizedExperiment; install the SummarizedExperiment package ",
           "to use it")
    }
    assays <- SummarizedExperiment::assays(expr)
    if (length(assays) == 0L) fail("expr is a SummarizedExperiment without assays")
    available <- names(assays)
    if (is.null(available)) available <- rep("", length(assays))
    which <- pick_assay(assay, available, numbered = TRUE)
    assay_name <- if (nzchar(available[which])) available[which] else which
    col_data <- SummarizedExperiment::colData(expr)
    row_data <- SummarizedExperiment::rowData(expr)
    expr <- as.matrix(SummarizedExperiment::assay(expr, which, withDimnames = TRUE))
  } else if (methods::is(expr, "Matrix")) {
    # A matrix of the Matrix package (sparse or dense): its values as a base matrix.
    expr <- as.matrix(expr)
  } else if (is.data.frame(expr)) {
    numeric_cols <- vapply(expr, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      j <- which(!numeric_cols)[1]
      fail("expr: column ", position(names(expr), j, "column"),
           " of the data frame is not numeric")
    }
    expr <- as.matrix(expr)
  }
  what <- if (is.null(assay_name)) "expr" else paste0("expr (assay ", format_assay(assay_name),
                                                       ")")
  list(x = expression_matrix(expr, what), col_data = col_data, row_data = row_data,
       assay = assay_name, what = what)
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

# expr as a genes x samples double matrix with its dimnames, every value
# finite and 2^x a finite positive double.
expression_matrix <- function(expr, what = "expr") {
  if (!is.matrix(expr) || !is.numeric(expr)) {
    fail(what, " must be a numeric matrix of log2 expression, genes in rows and samples ",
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
         "values? Use log2(x + 1) for counts or TPM.")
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

# What each method needs of the data and what it gives: its name in
# messages, whether it works in the matched design, the smallest log2 value
# it accepts (its model needs linear values of at least 2^min_log2; the
# maximum-likelihood fit's model has no floor, so any finite log2 value), and
# whether it gives information-based intervals of the purities.
kMethods <- list(
  joint = list(label = "joint fit", matched = FALSE, min_log2 = 0, information = FALSE),
  reference = list(label = "reference fit", matched = TRUE, min_log2 = 0, information = FALSE),
  ml = list(label = "maximum-likelihood fit", matched = TRUE, min_log2 = -Inf,
            information = TRUE)
)

# The joint fit's likelihood counts no informative cell in the matched design,
# so it is the same for every purity: there is nothing to fit.
check_method <- function(method, design) {
  if (design == "matched" && !kMethods[[method]]$matched) {
    works <- names(kMethods)[vapply(kMethods, `[[`, logical(1), "matched")]
    fail("design = \"matched\" with method = \"", method, "\": the ", kMethods[[method]]$label,
         " has nothing to fit in the matched design (its likelihood takes the same ",
         "value at every purity, so the purities would be its random start); use ",
         paste0("method = \"", works, "\"", collapse = " or "),
         ", or design = \"unmatched\" if the normal samples are not the tumor samples' own")
  }
  invisible()
}

# The model of the joint and the reference fit integrates the tumor part from
# linear value 1 upwards and counts a cell as informative when what remains
# after the normal part exceeds 1 (linear), so it holds for linear values of
# at least 1 only: log2 values below 0 are outside it. The maximum-likelihood
# fit takes any value (log-CPM, negative log2).
#
# Linear-scale data: values of 1024 or more are refused by expression_matrix().
# Below that, data are taken to be on the linear scale when their largest value
# is above 30 (2^30 is about 10^9, beyond any expression level) and their
# distribution is heavily right-skewed, as linear expression is: it spans
# orders of magnitude with a long right tail, while log2 expression is roughly
# symmetric. The skew is measured by quantiles, which single outliers do not
# move: (q99 - q50) / (q50 - q1) above 1.5 (about 1 for a symmetric
# distribution). A largest value above 30 without the skew, as of log2 data
# shifted by a constant, is only warned about.
check_scale <- function(x, method, what = "expr") {
  floor <- kMethods[[method]]$min_log2
  bad <- which(x < floor)
  if (length(bad) > 0L) {
    fail(what, " has ", plural(length(bad), "value"), " below ", floor, " (log2); the first is ",
         format(x[bad[1]]), " at ", cell_at(x, bad[1]), ". method = \"", method,
         "\" needs linear values of at least ", 2^floor, " (log2 of at least ", floor,
         "): for counts or TPM use log2(x + 1), and do not center or scale the data; ",
         "method = \"ml\" takes any log2 value")
  }
  top <- max(x)
  if (top > kLinearMax) {
    skew <- quantile_skew(x)
    if (skew > kLinearSkew) {
      fail(what, " looks like linear-scale expression: its largest value is ", format(top),
           " and its values are heavily right-skewed ((q99 - q50) / (q50 - q1) = ",
           format(skew, digits = 3), "); korvel() expects log2 expression: use ",
           "log2(x + 1) for counts or TPM")
    }
    warning("korvel(): the largest value of ", what, " is ", format(top), ", unusually ",
            "large for log2 expression (2^", kLinearMax, " is about 10^9); check the scale ",
            "of the data", call. = FALSE)
  }
  invisible()
}

kLinearMax <- 30
kLinearSkew <- 1.5

# (q99 - q50) / (q50 - q1) of the values, from at most 100000 of them taken at
# even steps (the quantiles of a large matrix need no more).
quantile_skew <- function(x) {
  v <- as.vector(x)
  if (length(v) > 1e5) v <- v[seq(1, length(v), length.out = 1e5)]
  q <- stats::quantile(v, c(0.01, 0.5, 0.99), names = FALSE, type = 7)
  if (q[3] == q[2]) return(0)
  (q[3] - q[2]) / (q[2] - q[1])
}

# groups as given to korvel(): one entry per sample, or, for a
# SummarizedExperiment or ExpressionSet, the name of a column of its sample
# annotation (colData, phenoData).
group_values <- function(groups, input) {
  if (!(is.character(groups) && length(groups) == 1L && !is.na(groups))) return(groups)
  if (is.null(input$col_data)) {
    fail("groups = '", groups, "' names a column of the sample annotation, but expr is ",
         "a plain matrix; give one group per sample, or a SummarizedExperiment or ",
         "ExpressionSet whose colData has that column")
  }
  columns <- colnames(input$col_data)
  if (!groups %in% columns) {
    fail("groups = '", groups, "' is not a column of the sample annotation of expr; ",
         "its columns: ", if (length(columns)) paste0("'", columns, "'", collapse = ", ")
         else "none")
  }
  values <- input$col_data[[groups]]
  names(values) <- NULL
  values
}

# The usual words for the two groups, matched without regard to case.
kNormalWords <- "normal"
kTumorWords <- c("tumor", "tumour")

# groups as integer codes, 0 = normal, 1 = tumor. Labels (character or
# factor groups) are the usual words, or the labels that `normal` and `tumor`
# name: with only `normal` given every other label is tumor, with only
# `tumor` every other is normal, with both every label must be one of them.
group_codes <- function(groups, x, normal = NULL, tumor = NULL) {
  n <- ncol(x)
  if (length(groups) != n) {
    fail("groups has ", plural(length(groups), "entry", "entries"), " but expr has ",
         plural(n, "sample"), " (columns); give one group per sample",
         if (is.character(groups) && length(groups) == 1L)
           ", or the name of a colData column of a SummarizedExperiment")
  }
  if (!is.null(names(groups)) && !is.null(colnames(x)) &&
      !identical(as.character(names(groups)), as.character(colnames(x)))) {
    fail("groups is named, but its names are not the column names of expr in the same ",
         "order")
  }
  if (is.factor(groups)) groups <- as.character(groups)
  kinds <- "0/1, logical (TRUE = tumor), \"normal\"/\"tumor\" or other labels"
  if (!is.atomic(groups) || is.null(groups)) {
    fail("groups must be ", kinds, " (one per sample), or the name of a colData column")
  }
  entry <- function(j) {
    paste0("entry ", j, " (sample ", position(colnames(x), j, "column"), ") is ",
           if (is.character(groups)) sprintf("\"%s\"", groups[j]) else format(groups[j]))
  }
  if (!is.null(normal) || !is.null(tumor)) {
    codes <- labelled_codes(groups, normal, tumor, entry)
  } else {
    if (is.logical(groups)) {
      ok <- !is.na(groups)
      codes <- as.integer(groups)
    } else if (is.numeric(groups)) {
      ok <- !is.na(groups) & (groups == 0 | groups == 1)
      codes <- as.integer(groups)
    } else if (is.character(groups)) {
      word <- tolower(groups)
      ok <- !is.na(groups) & word %in% c(kNormalWords, kTumorWords)
      codes <- as.integer(word %in% kTumorWords)
    } else {
      fail("groups must be ", kinds, " (one per sample), or the name of a colData column")
    }
    if (!all(ok)) {
      fail("groups must be 0 (normal) or 1 (tumor), TRUE/FALSE, or \"normal\"/\"tumor\" ",
           "(in any case); ", entry(which(!ok)[1]),
           if (is.character(groups)) paste0(". Name other labels with normal = and tumor = ",
                                            "(the labels of groups: ", label_list(groups), ")"))
    }
  }
  normal_n <- sum(codes == 0L)
  tumor_n <- sum(codes == 1L)
  if (normal_n < 2L || tumor_n < 2L) {
    fail("korvel() needs at least two normal and two tumor samples; groups has ",
         normal_n, " normal and ", tumor_n, " tumor")
  }
  codes
}

# Codes from the labels that normal = and tumor = name, compared with the
# entries of groups as strings, exactly.
labelled_codes <- function(groups, normal, tumor, entry) {
  labels <- function(v, name) {
    if (is.null(v)) return(NULL)
    if (is.factor(v)) v <- as.character(v)
    if (!is.atomic(v) || length(v) == 0L || anyNA(v)) {
      fail(name, " must be one or more labels of groups")
    }
    v <- as.character(v)
    unknown <- setdiff(v, as.character(groups))
    if (length(unknown)) {
      fail(name, " = \"", unknown[1], "\" matches no entry of groups; the labels of ",
           "groups: ", label_list(groups))
    }
    v
  }
  normal <- labels(normal, "normal")
  tumor <- labels(tumor, "tumor")
  both <- intersect(normal, tumor)
  if (length(both)) fail("the label \"", both[1], "\" is given as both normal and tumor")
  g <- as.character(groups)
  if (anyNA(g)) fail("groups: ", entry(which(is.na(g))[1]))
  is_tumor <- if (is.null(tumor)) !g %in% normal else g %in% tumor
  is_normal <- if (is.null(normal)) !g %in% tumor else g %in% normal
  if (!all(is_normal | is_tumor)) {
    fail("groups: ", entry(which(!(is_normal | is_tumor))[1]), ", which is neither a ",
         "normal = nor a tumor = label")
  }
  as.integer(is_tumor)
}

# The distinct labels of groups, at most eight of them.
label_list <- function(groups) {
  u <- unique(as.character(groups))
  shown <- ifelse(is.na(u), "NA", paste0("\"", u, "\""))
  if (length(shown) > 8L) shown <- c(shown[1:8], paste("and", length(u) - 8L, "more"))
  paste(shown, collapse = ", ")
}

# In the matched design every tumor sample directly follows the normal sample
# of the same patient; the library reads the row before each tumor sample.
# The rule is the library's (unpaired_tumor()), as the command-line tool's.
check_design <- function(codes, design, x) {
  if (design != "matched") return(invisible())
  j <- unpaired_tumor(codes)
  if (!is.na(j)) {
    where <- position(colnames(x), j, "column")
    if (j == 1L) {
      fail("design = \"matched\": the first sample, ", where, ", is a tumor sample; ",
           "in the matched design every tumor sample directly follows the normal sample ",
           "of the same patient")
    }
    fail("design = \"matched\": tumor sample ", where, " does not directly follow a ",
         "normal sample; in the matched design every tumor sample directly follows the ",
         "normal sample of the same patient")
  }
  invisible()
}

# threads = NULL: the option korvel.threads, else the OpenMP variables of the
# environment (OMP_NUM_THREADS, capped by OMP_THREAD_LIMIT), else 0 (every
# core); at most 2 when _R_CHECK_LIMIT_CORES_ is set, as the checks of CRAN
# and Bioconductor require. A number given as threads = is used as it is.
default_threads <- function() {
  env_number <- function(name) {
    v <- suppressWarnings(as.integer(strsplit(Sys.getenv(name), ",", fixed = TRUE)[[1]][1]))
    if (length(v) == 1L && !is.na(v) && v >= 1L) v else NA_integer_
  }
  n <- getOption("korvel.threads")
  if (is.null(n)) {
    n <- env_number("OMP_NUM_THREADS")
    if (is.na(n)) n <- 0L
  } else {
    n <- whole_number(n, "getOption(\"korvel.threads\")", 0)
  }
  limit <- env_number("OMP_THREAD_LIMIT")
  check <- toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(check) && check != "FALSE") limit <- min(limit, 2L, na.rm = TRUE)
  if (!is.na(limit) && (n == 0L || n > limit)) n <- limit
  as.integer(n)
}

whole_number <- function(value, name, min) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value != round(value) || value < min || value > .Machine$integer.max) {
    fail(name, " must be one whole number from ", min, " to ", .Machine$integer.max)
  }
  as.integer(value)
}

flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    fail(name, " must be TRUE or FALSE")
  }
  value
}

# The reference of method = "reference" as the library wants it: an nG x 2
# column-major matrix flattened to a vector, the tumor means of all genes
# followed by their variances (log2). Rows are matched to the genes by name when
# both have row names, and taken in order otherwise.
reference_vector <- function(reference, x) {
  if (is.null(reference)) {
    fail("method = \"reference\" needs a reference: a two-column matrix or data frame ",
         "of per-gene tumor means and variances (log2)")
  }
  if (is.data.frame(reference)) {
    # Automatic row names (1, 2, ...) are no gene names.
    ref_names <- if (.row_names_info(reference) > 0L) row.names(reference) else NULL
    numeric_cols <- vapply(reference, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      fail("reference: column ", position(names(reference), which(!numeric_cols)[1],
                                          "column"), " is not numeric")
    }
    reference <- as.matrix(reference)
  } else if (is.matrix(reference) && is.numeric(reference)) {
    ref_names <- rownames(reference)
  } else {
    fail("reference must be a numeric two-column matrix or data frame of per-gene tumor ",
         "means and variances (log2)")
  }
  if (ncol(reference) != 2L) {
    fail("reference must have two columns (tumor mean, tumor variance), not ",
         ncol(reference))
  }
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
  if (any(reference[, 2] < 0)) {
    i <- which(reference[, 2] < 0)[1]
    fail("reference: the tumor variance of gene ", position(rownames(x), i, "row"),
         " is negative (", format(reference[i, 2]), ")")
  }
  c(reference[, 1], reference[, 2])
}

# The three words of the generator state as decimal strings, written as they
# stand into "seed.dat". Each is a whole number from 0 to 2^64 - 1: a double
# (exact only up to 2^53), an integer, or a string of digits, which holds
# every value of the range exactly.
kMaxWord <- "18446744073709551615"

seed_words <- function(seed) {
  if (inherits(seed, "integer64")) seed <- as.character(seed)
  if (!(is.numeric(seed) || is.character(seed)) || length(seed) != 3L) {
    fail("seed must be three whole numbers from 0 to 2^64 - 1 (the words of the ",
         "generator state), as numbers or strings of digits")
  }
  bad_word <- function(k) {
    fail("seed: entry ", k, " (", if (is.character(seed)) sprintf("\"%s\"", seed[k])
         else format(seed[k], digits = 17), ") is not a whole number from 0 to 2^64 - 1")
  }
  if (is.character(seed)) {
    words <- character(3)
    for (k in 1:3) {
      s <- seed[k]
      if (is.na(s) || !grepl("^[0-9]+$", s)) bad_word(k)
      s <- sub("^0+(?=[0-9])", "", s, perl = TRUE)
      if (nchar(s) > nchar(kMaxWord) ||
          (nchar(s) == nchar(kMaxWord) && !digits_at_most(s, kMaxWord))) {
        bad_word(k)
      }
      words[k] <- s
    }
    return(words)
  }
  seed <- as.double(seed)
  for (k in 1:3) {
    # Every double below 2^64 is at most 2^64 - 1 (the largest is 2^64 - 2048).
    if (is.na(seed[k]) || !is.finite(seed[k]) || seed[k] != floor(seed[k]) ||
        seed[k] < 0 || seed[k] >= 2^64) {
      bad_word(k)
    }
  }
  big <- which(seed > 2^53)
  if (length(big) > 0L) {
    warning("seed: entry ", big[1], " is above 2^53, where doubles cannot hold every ",
            "whole number; it is used as ", sprintf("%.0f", seed[big[1]]),
            ". Give large seeds as strings of digits.", call. = FALSE)
  }
  # %.0f prints a whole double exactly; abs() turns -0 into 0.
  sprintf("%.0f", abs(seed))
}

# a <= b for two strings of decimal digits of the same length.
digits_at_most <- function(a, b) {
  da <- as.integer(strsplit(a, "")[[1]])
  db <- as.integer(strsplit(b, "")[[1]])
  differ <- which(da != db)
  length(differ) == 0L || da[differ[1]] < db[differ[1]]
}
