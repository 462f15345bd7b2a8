# R's results equal the C++ build's bit for bit: the expected outputs of every
# fixture were computed by the CMake build of korvelv1.so (tools/update-fixtures),
# and CTest checks that they are current.

test_that("the raw .C call gives the C++ build's bits on every fixture", {
  names <- fixture_names()
  expect_gte(length(names), 4L)
  for (name in names) {
    f <- read_fixture(name)
    run <- korvelv1:::korvel_native(
      data = f$expr, codes = f$groups, n_samples = ncol(f$expr), n_genes = nrow(f$expr),
      matched = f$native$matched, opt = f$native$opt,
      ref = if (is.null(f$reference)) double(2 * nrow(f$expr)) else as.vector(f$reference),
      starts = f$native$starts, human = f$native$human, words = f$seed, threads = 0L,
      verbose = FALSE
    )
    for (part in c("purity", "result", "normal_mean", "normal_var", "tumor_mean",
                   "tumor_var")) {
      expect_same_bits(run[[part]], f$expected[[part]], paste(name, part))
    }
  }
})

test_that("korvel() returns the C++ build's bits with the input's names", {
  for (name in fixture_names()) {
    f <- read_fixture(name)
    before <- f$expr + 0  # a copy, to see that the caller's matrix is not modified
    fit <- korvel_fixture(f)
    expect_identical(f$expr, before)
    tumor <- f$groups == 1L
    e <- f$expected
    result <- t(matrix(e$result, nrow = ncol(f$expr)))  # genes x samples
    expect_same_bits(fit$purity, e$purity[tumor], paste(name, "purity"))
    expect_same_bits(fit$tumor, as.vector(result[, tumor]), paste(name, "tumor"))
    for (part in c("normal_mean", "normal_var", "tumor_mean", "tumor_var")) {
      expect_same_bits(fit[[part]], e[[part]], paste(name, part))
      expect_identical(names(fit[[part]]), rownames(f$expr))
    }
    expect_identical(names(fit$purity), colnames(f$expr)[tumor])
    expect_identical(dimnames(fit$tumor), list(rownames(f$expr), colnames(f$expr)[tumor]))
    expect_identical(fit$observed, f$expr[, tumor])
    expect_identical(fit$settings[c("design", "method", "starts", "integration", "seed")],
                     list(design = f$design, method = f$method, starts = f$starts,
                          integration = f$integration, seed = f$seed))
  }
})

test_that("the bits do not depend on the thread count", {
  f <- read_fixture("unmatched-joint")
  e <- f$expected
  for (threads in c(1, 2, 3)) {
    fit <- korvel_fixture(f, threads = threads)
    expect_identical(fit$settings$threads, as.integer(threads))
    expect_same_bits(fit$purity, e$purity[f$groups == 1L], paste(threads, "threads"))
    expect_same_bits(fit$tumor_mean, e$tumor_mean, paste(threads, "threads"))
  }
})

test_that("the default seed is the fixtures' seed, given as numbers", {
  f <- read_fixture("unmatched-joint")
  expect_identical(f$seed, c("123456789", "362436069", "521288629"))
  fit <- korvel(f$expr, f$groups, starts = f$starts, verbose = FALSE)
  expect_same_bits(fit$purity, f$expected$purity[f$groups == 1L], "default seed")
})

test_that("seeds above 2^53 reach the generator exactly when given as strings", {
  # The fixture's first word is 2^64 - 1 and its second 2^53 + 1, which no
  # double holds; a different word would give a different fit.
  f <- read_fixture("matched-joint")
  expect_identical(f$seed[1:2], c("18446744073709551615", "9007199254740993"))
  fit <- korvel_fixture(f)
  expect_same_bits(fit$purity, f$expected$purity[f$groups == 1L], "string seed")
  near <- expect_warning(korvel_fixture(f, seed = c(2^64 - 2048, 2^53, 1)), "above 2\\^53")
  expect_false(identical(near$purity, fit$purity))
})

test_that("other forms of the inputs give the same bits", {
  f <- read_fixture("unmatched-reference")
  e <- f$expected
  tumor <- f$groups == 1L
  same <- function(fit, what) {
    expect_same_bits(fit$purity, e$purity[tumor], paste(what, "purity"))
    expect_same_bits(fit$tumor_var, e$tumor_var, paste(what, "tumor_var"))
  }
  same(korvel_fixture(f, groups = f$groups == 1L), "logical groups")
  same(korvel_fixture(f, groups = factor(ifelse(tumor, "tumor", "normal"))), "factor groups")
  same(korvel_fixture(f, groups = setNames(f$groups, colnames(f$expr))), "named groups")
  same(korvel_fixture(f, expr = as.data.frame(f$expr)), "data frame expr")
  # A reference in another order, with an extra gene, as a data frame: matched by name.
  ref <- as.data.frame(f$reference)[c(nrow(f$reference):1, 1), ]
  rownames(ref) <- c(rev(rownames(f$reference)), "extra")
  same(korvel_fixture(f, reference = ref), "reference by name")
  # Without names on either side the rows are taken in order.
  same(korvel_fixture(f, reference = unname(f$reference)), "reference in order")
  if (requireNamespace("Matrix", quietly = TRUE)) {
    same(korvel_fixture(f, expr = Matrix::Matrix(f$expr, sparse = TRUE)), "sparse Matrix")
  }
  if (requireNamespace("Biobase", quietly = TRUE)) {
    same(korvel_fixture(f, expr = Biobase::ExpressionSet(f$expr)), "ExpressionSet")
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(assays = list(exprs = f$expr))
    same(korvel_fixture(f, expr = se), "SummarizedExperiment")
  }
})
