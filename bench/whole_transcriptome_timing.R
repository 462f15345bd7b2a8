# The cost of giving every gene: korvel() and the command-line tool on the
# RNA-seq counts of a whole experiment (the default: library sizes over all
# genes, the low-count rule, the library's choice of the genes that set the
# purities and the others fitted at them) against the same fit on only the
# genes the user chose (their counts alone, every gene setting the
# purities). Not part of any test.
#
#   Rscript bench/whole_transcriptome_timing.R [KORVEL] [GENES] [PER_GROUP] [CHOSEN] [ROUNDS]
#
# KORVEL: the tool's path ("-" for R only; default build/release/cli/korvel);
# GENES (20000) genes of which a tenth differ between tumor and normal cells;
# PER_GROUP (100) normal and as many tumor samples; CHOSEN (2000) the genes
# of the user's choice: those the library chose on these data, as many as it
# chose, topped up with the strongest differences to CHOSEN. Counts are drawn
# as in the accuracy benchmark's (synth/model_data.h): negative-binomially
# (dispersion 0.05, 30 million reads) from the model's linear-scale values.
# Every run uses every core; each of ROUNDS (3) rounds times all four runs
# in turn, so that the load of a shared machine falls on all alike, and the
# medians are printed with their ratios.
args <- commandArgs(trailingOnly = TRUE)
arg <- function(k, default) if (length(args) >= k) args[k] else default
tool <- arg(1, "build/release/cli/korvel")
genes <- as.integer(arg(2, 20000))
per_group <- as.integer(arg(3, 100))
chosen <- as.integer(arg(4, 2000))
rounds <- as.integer(arg(5, 3))
library(korvelv1)

set.seed(11)
mu_n <- runif(genes, 5, 11)
informative <- seq_len(genes) %% 10 == 0
size <- 0.5 + 1.5 * abs(rnorm(genes))
mu_t <- mu_n + ifelse(informative, ifelse(seq_len(genes) %% 20 == 0, size, -size), 0)
sd_n <- runif(genes, 0.15, 0.45)
sd_t <- ifelse(informative, runif(genes, 0.15, 0.5), sd_n)
purity <- round(runif(per_group, 0.25, 0.9), 2)
normal <- matrix(rnorm(genes * per_group, mu_n, sd_n), genes)
mixed <- vapply(purity, function(p) {
  log2((1 - p) * 2^rnorm(genes, mu_n, sd_n) + p * 2^rnorm(genes, mu_t, sd_t))
}, numeric(genes))
linear <- 2^cbind(normal, mixed)
mean_reads <- 3e7 * linear / rep(colSums(linear), each = genes)
counts <- matrix(rnbinom(length(linear), size = 1 / 0.05, mu = mean_reads), genes)
storage.mode(counts) <- "double"
dimnames(counts) <- list(sprintf("G%05d", seq_len(genes)),
                         c(sprintf("N%03d", seq_len(per_group)), sprintf("T%03d", seq_len(per_group))))
groups <- rep(c("normal", "tumor"), each = per_group)

# The user's choice: the genes the library chooses here, topped up to
# chosen with the strongest differences.
selection <- suppressMessages(korvel_select_genes(counts = counts, groups = groups))
pick <- which(selection$selected)
if (length(pick) < chosen) {
  rest <- order(-abs(mu_t - mu_n))
  pick <- c(pick, setdiff(rest, pick)[seq_len(chosen - length(pick))])
}
pick <- sort(pick[seq_len(min(chosen, length(pick)))])
some <- counts[pick, , drop = FALSE]

dir <- tempfile("korvel-whole-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
write_counts <- function(m, file) {
  utils::write.table(data.frame(gene = rownames(m), m, check.names = FALSE), file,
                     sep = "\t", quote = FALSE, row.names = FALSE)
}
write_counts(counts, file.path(dir, "all.tsv"))
write_counts(some, file.path(dir, "chosen.tsv"))
writeLines(c("sample\tgroup", paste(colnames(counts), groups, sep = "\t")),
           file.path(dir, "groups.tsv"))

seconds <- function(f) {
  t <- system.time(f())
  t[["elapsed"]]
}
runs <- list(
  r_all = function() suppressWarnings(suppressMessages(korvel(counts = counts, groups = groups,
                                                              threads = 0))),
  r_chosen = function() suppressWarnings(suppressMessages(korvel(counts = some, groups = groups,
                                                                 select = FALSE, threads = 0)))
)
if (!identical(tool, "-")) {
  run_tool <- function(file, extra) {
    out <- file.path(dir, "out")
    status <- system2(tool, c("--counts", file.path(dir, file), "--groups",
                              file.path(dir, "groups.tsv"), "--out", out, "--quiet", extra),
                      stdout = FALSE, stderr = FALSE)
    unlink(out, recursive = TRUE)
    if (status != 0) stop("korvel exited with ", status)
  }
  runs$tool_all <- function() run_tool("all.tsv", character())
  runs$tool_chosen <- function() run_tool("chosen.tsv", "--no-select")
}
load_before <- paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")
times <- matrix(NA_real_, rounds, length(runs), dimnames = list(NULL, names(runs)))
for (r in seq_len(rounds)) {
  for (name in names(runs)) times[r, name] <- seconds(runs[[name]])
}
fit <- suppressWarnings(suppressMessages(korvel(counts = counts, groups = groups, threads = 0)))
cat(sprintf("%d genes x %d samples (%d tumors) of counts; %d genes set the purities by default, ",
            genes, 2L * per_group, per_group, sum(fit$purity_genes)),
    sprintf("%d given by the user\n", nrow(some)), sep = "")
cat(sprintf("load average before the runs: %s; after: %s\n", load_before,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
median_of <- apply(times, 2L, stats::median)
for (name in names(median_of)) {
  cat(sprintf("%-12s median %7.2f s (rounds: %s)\n", name, median_of[[name]],
              paste(sprintf("%.2f", times[, name]), collapse = ", ")))
}
cat(sprintf("R:    every gene / the user's genes = %.2f\n",
            median_of[["r_all"]] / median_of[["r_chosen"]]))
if (!is.null(runs$tool_all)) {
  cat(sprintf("tool: every gene / the user's genes = %.2f\n",
              median_of[["tool_all"]] / median_of[["tool_chosen"]]))
}
