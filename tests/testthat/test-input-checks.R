# Bad input is refused with an R error that names the problem, before the
# library is called (so the library prints nothing).

expect_refused <- function(args, pattern, label) {
  output <- capture.output(
    err <- tryCatch(do.call("korvel", utils::modifyList(list(verbose = TRUE), args)),
                    korvel_error = function(e) e)
  )
  expect_s3_class(err, "korvel_error")
  expect_match(conditionMessage(err), pattern, label = label)
  expect_identical(output, character(), label = paste(label, "(library output)"))
  expect_identical(deparse(conditionCall(err)[[1]]), "korvel", label = paste(label, "(call)"))
}

test_that("bad expression data is refused", {
  base <- valid_input()
  x <- base$expr
  na2 <- x
  na2[5, 1] <- NA
  na2[2, 3] <- Inf
  nan1 <- unname(x)
  nan1[4, 6] <- NaN
  linear <- x
  linear[3, 2] <- 2000
  negative <- x
  negative[7, 5] <- -0.25
  twice_sample <- x
  colnames(twice_sample)[6] <- "N2"
  twice_gene <- x
  rownames(twice_gene)[c(9, 11)] <- "g04"
  # Linear values below 1024 with the long right tail of linear expression.
  lin <- matrix(2^stats::qnorm(stats::ppoints(length(x)), 6, 1.5), nrow(x),
                dimnames = dimnames(x))
  df <- as.data.frame(x)
  df$N2 <- as.character(df$N2)
  cases <- list(
    list("character matrix", matrix(as.character(x), nrow(x)), "must be a numeric matrix"),
    list("list", as.list(x), "must be a numeric matrix"),
    list("logical matrix", x > 8, "must be a numeric matrix"),
    list("non-numeric data frame column", df, "column 'N2' \\(column 2\\) .* not numeric"),
    list("no genes", x[0, ], "no genes"),
    list("NA and Inf", na2,
         "2 values that are not a finite number.*first is NA at gene 'g05' \\(row 5\\), sample 'N1' \\(column 1\\)"),
    list("NaN without names", nan1,
         "1 value that is not a finite number.*first is NaN at gene row 4, sample column 6"),
    list("beyond 2^1024", linear,
         paste0("1 value outside \\[-1074, 1024\\).*first is 2000 at gene 'g03'.*",
                "linear-scale.*log2\\(x \\+ 1\\)")),
    list("linear scale below 1024", lin, "looks like linear-scale expression.*log2\\(x \\+ 1\\)"),
    list("log2 below 0, joint fit", negative,
         paste0("1 value below 0 \\(log2\\); the first is -0.25 at gene 'g07' \\(row 7\\), ",
                "sample 'T1'.*linear values of at least 1.*log2\\(x \\+ 1\\)"), "joint"),
    list("shifted to negative values, reference fit", x - 8, "values below 0", "reference"),
    list("linear scale below 1024, exact fit", lin, "looks like linear-scale expression", "ml"),
    list("duplicated sample", twice_sample, "sample name 'N2' twice \\(columns 2 and 6\\)"),
    list("duplicated gene", twice_gene,
         "gene name 'g04' twice \\(rows 4 and 9\\), and 1 more repeat.*make.unique")
  )
  for (case in cases) {
    args <- list(expr = case[[2]], groups = base$groups)
    if (length(case) > 3L) args$method <- case[[4]]
    expect_refused(args, case[[3]], case[[1]])
  }
  # Values above 30 without the skew of linear data (log2 data shifted by a
  # constant) are warned about; the joint fit then finds no purity to prefer.
  expect_warning(
    expect_error(korvel(x + 600, base$groups, method = "joint", starts = 1),
                 class = "korvel_unfitted_error"),
    "largest value of expr is 61[0-9.]+, unusually large for log2 expression"
  )
})

