# R-level timings of korvel(): a whole run through the R interface against the
# bare .C call of the library on the same inputs, so that the cost of the R
# layer (checks, the fit report, reshaping the results) shows beside the
# library's own work, and a joint fit with the progress bar drawn against one
# without it (the cost of the progress hook's calls into R). Not part of any
# test.
#
#   Rscript bench/korvel_timing.R [GENES] [SAMPLES_PER_GROUP] [THREADS]
#
# Uses bench::mark when the bench package is installed; otherwise the median of
# five system.time() runs of each, taken in turn (one of each, then the next
# round), so that the load of a shared machine falls on all of them alike.
# Report the figures as ratios of one run.
library(korvelv1)
args <- as.integer(commandArgs(trailingOnly = TRUE))
genes <- if (length(args) >= 1L) args[1] else 2000L
per_group <- if (length(args) >= 2L) args[2] else 20L
threads <- if (length(args) >= 3L) args[3] else 0L

set.seed(7)
mu_normal <- runif(genes, 5, 11)
mu_tumor <- mu_normal + rnorm(genes, 0, 1.2)
purity <- seq(0.3, 0.8, length.out = per_group)
normal <- matrix(rnorm(genes * per_group, mu_normal, 0.25), genes)
tumor <- vapply(purity, function(p) {
  log2(p * 2^rnorm(genes, mu_tumor, 0.25) + (1 - p) * 2^rnorm(genes, mu_normal, 0.25))
}, numeric(genes))
expr <- cbind(normal, tumor)
groups <- rep(0:1, each = per_group)
reference <- cbind(mu_tumor, 0.0625)

native <- function(method_code) {
  korvelv1:::korvel_native(
    data = expr, codes = groups, n_samples = ncol(expr), n_genes = genes,
    matched = 0L, method_code = method_code, ref = c(reference), starts = 1L, human = 1L,
    words = c("123456789", "362436069", "521288629"), threads = threads, verbose = FALSE
  )
}
joint <- function(progress) {
  old <- options(korvel.progress = progress, cli.progress_show_after = 0)
  on.exit(options(old))
  # The bar goes to the console's message stream; here it is drawn and dropped.
  drop <- file(nullfile(), open = "w")
  sink(drop, type = "message")
  on.exit({
    sink(type = "message")
    close(drop)
  }, add = TRUE)
  suppressWarnings(korvel(expr, groups, starts = 1, threads = threads))
}
runs <- list(
  reference_korvel = function() {
    suppressWarnings(korvel(expr, groups, method = "reference", reference = reference,
                            threads = threads))
  },
  reference_native = function() native(1L),
  joint_korvel = function() joint(FALSE),
  joint_korvel_bar = function() joint(TRUE),
  joint_native = function() native(0L)
)

cat(sprintf("korvel() timings: %d genes, %d normal and %d tumor samples, threads %s\n",
            genes, per_group, per_group, if (threads == 0L) "all" else threads))
if (requireNamespace("bench", quietly = TRUE)) {
  print(bench::mark(
    reference_korvel = runs$reference_korvel(), reference_native = runs$reference_native(),
    check = FALSE, min_iterations = 5
  )[, c("expression", "min", "median", "mem_alloc")])
  print(bench::mark(
    joint_korvel = runs$joint_korvel(), joint_korvel_bar = runs$joint_korvel_bar(),
    joint_native = runs$joint_native(), check = FALSE, iterations = 3
  )[, c("expression", "min", "median", "mem_alloc")])
} else {
  rounds <- replicate(5, vapply(runs, function(run) system.time(run())[["elapsed"]],
                                numeric(1)))
  seconds <- apply(rounds, 1, stats::median)
  for (name in names(runs)) cat(sprintf("%-18s %8.3f s\n", name, seconds[[name]]))
  cat(sprintf("ratios: reference korvel/native %.3f, joint korvel/native %.3f, ",
              seconds[["reference_korvel"]] / seconds[["reference_native"]],
              seconds[["joint_korvel"]] / seconds[["joint_native"]]),
      sprintf("joint with bar/without %.3f\n",
              seconds[["joint_korvel_bar"]] / seconds[["joint_korvel"]]), sep = "")
}
