# The record of how the inputs of the R package's bit-for-bit fixtures,
# tests/testthat/fixtures/*.in, were made: small simulated data sets for both
# designs and both methods of fitting the proportions (the keyword "opt" of a
# fixture: 0 joint fit, 1 reference fit). The committed inputs pin the
# library's behaviour, byte for byte; they are not redrawn by the shared
# generator of synthetic data (synth/), which the example, the C++ tests and
# the benchmarks use. The expected outputs (*.out) are computed from these
# inputs by the C++ build (tools/update-fixtures BUILDDIR) and checked against
# tools/reference_model.py at every test run.
#
#   Rscript tools/r-fixture-inputs.R [DIR]
#
# Every number is written as an exact hexadecimal double, so the C program and
# R read the same bits. Rerun this only to add or change a fixture, then run
# tools/update-fixtures.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1L) args[1] else file.path("tests", "testthat", "fixtures")

hex <- function(v) sprintf("%a", v)

# Log2 expression of nN normal and nT tumor samples on nG genes: normal cells
# N(muN, sdN^2), tumor cells N(muT, sdT^2), a tumor sample of purity p the log2
# of p * 2^tumor + (1 - p) * 2^normal. matched: each tumor sample follows its
# patient's normal sample.
simulate <- function(nG, nN, purity, matched, sd = 0.25) {
  nT <- length(purity)
  muN <- round(runif(nG, 5, 11), 2)
  muT <- round(muN + rnorm(nG, 0, 1.2), 2)
  normal <- matrix(rnorm(nG * nN, muN, sd), nG)
  tumor <- vapply(seq_len(nT), function(j) {
    log2(purity[j] * 2^rnorm(nG, muT, sd) + (1 - purity[j]) * 2^rnorm(nG, muN, sd))
  }, numeric(nG))
  if (matched) {
    stopifnot(nN >= nT)
    order <- c(rbind(seq_len(nT), nN + seq_len(nT)))
    order <- c(order, if (nN > nT) (nT + 1):nN)
    x <- cbind(normal, tumor)[, order]
    groups <- c(rep(0:1, nT), rep(0L, nN - nT))
  } else {
    x <- cbind(normal, tumor)
    groups <- rep(0:1, c(nN, nT))
  }
  list(x = x, groups = groups, reference = cbind(muT, sd^2))
}

write_fixture <- function(name, about, data, matched, method, starts, human, seed) {
  x <- data$x
  lines <- c(
    paste("#", about),
    "# Written by tools/r-fixture-inputs.R. Layout: keyword, then its values;",
    "# expr holds one line per sample (its genes in order), reference the tumor",
    "# means of all genes, then their variances.",
    paste("samples", ncol(x)),
    paste("genes", nrow(x)),
    paste("matched", matched),
    paste("opt", method),
    paste("starts", starts),
    paste("human", human),
    paste("seed", paste(seed, collapse = " ")),
    paste("groups", paste(data$groups, collapse = " ")),
    "expr",
    apply(x, 2, function(col) paste(hex(col), collapse = " "))
  )
  if (method == 1) {
    lines <- c(lines, "reference", paste(hex(data$reference[, 1]), collapse = " "),
               paste(hex(data$reference[, 2]), collapse = " "))
  }
  writeLines(lines, file.path(dir, paste0(name, ".in")))
}

default_seed <- c("123456789", "362436069", "521288629")
big_seed <- c("18446744073709551615", "9007199254740993", "1")

set.seed(20240611)
unmatched <- simulate(nG = 12, nN = 4, purity = c(0.35, 0.5, 0.65, 0.8), matched = FALSE)
matched <- simulate(nG = 12, nN = 5, purity = c(0.4, 0.55, 0.7, 0.6), matched = TRUE)

write_fixture("unmatched-joint", "Unmatched design, joint fit, fixed integration.",
              unmatched, matched = 0, method = 0, starts = 2, human = 1, seed = default_seed)
write_fixture("unmatched-joint-adaptive",
              "Unmatched design, joint fit, adaptive integration; seed words above 2^53.",
              unmatched, matched = 0, method = 0, starts = 1, human = 2, seed = big_seed)
write_fixture("unmatched-reference", "Unmatched design, reference fit.",
              unmatched, matched = 0, method = 1, starts = 3, human = 1, seed = default_seed)
write_fixture("matched-joint", "Matched design, joint fit, fixed integration.",
              matched, matched = 1, method = 0, starts = 2, human = 1, seed = big_seed)
write_fixture("matched-reference", "Matched design, reference fit.",
              matched, matched = 1, method = 1, starts = 3, human = 1, seed = default_seed)