test_that("bad groups and designs are refused", {
  base <- valid_input()
  x <- base$expr
  g <- base$groups
  cases <- list(
    list("too short", list(groups = g[-1]), "groups has 7 entries but expr has 8 samples"),
    list("code 2", list(groups = replace(g, 3, 2)),
         "entry 3 \\(sample 'N3' \\(column 3\\)\\) is 2"),
    list("NA", list(groups = replace(g == 1, 6, NA)), "entry 6 .* is NA"),
    list("wrong type", list(groups = as.list(g)), "groups must be 0/1"),
    list("names out of order", list(groups = setNames(g, rev(colnames(x)))),
         "names are not the column names of expr"),
    list("one normal", list(groups = c(0, 1, 1, 1, 1, 1, 1, 1)),
         "at least two normal and two tumor samples; groups has 1 normal and 7 tumor"),
    list("one tumor", list(groups = c(0, 0, 0, 0, 0, 0, 0, 1)), "has 7 normal and 1 tumor"),
    list("matched, tumor first", list(groups = c(1, 0, 1, 0, 1, 0, 0, 0), design = "matched",
                                      method = "reference", reference = cbind(rowMeans(x), 0.1)),
         "the first sample, 'N1' \\(column 1\\), is a tumor sample"),
    list("matched, tumor after tumor", list(design = "matched", method = "reference",
                                             reference = cbind(rowMeans(x), 0.1)),
         "tumor sample 'T2' \\(column 6\\) does not directly follow a normal sample"),
    list("matched with the joint fit", list(design = "matched", method = "joint"),
         paste0("design = \"matched\" with method = \"joint\": the joint fit has nothing to ",
                "fit.*use method = \"eb\", \"ml\" or \"reference\"")),
    list("unknown label", list(groups = replace(ifelse(g == 1, "tumor", "normal"), 2, "mixed")),
         paste0("entry 2 .* is \"mixed\". Name other labels with normal = and tumor = ",
                ".*\"normal\", \"mixed\", \"tumor\"")),
    list("label not in groups", list(groups = ifelse(g == 1, "T", "N"), normal = "Normal"),
         "normal = \"Normal\" matches no entry of groups; the labels of groups: \"N\", \"T\""),
    list("label on both sides",
         list(groups = ifelse(g == 1, "T", "N"), normal = "N", tumor = c("T", "N")),
         "the label \"N\" is given as both normal and tumor"),
    list("label on neither side", list(groups = replace(ifelse(g == 1, "T", "N"), 4, "X"),
                                       normal = "N", tumor = "T"),
         "entry 4 .* is \"X\", which is neither a normal = nor a tumor = label"),
    list("column name with a matrix", list(groups = "tissue"),
         "groups = 'tissue' names a column of the sample annotation, but expr is a plain matrix"),
    list("assay of a matrix", list(assay = "exprs"), "assay = picks an assay"),
    list("unknown method", list(method = "mle"),
         "method = \"mle\" is not a method; the methods: \"eb\", \"ml\", \"joint\", \"reference\""),
    list("two methods", list(method = c("eb", "ml")), "method must be one of"),
    list("pairs with the unmatched design", list(design = "unmatched", pairs = 1:8),
         "pairs = pairs each tumor sample with its patient's normal sample.*leave one of them out")
  )
  for (case in cases) {
    expect_refused(utils::modifyList(base, case[[2]]), case[[3]], case[[1]])
  }
})

test_that("a SummarizedExperiment with a bad assay or group column is refused", {
  skip_if_not_installed("SummarizedExperiment")
  base <- valid_input()
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = round(2^base$expr), logexpr = base$expr),
    colData = data.frame(tissue = ifelse(base$groups == 1, "Tumor", "Normal"),
                         row.names = colnames(base$expr))
  )
  cases <- list(
    list("default assay on the linear scale", list(),
         "expr \\(assay 'counts'\\) has [0-9]+ values outside \\[-1074, 1024\\)"),
    list("unknown assay", list(assay = "exprs"),
         "assay = 'exprs' is not an assay of expr; its assays: 'counts', 'logexpr'"),
    list("assay number too large", list(assay = 3), "assay = 3 is not an assay of expr"),
    list("two assays", list(assay = 1:2), "assay must be the name or the number of one assay"),
    list("unknown column", list(groups = "type", assay = 2),
         "groups = 'type' is not a column of the sample annotation of expr; its columns: 'tissue'")
  )
  for (case in cases) {
    args <- utils::modifyList(list(expr = se, groups = "tissue"), case[[2]])
    expect_refused(args, case[[3]], case[[1]])
  }
})

