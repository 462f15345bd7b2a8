# The record of how the data of the front ends' shared table of cases,
# tests/testthat/fixtures/front-ends/, were made: small data sets drawn from
# the model with R's generator (the same on every platform), each value
# rounded to a multiple of 2^-10 so that its decimal text (ten places at most)
# is the double itself, which R's reader and korvel's read alike. The table
# (cases.tsv beside them) says what the front ends must do with them;
# tests/testthat/test-front-ends.R runs it through R and, given the tool,
# through korvel, cli/tests/korvel_cli_test.sh (section front_ends) through
# korvel, and python/tests/test_front_ends.py through Python's korvel.fit.
#
#   Rscript tools/front-end-cases.R [DIR]
#
# Rerun this only to change a data set, then check the table again.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1L) args[1] else file.path("tests", "testthat", "fixtures", "front-ends")

# Log2 expression of nN normal and nT tumor samples on nG genes drawn from the
# model by the R tests' own generator (tests/testthat/helper-korvel.R's
# model_data: normal cells N(muN, 0.25^2), tumor cells N(muT, 0.25^2), muT =
# muN + N(0, 1.2^2); matched: each tumor sample follows its patient's normal
# sample, whose value its normal part is drawn about, with ratio times its
# variance), each value rounded to
# a multiple of 2^-10, with the true tumor means (rounded alike) and
# variances as a reference, the groups by label and the genes named G01, ...
source(file.path("tests", "testthat", "helper-korvel.R"))
simulate <- function(nG, nN, purity, seed, matched = FALSE, shift = 1.2, ratio = 0.25) {
  d <- model_data(nG, nN, purity, seed, matched = matched, shift = shift, ratio = ratio)
  rownames(d$expr) <- sprintf("G%02d", seq_len(nG))
  list(expr = round(d$expr * 1024) / 1024, groups = c("normal", "tumor")[d$groups + 1L],
       reference = cbind(round(d$reference[, "mean"] * 1024) / 1024, d$reference[, "var"]))
}

write_set <- function(d, name, reference = FALSE, file = "expression.tsv") {
  path <- file.path(dir, name)
  dir.create(path, showWarnings = FALSE, recursive = TRUE)
  cells <- matrix(sprintf("%.15g", d$expr), nrow(d$expr))
  lines <- c(paste(c("gene", colnames(d$expr)), collapse = "\t"),
             apply(cbind(rownames(d$expr), cells), 1L, paste, collapse = "\t"))
  writeLines(lines, file.path(path, file))
  writeLines(c("sample\tgroup", paste(colnames(d$expr), d$groups, sep = "\t")),
             file.path(path, "groups.tsv"))
  if (reference) {
    writeLines(c("gene\ttumor_mean\ttumor_var",
                 paste(rownames(d$expr), sprintf("%.15g", d$reference[, 1]),
                       sprintf("%.15g", d$reference[, 2]), sep = "\t")),
               file.path(path, "reference.tsv"))
  }
}

# The model: 8 normal and 6 tumor samples on 60 genes.
write_set(simulate(60, 8, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 21), "model")
# Tumor samples of purity 0.01 and 1, with the true tumor profile as the
# reference: the reference fit's purities of those end at its bounds; the
# joint fit's three starts disagree.
write_set(simulate(40, 6, c(0.01, 0.5, 0.7, 1), 22), "bounds", reference = TRUE)
# Four pairs of the matched design, the third tumor sample moved after the
# second: it then follows a tumor sample.
pairs <- simulate(40, 4, c(0.4, 0.5, 0.6, 0.7), 23, matched = TRUE)
order <- c(1, 2, 3, 4, 6, 5, 7, 8)
pairs$expr <- pairs$expr[, order]
pairs$groups <- pairs$groups[order]
write_set(pairs, "unpaired")
# Tumor samples far below their normal parts on most genes: few cells are
# informative for the joint fit.
few <- simulate(40, 4, c(0.4, 0.5, 0.6, 0.7), 24)
few$expr[1:30, 5:8] <- round((few$expr[1:30, 1:4] - 3) * 1024) / 1024
write_set(few, "few")
# Six tumor samples on twelve genes: too few genes for the exact fits'
# intervals (they want fifteen).
write_set(simulate(12, 6, c(0.3, 0.4, 0.5, 0.6, 0.7, 0.8), 25), "few_genes")

