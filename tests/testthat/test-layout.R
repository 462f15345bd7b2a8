# What korvel() lays out for the library and puts back: the matched design
# paired by patient whatever the columns' order, the genes the exact fits
# leave out, the rules on how many genes inform the intervals and on
# deconvolved values far outside their gene's range.

# Four patients of the matched design, each a normal sample and its tumor
# sample, in the adjacent layout N1 T1 N2 T2 ...
pairs_data <- function() {
  d <- model_data(40, 4, c(0.3, 0.5, 0.6, 0.8), 21, matched = TRUE)
  d$patient <- rep(sprintf("P%d", 1:4), each = 2)
  d
}

test_that("pairs = pairs by patient whatever the order, to the bits of the adjacent layout", {
  d <- pairs_data()
  adjacent <- korvel(d$expr, d$groups, design = "matched", threads = 1)
  same <- function(fit, what) {
    expect_identical(fit$settings$design, "matched", label = what)
    expect_identical(names(fit$purity), names(adjacent$purity), label = what)
    expect_same_bits(fit$purity, as.vector(adjacent$purity), what)
    expect_same_bits(fit$tumor, as.vector(adjacent$tumor), paste(what, "tumor"))
    expect_identical(fit$observed, d$expr[, colnames(fit$observed)], label = what)
  }
  # The tumor samples before the normal ones, in another order, with the
  # patients given as a vector, a factor or a colData column.
  shuffled <- c(6, 2, 8, 4, 5, 3, 1, 7)
  x <- d$expr[, shuffled]
  g <- d$groups[shuffled]
  p <- d$patient[shuffled]
  same(korvel(d$expr, d$groups, pairs = d$patient, threads = 1), "adjacent, pairs given")
  moved <- korvel(x, g, pairs = p, threads = 1)
  expect_identical(names(moved$purity), colnames(x)[g == 1L])
  expect_same_bits(moved$purity[names(adjacent$purity)], as.vector(adjacent$purity), "moved")
  expect_same_bits(moved$tumor[, names(adjacent$purity)], as.vector(adjacent$tumor), "moved")
  expect_identical(korvel(x, g, pairs = factor(p), threads = 1)$purity, moved$purity)
  # Without names the results come back by position, in the input's order.
  plain <- korvel(unname(x), g, pairs = p, threads = 1)
  expect_null(names(plain$purity))
  expect_identical(plain$purity, unname(moved$purity))
  expect_identical(unname(plain$tumor), unname(moved$tumor))
  # A normal sample of no patient (NA) only adds to the normal variances,
  # wherever it stands.
  extra <- cbind(d$expr, N9 = d$expr[, "N1"] + 0.1)
  first <- korvel(extra[, c(9, 1:8)], c(0L, d$groups), pairs = c(NA, d$patient), threads = 1)
  last <- korvel(extra, c(d$groups, 0L), pairs = c(d$patient, NA), threads = 1)
  expect_identical(first$purity, last$purity)
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(log2 = x),
    colData = S4Vectors::DataFrame(tissue = ifelse(g == 1L, "tumor", "normal"), patient = p,
                                   row.names = colnames(x)))
  expect_identical(korvel(se, "tissue", pairs = "patient", threads = 1)$purity, moved$purity)
})

test_that("patients without one normal and one tumor sample are refused by name", {
  d <- pairs_data()
  expr <- function(cases) cbind(d$expr, N5 = d$expr[, 1], T5 = d$expr[, 2])[, cases]
  cases <- list(
    list("two normals of one patient", c(d$patient, "P1", "P5"), NULL,
         "patient 'P1' has 2 normal samples and 1 tumor sample \\(.*'N1'.*'T1'.*'N5'"),
    list("a patient without a tumor", c(d$patient, "P5", NA), c(d$groups, 0L, 0L),
         "patient 'P5' has 1 normal sample and 0 tumor samples"),
    list("a tumor without a patient", c(d$patient, "P5", NA), NULL,
         "tumor sample 'T5' \\(column 10\\) has no patient \\(NA\\)"),
    list("the wrong length", d$patient, NULL, "pairs must give one patient per sample \\(10 "),
    list("named out of order", stats::setNames(c(d$patient, "P5", "P5"), c("T5", colnames(d$expr),
                                                                          "N5")),
         NULL, "pairs is named, but its names are not the column names"),
    list("adjacent pairs of different patients", c(d$patient[c(1, 2, 3, 6, 5, 4, 7, 8)],
                                                   "P5", "P5"), NULL,
         paste0("tumor sample 'T2' \\(column 4\\), of patient 'P3', directly follows normal ",
                "sample 'N2' \\(column 3\\), of patient 'P2'")),
    list("a colData column of a matrix", "patient", NULL, "pairs = 'patient' names a column")
  )
  for (case in cases) {
    groups <- if (is.null(case[[3]])) c(d$groups, 0L, 1L) else case[[3]]
    err <- tryCatch(korvel(expr(1:10), groups, pairs = case[[2]], threads = 1),
                    error = function(e) e)
    expect_s3_class(err, "korvel_error")
    expect_match(conditionMessage(err), case[[4]], label = case[[1]])
  }
})

