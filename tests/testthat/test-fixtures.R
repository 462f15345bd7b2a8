# R's results equal the C++ build's: the expected outputs of every fixture were
# computed by the CMake build of korvelv1.so (tools/update-fixtures), and CTest
# checks that they are current. See expect_fixture() for where the bits must
# be the same and where a tolerance applies.

native_fixture <- function(f, ...) {
  args <- list(
    data = f$expr, codes = f$groups, matched = f$native$matched, method_code = f$native$method_code,
    ref = if (is.null(f$reference)) double(2 * nrow(f$expr)) else as.vector(f$reference),
    starts = f$native$starts, human = f$native$human, words = f$seed, threads = 0L,
    verbose = FALSE
  )
  do.call(korvelv1:::korvel_native, utils::modifyList(args, list(...)))
}

test_that("the raw .C call gives the C++ build's results on every fixture", {
  names <- fixture_names()
  expect_gte(length(names), 4L)
  for (name in names) {
    f <- read_fixture(name)
    run <- native_fixture(f)
    for (part in c("purity", "result", "normal_mean", "normal_var", "tumor_mean",
                   "tumor_var")) {
      expect_fixture(run[[part]], f$expected[[part]], paste(name, part))
    }
  }
})

test_that("korvel() returns the C++ build's results with the input's names", {
  # The joint fit in the matched design is refused (it has nothing to fit);
  # its fixture is run through the raw call above.
  for (name in setdiff(fixture_names(), "matched-joint")) {
    f <- read_fixture(name)
    before <- f$expr + 0  # a copy, to see that the caller's matrix is not modified
    fit <- korvel_fixture(f)
    expect_identical(f$expr, before)
    tumor <- f$groups == 1L
    e <- f$expected
    result <- t(matrix(e$result, nrow = ncol(f$expr)))  # genes x samples
    expect_fixture(fit$purity, e$purity[tumor], paste(name, "purity"))
    expect_fixture(fit$tumor, as.vector(result[, tumor]), paste(name, "tumor"))
    for (part in c("normal_mean", "normal_var", "tumor_mean", "tumor_var")) {
      expect_fixture(fit[[part]], e[[part]], paste(name, part))
      expect_identical(names(fit[[part]]), rownames(f$expr))
    }
    expect_identical(names(fit$purity), colnames(f$expr)[tumor])
    expect_identical(dimnames(fit$tumor), list(rownames(f$expr), colnames(f$expr)[tumor]))
    expect_identical(fit$observed, f$expr)
    expect_identical(fit$settings[c("design", "method", "starts", "integration", "seed")],
                     list(design = f$design, method = f$method, starts = f$starts,
                          integration = f$integration, seed = f$seed))
  }
})

test_that("the bits do not depend on the thread count", {
  f <- read_fixture("unmatched-joint")
  one <- korvel_fixture(f, threads = 1)
  for (threads in c(2, 3)) {
    fit <- korvel_fixture(f, threads = threads)
    expect_identical(fit$settings$threads, as.integer(threads))
    for (part in c("purity", "tumor", "tumor_mean", "tumor_var")) {
      expect_same_bits(fit[[part]], as.vector(one[[part]]), paste(threads, "threads", part))
    }
  }
  expect_fixture(one$purity, f$expected$purity[f$groups == 1L], "1 thread")
})

test_that("the default seed is the fixtures' seed, given as numbers", {
  f <- read_fixture("unmatched-joint")
  expect_identical(f$seed, c("123456789", "362436069", "521288629"))
  fit <- suppressWarnings(korvel(f$expr, f$groups, method = "joint", starts = f$starts))
  expect_fixture(fit$purity, f$expected$purity[f$groups == 1L], "default seed")
})