# Whole gene sets and the scale of the data. whole: 1000 genes, a quarter of
# them informative (tumor 1.5 above or below the normal, alternately), 4
# normal and 5 tumor samples: the genes are chosen, balanced. whole_ln and
# whole_log10: its values as natural logs (warned of) and as log10 values
# (refused). counts: counts drawn from it (Poisson, 2 million reads over its
# genes). one_direction: 200 genes whose informative ones all lie above
# (warned of). From the model set: tiny (times 1e-8), z_scored and centred
# genes, linear values (2^(x - 3), below 1024), all refused, and large (shifted by 25, warned
# of); with genes.txt, the genes given (every other gene).
whole_data <- function(nG, seed, both = TRUE) {
  d <- simulate(nG, 4, c(0.35, 0.5, 0.6, 0.75, 0.9), seed, shift = 0)
  set.seed(seed + 1)
  informative <- seq_len(nG) %% 4 == 0
  up <- !both | seq_len(nG) %% 8 == 0
  tumors <- 5:9
  purity <- c(0.35, 0.5, 0.6, 0.75, 0.9)
  for (j in seq_along(tumors)) {
    k <- tumors[j]
    normal <- rnorm(nG, 0, 0.25) + rowMeans(d$expr[, 1:4])
    t <- normal + ifelse(up, 1.5, -1.5) + rnorm(nG, 0, 0.25)
    mixed <- log2(purity[j] * 2^t + (1 - purity[j]) * 2^normal)
    d$expr[informative, k] <- round(mixed[informative] * 1024) / 1024
  }
  d
}
whole <- whole_data(1000, 31)
write_set(whole, "whole")
as_scale <- function(d, f) {
  d$expr[] <- f(d$expr)
  d
}
write_set(as_scale(whole, function(x) x * log(2)), "whole_ln")
write_set(as_scale(whole, function(x) x * log10(2)), "whole_log10")
set.seed(32)
counts <- whole
linear <- 2^whole$expr
counts$expr[] <- rpois(length(linear), 2e6 * linear / rep(colSums(linear), each = nrow(linear)))
write_set(counts, "counts", file = "counts.tsv")
write_set(whole_data(200, 33, both = FALSE), "one_direction")
model <- simulate(60, 8, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 21)
write_set(as_scale(model, function(x) x * 1e-8), "tiny")
write_set(as_scale(model, function(x) t(scale(t(x)))), "z_scored")
write_set(as_scale(model, function(x) x - rowMeans(x)), "centred")
write_set(as_scale(model, function(x) 2^(x - 3)), "linear")
write_set(as_scale(model, function(x) x + 25), "large")
write_set(model, "genes")
writeLines(rownames(model$expr)[c(TRUE, FALSE)], file.path(dir, "genes", "genes.txt"))
# Degenerate data, which every front end warns of: every tumor column an
# exact copy of a normal column; in the matched design each tumor sample its
# own normal sample again; a single gene.
copies <- simulate(40, 6, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 26)
copies$expr[, 7:12] <- copies$expr[, 1:6]
write_set(copies, "copies")
same <- simulate(40, 5, c(0.3, 0.45, 0.55, 0.65, 0.75), 27, matched = TRUE)
same$expr[, seq(2, 10, by = 2)] <- same$expr[, seq(1, 9, by = 2)]
write_set(same, "same_pairs")
one <- simulate(12, 8, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 28)
one$expr <- one$expr[1, , drop = FALSE]
write_set(one, "one_gene")
# Four pairs of the matched design whose tumor samples' normal parts are
# their patients' normal samples themselves (the variance ratio 0): the fits'
# variance ratio stops at its lower bound.
write_set(simulate(40, 4, c(0.4, 0.5, 0.6, 0.7), 26, matched = TRUE, ratio = 0), "matched")
# Two tumor samples: too few for the empirical-Bayes fit's departures and
# effective-genes factor.
write_set(simulate(30, 4, c(0.4, 0.7), 27), "two_tumors")
# Six tumor samples on thirty genes whose empirical-Bayes fit ends where its
# integrated likelihood's curvature is not positive definite (found by
# trying seeds).
write_set(simulate(30, 4, seq(0.3, 0.9, length.out = 6), 117), "not_positive")
