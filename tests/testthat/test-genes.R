# Whole gene sets and RNA-seq counts in korvel(): counts as log2 counts per
# million with library sizes over all genes (given, a DGEList's, or TMM's),
# the low-count genes, the genes that set the purities (chosen, named or all)
# and the others fitted at them, and the refusals of each argument. The rules
# themselves are the library's (tests/cpp/input_*_test.cpp); the cases both
# front ends share are in test-front-ends.R.

# Counts drawn from a model draw's linear values, 2 million reads a sample.
counts_of <- function(d, seed = 5) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  linear <- 2^d$expr
  m <- matrix(rpois(length(linear), 2e6 * linear / rep(colSums(linear), each = nrow(linear))),
              nrow(linear), dimnames = dimnames(linear))
  storage.mode(m) <- "double"
  m
}

test_that("counts become log2 counts per million over all genes, given or a DGEList's", {
  d <- model_data(200, 6, c(0.3, 0.5, 0.6, 0.7, 0.8, 0.9), 31)
  m <- counts_of(d)
  m[1:3, ] <- 0  # no reads: constant, left out
  fit <- suppressMessages(korvel(counts = m, groups = d$groups, threads = 2))
  sizes <- colSums(m)
  expect_equal(fit$observed, log2((m + 0.5) / rep(sizes + 1, each = nrow(m)) * 1e6),
               tolerance = 1e-12)
  expect_identical(fit$settings$library_size, sizes)
  expect_true(fit$settings$counts)
  # Over all genes, also where some genes set the purities.
  named <- suppressMessages(korvel(counts = m, groups = d$groups, genes = 50:150, threads = 2))
  expect_identical(named$settings$library_size, sizes)
  expect_identical(unname(which(named$purity_genes)), 50:150)
  # The sizes given, by name in any order, and a DGEList's lib.size.
  given <- rev(sizes * 1.5)
  by_name <- suppressMessages(korvel(counts = m, groups = d$groups, library_size = given,
                                     threads = 2))
  expect_identical(by_name$settings$library_size, sizes * 1.5)
  dge <- list(counts = m, samples = data.frame(lib.size = sizes * 1.5, norm.factors = 1,
                                               row.names = colnames(m)))
  from_list <- suppressMessages(korvel(dge, d$groups, threads = 2))
  expect_identical(from_list$purity, by_name$purity)
  # Its norm.factors are not applied, and a warning says so.
  dge$samples$norm.factors <- seq(0.8, 1.2, length.out = ncol(m))
  expect_warning(suppressMessages(korvel(dge, d$groups, threads = 2)),
                 "norm.factors are not applied")
  # TMM's factors on request: a geometric mean of 1.
  tmm <- suppressMessages(korvel(counts = m, groups = d$groups, tmm = TRUE, threads = 2))
  factors <- tmm$settings$library_size / sizes
  expect_equal(exp(mean(log(factors))), 1, tolerance = 1e-12)
  expect_false(isTRUE(all.equal(unname(factors), rep(1, ncol(m)))))
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(logcounts = fit$observed, counts = m))
  from_se <- suppressMessages(korvel(counts = se, groups = d$groups, threads = 2))
  expect_identical(from_se$purity, fit$purity)
})

test_that("genes of few reads take no part in the purities but get their estimates", {
  d <- model_data(200, 6, c(0.3, 0.5, 0.6, 0.7, 0.8, 0.9), 32)
  m <- counts_of(d)
  m[11:20, ] <- pmin(m[11:20, ], 12)  # at most 12 reads
  expect_message(fit <- suppressWarnings(korvel(counts = m, groups = d$groups, threads = 2)),
                 "10 genes of 200 with too few counts")
  expect_true(all(fit$selection$low_count[11:20]))
  expect_false(any(fit$purity_genes[11:20]))
  expect_false(anyNA(fit$tumor_mean[11:20]))
  expect_false(anyNA(fit$tumor[11:20, ]))
})

