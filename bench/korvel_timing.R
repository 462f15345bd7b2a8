# R-level timings of korvel(): a whole run through the R interface against the
# bare .C call of korvelft on the same inputs, so that the cost of the R layer
# (checks, the seed directory, reshaping the results) shows beside the
# library's own work. Not part of any test.
#
#   Rscript bench/korvel_timing.R [GENES] [SAMPLES_PER_GROUP]
#
# Uses bench::mark when the bench package is installed, system.time otherwise.
library(korvelv1)
args <- as.integer(commandArgs(trailingOnly = TRUE))
genes <- if (length(args) >= 1L) args[1] else 2000L
per_group <- if (length(args) >= 2L) args[2] else 20L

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

native <- function(opt) {
  korvelv1:::korvel_native(
    data = expr, codes = groups, n_samples = ncol(expr), n_genes = genes,
    matched = 0L, opt = opt, ref = c(reference), starts = 1L, human = 1L,
    words = c("123456789", "362436069", "521288629"), threads = 0L, verbose = FALSE
  )
}
runs <- list(
  reference_korvel = function() {
    korvel(expr, groups, method = "reference", reference = reference, verbose = FALSE)
  },
  reference_native = function() native(1L),
  joint_korvel = function() korvel(expr, groups, starts = 1, verbose = FALSE),
  joint_native = function() native(0L)
)

cat(sprintf("korvel() timings: %d genes, %d normal and %d tumor samples\n",
            genes, per_group, per_group))
if (requireNamespace("bench", quietly = TRUE)) {
  print(bench::mark(
    reference_korvel = runs$reference_korvel(), reference_native = runs$reference_native(),
    check = FALSE, min_iterations = 5
  )[, c("expression", "min", "median", "mem_alloc")])
  print(bench::mark(
    joint_korvel = runs$joint_korvel(), joint_native = runs$joint_native(),
    check = FALSE, iterations = 3
  )[, c("expression", "min", "median", "mem_alloc")])
} else {
  for (name in names(runs)) {
    t <- system.time(runs[[name]]())[["elapsed"]]
    cat(sprintf("%-18s %8.3f s\n", name, t))
  }
}
