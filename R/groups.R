# The groups and the design of korvel(): the groups as given (one per sample,
# or a column of the sample annotation) turned into codes, 0 normal and 1
# tumor, the method that can fit the design, and the matched layout, by the
# columns' order or by patient (pairs =).

# groups (or pairs) as given to korvel(): one entry per sample, or, for a
# SummarizedExperiment or ExpressionSet, the name of a column of its sample
# annotation (colData, phenoData). argument: its name in messages.
group_values <- function(groups, input, argument = "groups") {
  if (!(is.character(groups) && length(groups) == 1L && !is.na(groups))) return(groups)
  if (is.null(input$col_data)) {
    fail(argument, " = '", groups, "' names a column of the sample annotation, but expr is ",
         "a plain matrix; give one entry per sample, or a SummarizedExperiment or ",
         "ExpressionSet whose colData has that column")
  }
  columns <- colnames(input$col_data)
  if (!groups %in% columns) {
    fail(argument, " = '", groups, "' is not a column of the sample annotation of expr; ",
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
  if (length(shown) > 8L) shown <- c(shown[seq_len(8L)], paste("and", length(u) - 8L, "more"))
  paste(shown, collapse = ", ")
}

# The matched design by patient: pairs gives every sample's patient (NA for a
# normal sample of no patient of the tumor samples, which enters the normal
# variances only). Every patient must have exactly one normal and one tumor
# sample; a tumor sample needs a patient; a layout that already pairs by its
# columns must pair the same patients (the library's rules,
# pair_by_patient()). Returns the order of the columns in which each tumor
# sample directly follows its patient's normal sample, as the library reads
# the matched design: the normal samples of no patient first, in the
# columns' order, then the pairs by patient, sorted as bytes, so that the
# fit, to its last bit, does not depend on the order of the columns.
pair_order <- function(pairs, codes, x) {
  n <- ncol(x)
  if (is.factor(pairs)) pairs <- as.character(pairs)
  if (!is.atomic(pairs) || is.null(pairs) || length(pairs) != n) {
    fail("pairs must give one patient per sample (", plural(n, "sample"), "; NA for a ",
         "normal sample of no patient), or name a colData column that does; it has ",
         plural(length(pairs), "entry", "entries"))
  }
  if (!is.null(names(pairs)) && !is.null(colnames(x)) &&
      !identical(as.character(names(pairs)), as.character(colnames(x)))) {
    fail("pairs is named, but its names are not the column names of expr in the same order")
  }
  patient <- as.character(pairs)
  sample <- function(j) position(colnames(x), j, "column")
  paired <- pair_by_patient(codes, patient)
  j <- paired$at
  switch(paired$status,
    no_patient = fail("pairs: tumor sample ", sample(j), " has no patient (NA); every tumor ",
                      "sample needs its patient's normal sample"),
    not_one_each = {
      at <- which(patient == patient[j])
      fail("pairs: patient '", patient[j], "' has ", plural(sum(codes[at] == 0L), "normal sample"),
           " and ", plural(sum(codes[at] == 1L), "tumor sample"), " (",
           paste(vapply(at, sample, ""), collapse = ", "),
           "); the matched design pairs each patient's one normal and one tumor sample ",
           "(give a normal sample of no patient NA)")
    },
    columns_disagree = fail(
      "pairs: tumor sample ", sample(j), ", of patient '", patient[j], "', directly ",
      "follows normal sample ", sample(j - 1L), ", of ",
      if (is.na(patient[j - 1L])) "no patient" else paste0("patient '", patient[j - 1L], "'"),
      ": the columns pair them and pairs = does not; correct one of them, or ",
      "leave pairs out to pair by the columns' order"))
  paired$order
}

# In the matched design every tumor sample directly follows the normal sample
# of the same patient; the library reads the row before each tumor sample.
# The rule is the library's (unpaired_tumor()), as the command-line tool's.
check_design <- function(codes, design, x) {
  if (design != "matched") return(invisible())
  j <- unpaired_tumor(codes)
  if (!is.na(j)) {
    where <- position(colnames(x), j, "column")
    how <- paste0("in the matched design every tumor sample directly follows the normal ",
                  "sample of the same patient, or pairs = gives every sample's patient")
    if (j == 1L) {
      fail("design = \"matched\": the first sample, ", where, ", is a tumor sample; ", how)
    }
    fail("design = \"matched\": tumor sample ", where, " does not directly follow a ",
         "normal sample; ", how)
  }
  invisible()
}

# The joint fit's likelihood counts no informative cell in the matched design,
# so it is the same for every purity: there is nothing to fit.
check_method <- function(method, design) {
  if (design == "matched" && !kMethods[[method]]$matched) {
    works <- paste0("\"", names(kMethods)[vapply(kMethods, `[[`, logical(1), "matched")], "\"")
    fail("design = \"matched\" with method = \"", method, "\": the ", kMethods[[method]]$label,
         " has nothing to fit in the matched design (its likelihood takes the same ",
         "value at every purity, so the purities would be its random start); use method = ",
         paste(works[-length(works)], collapse = ", "), " or ", works[length(works)],
         ", or design = \"unmatched\" if the normal samples are not the tumor samples' own")
  }
  invisible()
}
