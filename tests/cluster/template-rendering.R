# CTest's batchtools_template: the package's Slurm template
# (inst/batchtools/slurm.tmpl) as batchtools renders it for a job collection,
# without a cluster: its #SBATCH lines for each set of resources that
# korvel_cohorts() and its users give, and a script that bash can parse.
#
#   Rscript tests/cluster/template-rendering.R SOURCE_DIR
#
# Exit 77 (skipped, with the reason) where batchtools or testthat is missing.
for (p in c("batchtools", "testthat")) {
  if (!requireNamespace(p, quietly = TRUE)) {
    cat("SKIPPED: R package not installed:", p, "\n")
    quit(status = 77)
  }
}
library(testthat)
source_dir <- commandArgs(trailingOnly = TRUE)[1]
template <- file.path(source_dir, "inst", "batchtools", "slurm.tmpl")

reg <- suppressMessages(batchtools::makeRegistry(file.dir = tempfile("registry"),
                                                 make.default = FALSE, seed = 1))
reg$cluster.functions <- batchtools::makeClusterFunctionsSlurm(template = template,
                                                               array.jobs = TRUE)
ids <- suppressMessages(batchtools::batchMap(identity, 1:3, reg = reg))

# The script batchtools submits for the jobs with these resources, as lines;
# batchtools' own renderer, with the template text its Slurm functions hold.
rendered <- function(resources, array = FALSE) {
  jc <- batchtools::makeJobCollection(ids, resources = resources, reg = reg)
  jc$array.jobs <- array
  text <- environment(reg$cluster.functions$submitJob)$template
  path <- batchtools:::cfBrewTemplate(reg, text, jc)
  lines <- readLines(path)
  expect_identical(system2("bash", c("-n", shQuote(path))), 0L)
  list(lines = lines, sbatch = grep("^#SBATCH ", lines, value = TRUE), uri = jc$uri)
}

test_that("the template gives Slurm the cores, time, memory and place the resources ask for", {
  cases <- list(
    list(resources = list(), cpus = 1L, more = character()),
    list(resources = list(ncpus = 3), cpus = 3L, more = character()),
    list(resources = list(ncpus = 2, walltime = 125, memory = 1500, partition = "short",
                          account = "lab"),
         cpus = 2L, more = c("#SBATCH --time=3", "#SBATCH --mem-per-cpu=1500M",
                             "#SBATCH --partition=short", "#SBATCH --account=lab")),
    list(resources = list(ncpus = 4, walltime = 3600), cpus = 4L,
         more = "#SBATCH --time=60")
  )
  for (case in cases) {
    r <- rendered(case$resources)
    label <- deparse(case$resources)
    expect_identical(r$sbatch[1:5][-1:-3], c("#SBATCH --ntasks=1",
                                             sprintf("#SBATCH --cpus-per-task=%d", case$cpus)),
                     label = label)
    expect_identical(r$sbatch[-1:-5], case$more, label = label)
    expect_true(all(c(sprintf("export OMP_NUM_THREADS=%d", case$cpus),
                      sprintf("export OPENBLAS_NUM_THREADS=%d", case$cpus)) %in% r$lines),
                label = label)
    # The job runs its collection, and writes its log where batchtools reads it.
    expect_true(sprintf("Rscript -e 'batchtools::doJobCollection(\"%s\")'", r$uri) %in% r$lines,
                label = label)
    expect_match(r$sbatch[2], "^#SBATCH --output=/.*\\.log$", label = label)
    expect_identical(sub("--output=", "--error=", r$sbatch[2]), r$sbatch[3], label = label)
  }
})

test_that("an array job asks for one task per job", {
  r <- rendered(list(ncpus = 2), array = TRUE)
  expect_true("#SBATCH --array=1-3" %in% r$sbatch)
})
