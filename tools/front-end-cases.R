# The record of how the data of the front ends' shared table of cases,
# tests/testthat/fixtures/front-ends/, were made: small data sets drawn from
# the model with R's generator (the same on every platform), each value
# rounded to a multiple of 2^-10 so that its decimal text (ten places at most)
# is the double itself, which R's reader and korvel's read alike. The table
# (cases.tsv beside them) says what both front ends must do with them;
# tests/testthat/test-front-ends.R runs it through R and, given the tool,
# through korvel, and cli/tests/korvel_cli_test.sh (section front_ends)
# through korvel.
#
#   Rscript tools/front-end-cases.R [DIR]
#
# Rerun this only to change a data set, then check the table again.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1L) args[1] else file.path("tests", "testthat", "fixtures", "front-ends")

# Log2 expression of nN normal and nT tumor samples on nG genes: normal cells
# N(muN, sd^2), tumor cells N(muT, sd^2), a tumor sample of purity p the log2
# of p * 2^tumor + (1 - p) * 2^normal. matched: each tumor sample follows its
# patient's normal sample, whose value its normal part is drawn about.
simulate <- function(nG, nN, purity, seed, matched = FALSE, sd = 0.25, shift = 1.2) {
  set.seed(seed)
  nT <- length(purity)
  muN <- runif(nG, 5, 11)
  muT <- muN + rnorm(nG, 0, shift)
  if (matched) nN <- nT
  normal <- matrix(rnorm(nG * nN, muN, sd), nG)
  tumor <- matrix(vapply(seq_len(nT), function(j) {
    t <- rnorm(nG, muT, sd)
    n <- if (matched) rnorm(nG, normal[, j], 0.5 * sd) else rnorm(nG, muN, sd)
    log2(purity[j] * 2^t + (1 - purity[j]) * 2^n)
  }, numeric(nG)), nG)
  normal_names <- sprintf("N%d", seq_len(nN))
  tumor_names <- sprintf("T%d", seq_len(nT))
  if (matched) {
    expr <- matrix(rbind(normal, tumor), nG)
    samples <- as.vector(rbind(normal_names, tumor_names))
    groups <- rep(c("normal", "tumor"), nN)
  } else {
    expr <- cbind(normal, tumor)
    samples <- c(normal_names, tumor_names)
    groups <- rep(c("normal", "tumor"), c(nN, nT))
  }
  dimnames(expr) <- list(sprintf("G%02d", seq_len(nG)), samples)
  list(expr = round(expr * 1024) / 1024, groups = groups,
       reference = cbind(round(muT * 1024) / 1024, sd^2))
}

write_set <- function(d, name, reference = FALSE) {
  path <- file.path(dir, name)
  dir.create(path, showWarnings = FALSE, recursive = TRUE)
  cells <- matrix(sprintf("%.15g", d$expr), nrow(d$expr))
  lines <- c(paste(c("gene", colnames(d$expr)), collapse = "\t"),
             apply(cbind(rownames(d$expr), cells), 1L, paste, collapse = "\t"))
  writeLines(lines, file.path(path, "expression.tsv"))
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
# Degenerate data, which both front ends warn of: every tumor column an
# exact copy of a normal column; in the matched design each tumor sample its
# own normal sample again; a single gene.
copies <- simulate(40, 6, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 25)
copies$expr[, 7:12] <- copies$expr[, 1:6]
write_set(copies, "copies")
same <- simulate(40, 5, c(0.3, 0.45, 0.55, 0.65, 0.75), 26, matched = TRUE)
same$expr[, seq(2, 10, by = 2)] <- same$expr[, seq(1, 9, by = 2)]
write_set(same, "same_pairs")
one <- simulate(1, 8, c(0.3, 0.45, 0.55, 0.65, 0.75, 0.85), 27)
write_set(one, "one_gene")