test_that("bad settings are refused", {
  base <- valid_input()
  cases <- list(
    list("no starts", list(starts = 0), "starts must be one whole number from 1"),
    list("fractional starts", list(starts = 1.5), "starts must be one whole number"),
    list("starts as text", list(starts = "3"), "starts must be one whole number"),
    list("two starts values", list(starts = c(1, 2)), "starts must be one whole number"),
    list("negative threads", list(threads = -1), "threads must be one whole number from 0"),
    list("bad threads option", list(), "getOption\\(\"korvel.threads\"\\) must be one whole",
         list(korvel.threads = "all")),
    list("verbose NA", list(verbose = NA), "verbose must be TRUE or FALSE"),
    list("verbose text", list(verbose = "yes"), "verbose must be TRUE or FALSE"),
    list("negative bootstrap", list(bootstrap = -1), "bootstrap must be one whole number from 0"),
    list("fractional bootstrap", list(bootstrap = 2.5), "bootstrap must be one whole number"),
    list("control not a list", list(method = "ml", control = c(max_newton = 5)),
         "control must be a list of settings.*the settings: start_purity, purity_lower"),
    list("control unnamed", list(method = "ml", control = list(5)),
         "control: every setting needs a name"),
    list("control unknown", list(method = "ml", control = list(maxit = 5)),
         "control: 'maxit' is not a setting of the exact likelihood's fits"),
    list("control twice", list(method = "ml", control = list(tolerance = 1, tolerance = 2)),
         "control names 'tolerance' twice"),
    list("purity bounds crossed", list(method = "ml", control = list(purity_lower = 0.5,
                                                                     purity_upper = 0.4)),
         "purity_lower \\(0.5\\) must be below purity_upper \\(0.4\\)"),
    list("purity bound 1", list(method = "ml", control = list(purity_upper = 1)),
         "control\\$purity_upper must be one number inside \\(0, 1\\)"),
    list("start outside the bounds", list(method = "ml", control = list(start_purity = 0.9,
                                                                        purity_upper = 0.8)),
         "start_purity must be one or more purities from purity_lower to purity_upper"),
    list("starts against start_purity", list(method = "ml", starts = 2,
                                             control = list(start_purity = c(0.2, 0.5, 0.8))),
         "starts = 2 but control\\$start_purity gives 3 starts"),
    list("moderate as a number", list(method = "ml", control = list(moderate = 1)),
         "control\\$moderate must be TRUE or FALSE"),
    list("negative Newton steps", list(method = "ml", control = list(max_newton = -1)),
         "control\\$max_newton must be one whole number from 0"),
    list("fractional screening steps", list(method = "ml", control = list(screen_steps = 0.5)),
         "control\\$screen_steps must be one whole number from 0"),
    list("tolerance 0", list(method = "ml", control = list(tolerance = 0)),
         "control\\$tolerance must be one number above 0"),
    list("ratio start outside", list(method = "ml", control = list(ratio_start = 10)),
         "control\\$ratio_start must be one number from ratio_lower to ratio_upper"),
    # Settings that are not numbers meet the library's ranges like any other.
    list("tolerance NA", list(method = "ml", control = list(tolerance = NA_real_)),
         "control\\$tolerance must be one number above 0"),
    list("a start NaN", list(method = "ml", control = list(start_purity = c(0.5, NaN))),
         "control\\$start_purity must be one or more purities from purity_lower")
  )
  for (case in cases) {
    args <- utils::modifyList(base, case[[2]])
    with_options(if (length(case) > 3L) case[[4]], expect_refused(args, case[[3]], case[[1]]))
  }
  expect_error(korvel(base$expr, base$groups, design = "paired"), "should be one of")
  run <- warnings_of(korvel(base$expr, base$groups, method = "reference",
                            reference = rowMeans(base$expr), control = list(tolerance = 1)))
  expect_identical(run$warnings[1], paste("control is used only with method = \"eb\" or",
                                          "\"ml\"; the reference fit ignores it"))
})