test_that("seeds above 2^53 reach the generator exactly when given as strings", {
  # The fixture's first word is 2^64 - 1 and its second 2^53 + 1, which no
  # double holds; its purities are the first start's values, drawn from them.
  f <- read_fixture("matched-joint")
  expect_identical(f$seed[1:2], c("18446744073709551615", "9007199254740993"))
  run <- native_fixture(f, words = korvelv1:::seed_words(f$seed))
  expect_fixture(run$purity, f$expected$purity, "string seed")
  expect_warning(near <- korvelv1:::seed_words(c(2^64 - 2048, 2^53, 1)), "above 2\\^53")
  expect_false(identical(native_fixture(f, words = near)$purity, run$purity))
})

test_that("other forms of the inputs give the same bits", {
  f <- read_fixture("unmatched-reference")
  tumor <- f$groups == 1L
  base <- korvel_fixture(f)
  expect_fixture(base$purity, f$expected$purity[tumor], "matrix")
  same <- function(fit, what) {
    expect_same_bits(fit$purity, as.vector(base$purity), paste(what, "purity"))
    expect_same_bits(fit$tumor_var, as.vector(base$tumor_var), paste(what, "tumor_var"))
  }
  labels <- ifelse(tumor, "Tumor", "NORMAL")
  same(korvel_fixture(f, groups = f$groups == 1L), "logical groups")
  same(korvel_fixture(f, groups = factor(tolower(labels))), "factor groups")
  same(korvel_fixture(f, groups = labels), "usual words in any case")
  same(korvel_fixture(f, groups = ifelse(tumor, "T", "N"), normal = "N"), "normal = label")
  same(korvel_fixture(f, groups = ifelse(tumor, 2, 1), tumor = 2), "tumor = code")
  same(korvel_fixture(f, groups = setNames(f$groups, colnames(f$expr))), "named groups")
  same(korvel_fixture(f, expr = as.data.frame(f$expr)), "data frame expr")
  # The reference by its columns' names, in any order and form; the fit needs
  # only the means, and rows go to genes by name, or in order without names.
  ref <- f$reference
  shuffled <- as.data.frame(ref)[c(nrow(ref):1, 1), ]
  rownames(shuffled) <- c(rev(rownames(ref)), "extra")
  references <- list(
    "columns var, mean" = ref[, c("var", "mean")],
    "data frame, genes shuffled and one more" = shuffled,
    "other names, other case" = `colnames<-`(ref, c("Tumor_Mean", "VARIANCE")),
    "a further column" = cbind(ref, sd = sqrt(ref[, "var"])),
    "means alone, named by gene" = rev(ref[, "mean"]),
    "means alone, in order" = unname(ref[, "mean"]),
    "one column, any name" = ref[, "mean", drop = FALSE]
  )
  for (what in names(references)) same(korvel_fixture(f, reference = references[[what]]), what)
  if (requireNamespace("Matrix", quietly = TRUE)) {
    same(korvel_fixture(f, expr = Matrix::Matrix(f$expr, sparse = TRUE)), "sparse Matrix")
  }
  # A DelayedArray passed directly: in memory, and an HDF5 file's matrix
  # with a delayed operation on it (negation, which is exact).
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    same(korvel_fixture(f, expr = DelayedArray::DelayedArray(f$expr)), "DelayedArray")
  }
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    h5 <- HDF5Array::writeHDF5Array(-f$expr, tempfile(fileext = ".h5"), "expr",
                                    with.dimnames = TRUE)
    same(korvel_fixture(f, expr = -h5), "HDF5 matrix")
  }
  annotation <- data.frame(tissue = labels, row.names = colnames(f$expr))
  if (requireNamespace("Biobase", quietly = TRUE)) {
    eset <- Biobase::ExpressionSet(f$expr, phenoData = Biobase::AnnotatedDataFrame(annotation))
    same(korvel_fixture(f, expr = eset), "ExpressionSet")
    same(korvel_fixture(f, expr = eset, groups = "tissue"), "ExpressionSet, phenoData column")
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = round(2^f$expr), exprs = f$expr), colData = annotation
    )
    same(korvel_fixture(f, expr = se, assay = "exprs"), "SummarizedExperiment, by name")
    same(korvel_fixture(f, expr = se, assay = 2, groups = "tissue", normal = "NORMAL"),
         "SummarizedExperiment, by number, colData column")
  }
})
