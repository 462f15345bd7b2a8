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

# expr as a genes x samples double matrix with the input's dimnames.
# ExpressionSet and SummarizedExperiment objects give their (first) assay;
# matrices of the Matrix package and data frames of numeric columns are
# converted.
expression_matrix <- function(expr) {
  if (methods::is(expr, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE)) {
      fail("expr is an ExpressionSet; install the Biobase package to use it")
    }
    expr <- Biobase::exprs(expr)
  } else if (methods::is(expr, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      fail("expr is a SummarizedExperiment; install the SummarizedExperiment package ",
           "to use it")
    }
    if (length(SummarizedExperiment::assays(expr)) == 0L) {
      fail("expr is a SummarizedExperiment without assays")
    }
    expr <- as.matrix(SummarizedExperiment::assay(expr, 1L))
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
  if (!is.matrix(expr) || !is.numeric(expr)) {
    fail("expr must be a numeric matrix of log2 expression, genes in rows and samples ",
         "in columns (or an ExpressionSet or SummarizedExperiment)")
  }
  if (nrow(expr) < 1L) fail("expr has no genes (rows)")
  if (as.double(nrow(expr)) * ncol(expr) > .Machine$integer.max) {
    fail("expr has ", nrow(expr), " x ", ncol(expr), " values, more than the ",
         .Machine$integer.max, " that one call can pass")
  }
  x <- expr
  storage.mode(x) <- "double"

  at <- function(k) {
    i <- (k - 1L) %% nrow(x) + 1L
    j <- (k - 1L) %/% nrow(x) + 1L
    paste0("gene ", position(rownames(x), i, "row"), ", sample ",
           position(colnames(x), j, "column"))
  }
  bad <- which(!is.finite(x))
  if (length(bad) > 0L) {
    fail("expr has ", plural(length(bad), "value"), " that ",
         if (length(bad) == 1L) "is" else "are", " not a finite number (NA, NaN or Inf)",
         "; the first is ", format(x[bad[1]]), " at ", at(bad[1]))
  }
  # The library works with 2^x; outside this range 2^x is not a finite
  # positive double.
  bad <- which(x >= 1024 | x < -1074)
  if (length(bad) > 0L) {
    fail("expr has ", plural(length(bad), "value"), " outside [-1074, 1024), where 2^x ",
         "is not a finite positive number; the first is ", format(x[bad[1]]), " at ",
         at(bad[1]), ". korvel() expects log2 expression: are these linear-scale values?")
  }
  if (max(x) > 100) {
    warning("expr: the largest value is ", format(max(x)), "; korvel() expects log2 ",
            "expression (use log2(expr + 1) for linear-scale values)", call. = FALSE)
  }
  x
}

# groups as integer codes, 0 = normal, 1 = tumor.
group_codes <- function(groups, x) {
  n <- ncol(x)
  if (length(groups) != n) {
    fail("groups has ", plural(length(groups), "entry", "entries"), " but expr has ",
         plural(n, "sample"), " (columns); give one group per sample")
  }
  if (!is.null(names(groups)) && !is.null(colnames(x)) &&
      !identical(as.character(names(groups)), as.character(colnames(x)))) {
    fail("groups is named, but its names are not the column names of expr in the same ",
         "order")
  }
  if (is.factor(groups)) groups <- as.character(groups)
  if (is.logical(groups)) {
    ok <- !is.na(groups)
    codes <- as.integer(groups)
  } else if (is.numeric(groups)) {
    ok <- !is.na(groups) & (groups == 0 | groups == 1)
    codes <- as.integer(groups)
  } else if (is.character(groups)) {
    ok <- !is.na(groups) & groups %in% c("normal", "tumor")
    codes <- as.integer(groups == "tumor")
  } else {
    fail("groups must be 0/1, logical (TRUE = tumor) or \"normal\"/\"tumor\"")
  }
  if (!all(ok)) {
    j <- which(!ok)[1]
    fail("groups must be 0 (normal) or 1 (tumor), TRUE/FALSE, or \"normal\"/\"tumor\"; ",
         "entry ", j, " (sample ", position(colnames(x), j, "column"), ") is ",
         if (is.character(groups)) sprintf("\"%s\"", groups[j]) else format(groups[j]))
  }
  normal <- sum(codes == 0L)
  tumor <- sum(codes == 1L)
  if (normal < 2L || tumor < 2L) {
    fail("korvel() needs at least two normal and two tumor samples; groups has ",
         normal, " normal and ", tumor, " tumor")
  }
  codes
}

# In the matched design every tumor sample directly follows the normal sample
# of the same patient; the library reads the row before each tumor sample.
check_design <- function(codes, design, x) {
  if (design != "matched") return(invisible())
  previous <- c(NA_integer_, codes[-length(codes)])
  bad <- which(codes == 1L & (is.na(previous) | previous != 0L))
  if (length(bad) > 0L) {
    j <- bad[1]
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