test_that("a missing, misshaped or ambiguous reference is refused", {
  base <- valid_input()
  x <- base$expr
  ref <- cbind(mean = rowMeans(x), var = 0.1)
  no_g04 <- ref[-4, ]
  twice <- rbind(ref, g01 = c(1, 1))
  na_var <- ref
  na_var[7, 2] <- NA
  neg <- ref
  neg[2, 2] <- -0.5
  both_means <- cbind(ref, tumor_mean = 1)
  text_mean <- data.frame(mean = as.character(ref[, 1]), var = 0.1, row.names = rownames(x))
  cases <- list(
    list("missing", NULL, "needs a reference: a numeric vector of per-gene tumor means"),
    list("character", matrix("1", nrow(x), 2), "reference must be a numeric vector"),
    list("a list", as.list(ref[, 1]), "reference must be a numeric vector"),
    list("two unnamed columns", unname(ref),
         "which of its 2 columns holds the tumor means, and which the variances, is not said"),
    list("two columns named otherwise", `colnames<-`(ref, c("V1", "V2")),
         "which of its 2 columns \\('V1', 'V2'\\) holds the tumor means.*cbind\\(mean = m"),
    list("variances without means", ref[, "var", drop = FALSE],
         "no column of tumor means beside the variances"),
    list("two columns of means", both_means,
         "2 columns of tumor means \\('mean', 'tumor_mean'\\); give one"),
    list("means as text", text_mean, "column 'mean' \\(column 1\\) is not numeric"),
    list("means in order, one short", unname(ref[-1, 1]), "has 11 rows but expr has 12 genes"),
    list("gene missing by name", no_g04, "no row for 1 gene of expr, such as 'g04'"),
    list("duplicated names", twice, "duplicated row names, such as 'g01'"),
    list("NA variance", na_var, "not a finite number; the first is the variance of gene 'g07'"),
    list("negative variance", neg, "variance of gene 'g02' .* is negative")
  )
  for (case in cases) {
    args <- c(base, list(method = "reference", reference = case[[2]]))
    expect_refused(args, case[[3]], case[[1]])
  }
  expect_warning(korvel(x, base$groups, method = "joint", reference = ref, starts = 1,
                        verbose = FALSE),
                 "reference is used only with method = \"reference\"")
})

test_that("malformed seeds are refused and good ones written exactly", {
  base <- valid_input()
  bad <- list(
    list(c(1, 2), "three whole numbers"),
    list(c(1, 2, 3, 4), "three whole numbers"),
    list(c(TRUE, FALSE, TRUE), "three whole numbers"),
    list(c(1, -1, 3), "entry 2 \\(-1\\)"),
    list(c(1, 2, 1.5), "entry 3 \\(1.5\\)"),
    list(c(2^64, 2, 3), "entry 1 \\(18446744073709551616\\)"),
    list(c(1, NA, 3), "entry 2 \\(NA\\)"),
    list(c(1, Inf, 3), "entry 2 \\(Inf\\)"),
    list(c("1", "2", "12a"), "entry 3 \\(\"12a\"\\)"),
    list(c("1", " 2", "3"), "entry 2 \\(\" 2\"\\)"),
    list(c("18446744073709551616", "2", "3"), "entry 1 .* not a whole number from 0 to 2\\^64 - 1"),
    list(c("1", NA, "3"), "entry 2")
  )
  for (case in bad) {
    expect_refused(c(base, list(seed = case[[1]])), case[[2]], deparse(case[[1]]))
  }
  words <- korvelv1:::seed_words
  expect_identical(words(c(0, 2^53, 12345)), c("0", "9007199254740992", "12345"))
  expect_warning(w <- words(c(1, 2, 2^64 - 2048)), "above 2\\^53")
  expect_identical(w, c("1", "2", "18446744073709549568"))
  expect_identical(words(c(-0, 5L, 7)), c("0", "5", "7"))
  expect_identical(words(c("007", "18446744073709551615", "0")),
                   c("7", "18446744073709551615", "0"))
  expect_warning(words(c(1, 2^53 + 2, 3)), "entry 2 is above 2\\^53.*9007199254740994")
})