test_that("the genes chosen, named or all set the purities; the others are fitted at them", {
  d <- model_data(300, 6, c(0.3, 0.45, 0.6, 0.75, 0.9), 33)
  fit <- korvel(d$expr, d$groups, threads = 2)
  sel <- korvel_select_genes(d$expr, d$groups)
  expect_identical(fit$selection, sel)
  expect_identical(unname(fit$purity_genes), sel$selected)
  expect_identical(fit$settings$genes, "selected")
  expect_identical(attr(sel, "outcome"), "balanced")
  expect_lt(sum(sel$selected), 300)
  expect_identical(sum(sel$selected), sum(attr(sel, "chosen")))
  expect_true(all(sel$direction[sel$selected] != "none"))
  expect_false(anyNA(fit$tumor_mean))
  expect_false(anyNA(fit$tumor))
  expect_true(fit$fit$held$converged)
  expect_identical(fit$fit$held$genes, 300L - sum(sel$selected))
  # The same genes named, by name, number or a logical, give the same fit.
  chosen <- rownames(d$expr)[sel$selected]
  for (genes in list(chosen, which(sel$selected), sel$selected)) {
    again <- korvel(d$expr, d$groups, genes = genes, threads = 2)
    expect_identical(again$purity, fit$purity)
    expect_identical(again$tumor_mean, fit$tumor_mean)
    expect_identical(again$settings$genes, "given")
    expect_null(again$selection)
  }
  # Every gene: no selection, no genes fitted apart.
  all_genes <- korvel(d$expr, d$groups, select = FALSE, threads = 2)
  expect_true(all(all_genes$purity_genes))
  expect_null(all_genes$fit$held)
  expect_identical(all_genes$settings$genes, "all")
})

test_that("the choice of genes and counts are refused where they cannot apply", {
  d <- model_data(60, 4, c(0.3, 0.5, 0.7, 0.9), 34)
  m <- counts_of(d)
  cases <- list(
    list(list(d$expr, d$groups, genes = c("g01", "nope")), "not a gene of expr, such as 'nope'"),
    list(list(d$expr, d$groups, genes = 0:3), "row 0 is not a gene of expr"),
    list(list(d$expr, d$groups, genes = c(TRUE, FALSE)), "one TRUE or FALSE per gene"),
    list(list(d$expr, d$groups, genes = 1:5, select = TRUE), "give one"),
    list(list(d$expr, d$groups, method = "joint", genes = 1:5),
         "the joint fit fits every gene it is given"),
    list(list(d$expr, d$groups, method = "reference", reference = d$reference, select = TRUE),
         "the reference fit fits every gene"),
    list(list(counts = m, groups = d$groups, method = "joint"),
         "needs log2 values of at least 0"),
    list(list(d$expr, d$groups, counts = m), "not both"),
    list(list(groups = d$groups), "give the log2 expression as expr"),
    list(list(d$expr, d$groups, library_size = colSums(m)), "goes with counts"),
    list(list(d$expr, d$groups, tmm = TRUE), "normalises the library sizes of counts"),
    list(list(counts = m, groups = d$groups, library_size = 1:3),
         "one positive number per sample of counts \\(8\\)"),
    list(list(counts = replace(m, 5, -1), groups = d$groups),
         "negative count: -1 at gene 'g05' \\(row 5\\), sample 'N1' \\(column 1\\)"),
    list(list(counts = d$expr, groups = d$groups), "looks like log values, not counts"),
    list(list(counts = replace(m, cbind(seq_len(60), 2), 0), groups = d$groups),
         "sample 'N2' \\(column 2\\) has no reads")
  )
  for (case in cases) {
    expect_error(do.call(korvel, case[[1]]), case[[2]], class = "korvel_error")
  }
})

test_that("log10 values of a chosen set of genes are warned of, not refused", {
  d <- model_data(300, 4, c(0.3, 0.5, 0.7, 0.9), 35)
  expect_warning(fit <- korvel(d$expr * log10(2), d$groups, method = "ml", threads = 2),
                 "looks like log10 expression: its largest value is [0-9.]+ and its values span [0-9.]+ .*if it is, give it times log2\\(10\\)")
  expect_s3_class(fit, "korvel")
})
