# korvel_cohorts() on a real Slurm cluster through BatchtoolsParam and the
# package's template: the same bits as a serial run, each job's CPUs equal to
# its fits' threads, and a cancelled job reported by its cohort's name.
# Run by tests/cluster/cohorts-on-slurm on the cluster it has started
# (SLURM_CONF), with the package installed in R_LIBS; Slurm's record of the
# finished jobs is the file KORVEL_SLURM_JOBS.

library(testthat)
suppressPackageStartupMessages({
  library(korvelv1)
  library(BiocParallel)
})
jobs_file <- Sys.getenv("KORVEL_SLURM_JOBS")
template <- system.file("batchtools", "slurm.tmpl", package = "korvelv1")

# Log2 data drawn from the model: normal N ~ N(mu, 0.3^2), tumor
# T ~ N(mu + 1, 0.3^2), a tumor sample of purity p shows
# log2(p 2^T + (1 - p) 2^N).
cohort <- function(seed, genes, normals, purities) {
  set.seed(seed)
  mu <- runif(genes, 6, 10)
  normal <- matrix(rnorm(genes * normals, mu, 0.3), genes)
  tumor <- sapply(purities, function(p) {
    log2(p * 2^rnorm(genes, mu + 1, 0.3) + (1 - p) * 2^rnorm(genes, mu, 0.3))
  })
  list(expr = cbind(normal, tumor), groups = rep(0:1, c(normals, length(purities))))
}
cohorts <- list(
  lung = cohort(1, 200, 5, seq(0.3, 0.8, length.out = 8)),
  breast = cohort(2, 400, 6, seq(0.2, 0.9, length.out = 12)),
  colon = cohort(3, 150, 4, c(0.4, 0.55, 0.7, 0.85))
)
fit_cohorts <- function(BPPARAM, ...) {
  korvel_cohorts(cohorts, method = "ml", bootstrap = 20, ..., BPPARAM = BPPARAM)
}
results <- c("purity", "tumor", "tumor_sd", "normal_mean", "normal_var", "tumor_mean",
             "tumor_var", "at_bound", "bootstrap")

# Slurm's record of the jobs that ended since `seen` lines: state and CPUs.
slurm_jobs <- function(seen = 0L) {
  lines <- if (file.exists(jobs_file)) readLines(jobs_file) else character()
  lines <- lines[seq_along(lines) > seen]
  field <- function(name) sub(paste0("^.*\\b", name, "=([^ ]*).*$"), "\\1", lines)
  data.frame(id = field("JobId"), state = field("JobState"),
             cpus = as.integer(field("ProcCnt")), stringsAsFactors = FALSE)
}
slurm_param <- function(...) {
  BatchtoolsParam(workers = length(cohorts), cluster = "slurm", template = template, ...)
}

serial <- suppressWarnings(fit_cohorts(SerialParam()))

test_that("three cohorts on Slurm give the bits of a serial run, on the CPUs of their jobs", {
  seen <- nrow(slurm_jobs())
  param <- slurm_param(resources = list(ncpus = 2))
  fits <- suppressWarnings(fit_cohorts(param))
  expect_identical(names(fits), names(cohorts))
  for (name in names(cohorts)) {
    expect_s3_class(fits[[name]], "korvel")
    expect_identical(fits[[name]][results], serial[[name]][results], label = name)
    expect_identical(fits[[name]]$settings$threads, 2L, label = name)
  }
  jobs <- slurm_jobs(seen)
  expect_identical(jobs$state, rep("COMPLETED", 3))
  expect_identical(jobs$cpus, rep(2L, 3))
  # The param is as it was given.
  expect_identical(param$resources, list(ncpus = 2))
  expect_true(bpstopOnError(param))
})

test_that("a cancelled job is reported by its cohort's name, the other cohorts are kept", {
  seen <- nrow(slurm_jobs())
  # The partition queues the jobs without starting them until the second one
  # is cancelled, so that it is cancelled before it could finish.
  system2("scontrol", c("update", "PartitionName=main", "State=DOWN"))
  on.exit(system2("scontrol", c("update", "PartitionName=main", "State=UP")), add = TRUE)
  system2("bash", c("-c", shQuote(paste(
    "for i in $(seq 600); do",
    "ids=$(squeue -h -t PD -o %i | sort -n); [ \"$(echo \"$ids\" | grep -c .)\" -ge 3 ] && break;",
    "sleep 0.1; done;",
    "scancel \"$(echo \"$ids\" | sed -n 2p)\"; sleep 1;",
    "scontrol update PartitionName=main State=UP"
  ))), wait = FALSE)
  # threads = instead of the resources: the jobs ask for 3 CPUs.
  run <- testthat::capture_warnings(fits <- fit_cohorts(slurm_param(), threads = 3))
  expect_identical(unname(bpok(fits)), c(TRUE, FALSE, TRUE))
  expect_s3_class(fits$breast, c("korvel_cohort_error", "bperror"))
  expect_match(conditionMessage(fits$breast), "ended without a result.*CANCELLED")
  expect_error(purity(fits$breast), "cohort 'breast' failed", class = "korvel_error")
  failed <- grep("cohorts failed", run, value = TRUE)
  expect_match(failed, "^korvel_cohorts\\(\\): 1 of 3 cohorts failed, the others are kept: 'breast': ")
  for (name in c("lung", "colon")) {
    expect_identical(fits[[name]][results], serial[[name]][results], label = name)
    expect_identical(fits[[name]]$settings$threads, 3L, label = name)
  }
  jobs <- slurm_jobs(seen)
  expect_identical(sort(jobs$state), c("CANCELLED", "COMPLETED", "COMPLETED"))
  expect_identical(jobs$cpus[jobs$state == "COMPLETED"], c(3L, 3L))
  expect_match(conditionMessage(fits$breast),
               paste0("(batch job ", jobs$id[jobs$state == "CANCELLED"], ")"), fixed = TRUE)
})

test_that("no job is left on the cluster", {
  expect_identical(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE), character())
})