test_that("the exact fits leave constant genes out, to the bits of a fit without them", {
  d <- small_draw()
  x <- rbind(d$expr, flat = 7, normal_flat = c(rep(6, 4), d$expr[1, 5:8]))
  for (method in c("ml", "eb")) {
    without <- suppressWarnings(korvel(d$expr, d$groups, method = method, threads = 1,
                                       select = FALSE))
    run <- warnings_of(korvel(x, d$groups, method = method, threads = 1, select = FALSE))
    expect_match(run$warnings, paste0("2 genes have a normal or tumor variance of 0 .*the fit ",
                                      "leaves them out .*: flat, normal_flat$"), all = FALSE)
    fit <- run$value
    expect_same_bits(fit$purity, as.vector(without$purity), method)
    expect_same_bits(fit$tumor[rownames(d$expr), ], as.vector(without$tumor), method)
    expect_true(all(is.na(fit$tumor[c("flat", "normal_flat"), ])))
    expect_true(all(is.na(fit$tumor_mean[c("flat", "normal_flat")])))
    expect_identical(unname(fit$normal_mean[c("flat", "normal_flat")]), c(7, 6))
    expect_identical(unname(fit$normal_var[c("flat", "normal_flat")]), c(0, 0))
    expect_identical(fit$fit$genes, nrow(d$expr))
    expect_identical(logLik(fit), logLik(without))
  }
  expect_error(korvel(x[c("flat", "normal_flat"), ], d$groups, threads = 1),
               "every gene of expr has all its normal or all its tumor values equal")
})

test_that("too few informative genes for the exact fits' intervals: the tool's rule", {
  # The least informative genes for T tumor samples, G (1 - 2 / T) >= 10:
  # 14 for 8, 30 for 3, none for 2; a gene informs when its tumor values vary.
  cases <- list(list(8, 14, 13), list(3, 30, 29), list(12, 12, 11), list(2, NA, 500))
  for (case in cases) {
    tumors <- case[[1]]
    d <- model_data(500, 4, seq(0.3, 0.8, length.out = tumors), 5)
    rule <- function(genes) {
      x <- d$expr
      x[-seq_len(genes), d$groups == 1L] <- x[-seq_len(genes), which(d$groups == 1L)[1]]
      korvelv1:::ml_too_few_genes(x, d$groups)
    }
    expect_identical(rule(case[[3]])$least, as.integer(case[[2]]), label = paste(tumors))
    expect_true(rule(case[[3]])$few, label = paste(tumors))
    expect_identical(rule(case[[3]])$informative, as.integer(case[[3]]))
    if (!is.na(case[[2]])) expect_false(rule(case[[2]])$few, label = paste(tumors))
  }
})

test_that("deconvolved values far outside their gene's range are counted by sample", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  low <- apply(f$expr, 1L, min) - 4
  high <- apply(f$expr, 1L, max) + 4
  far <- colSums(fit$tumor < low | fit$tumor > high)
  expect_gt(sum(far), 0L)
  expect_match(fit$fit$problems[["far"]],
               paste0("^", sum(far), " deconvolved values? of ", sum(far > 0),
                      " tumor samples? \\(", paste(names(far)[far > 0], collapse = ", "),
                      "\\) lie more than 4 log2"))
  # One value: the verb agrees.
  x <- rbind(g1 = c(5, 6, 5.5, 6.5), g2 = c(7, 8, 7.5, 8.5))
  tumor <- cbind(T1 = c(5.5, 20), T2 = c(6, 8))
  expect_identical(unname(korvelv1:::far_problems(tumor, x, c(0L, 0L, 1L, 1L))),
                   paste("1 deconvolved value of 1 tumor sample (T1) lies more than 4 log2",
                         "units outside the range of its gene's observed values"))
})
