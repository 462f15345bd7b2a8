\name{korvel_cohorts}
\alias{korvel_cohorts}
\alias{purity.korvel_cohort_error}
\title{Fit Many Cohorts in Parallel}
\description{
  Runs \code{\link{korvel}} on every cohort of a named list, in parallel
  through \pkg{BiocParallel}: on the cores of one machine
  (\code{MulticoreParam}, \code{SnowParam}) or as jobs of a batch scheduler
  (\code{BatchtoolsParam} on Slurm, SGE, LSF and others; the package ships a
  Slurm template).
}
\usage{
korvel_cohorts(cohorts, ..., BPPARAM = BiocParallel::bpparam())
}
\arguments{
  \item{cohorts}{a named list of cohorts. Each is a list with \code{expr} and
    \code{groups} (and \code{reference} for \code{method = "reference"}), as
    \code{\link{korvel}} takes them, or a \code{SummarizedExperiment} or
    \code{ExpressionSet}, whose groups come from \code{groups =} in
    \code{\dots} (the name of a column of its sample annotation).}
  \item{\dots}{further arguments of \code{\link{korvel}}, used for every
    cohort: \code{groups} and \code{reference} for the cohorts that do not
    bring their own, \code{method} (by default \code{korvel}'s, the
    library's default of the design), \code{starts}, \code{control},
    \code{bootstrap}, \code{normal}, \code{assay}, \code{threads} (see
    Threads) and so on.}
  \item{BPPARAM}{a \code{BiocParallelParam} of \pkg{BiocParallel}; by
    default the registered one, \code{BiocParallel::bpparam()}.}
}
\details{
  Every cohort is one call of \code{korvel} in a worker, so the results are
  those of \code{korvel} itself, to the bit, whatever the back end, the
  number of workers and the threads. A cohort's bootstrap
  (\code{bootstrap = B}) runs in its worker on that worker's threads, with
  the same replicates as \code{korvel} alone. The progress bar is off in
  the workers (\pkg{BiocParallel}'s own, \code{progressbar = TRUE} in the
  param, counts the cohorts).

  The list itself is checked first, before any worker starts, and a
  malformed one is an error of class \code{"korvel_error"}.
}
\section{Threads}{
  The threads of the library in every worker are fixed before the workers
  start and passed to them:
  \itemize{
    \item \code{threads =} in \code{\dots}, when given;
    \item on a scheduler (a \code{BatchtoolsParam} whose cluster is not
      \code{"multicore"}, \code{"socket"} or \code{"interactive"}): the
      param's \code{resources$ncpus}, which is also each job's
      \code{--cpus-per-task} in the package's template, or 1 when neither
      it nor \code{threads} is given. A job never takes every core of its
      node. \code{korvel_cohorts()} sets \code{ncpus} for the call when the
      param lacks it, so that the job asks for exactly the threads its fits
      use; \code{threads} and \code{ncpus} that differ, and
      \code{threads = 0}, are refused;
    \item otherwise the workers share this machine: \code{ncpus} of a local
      \code{BatchtoolsParam} when given, or else the cores that
      \code{korvel} would use on its own (see its \code{threads}) split
      evenly between the workers (at least 1 each): by default half of
      the cores in all.
  }
}
\section{On Slurm}{
  The template \code{system.file("batchtools", "slurm.tmpl", package =
  "korvelv1")} runs each chunk of cohorts (one per cohort when the param
  has as many workers as there are cohorts) as one Slurm job with
  \code{--cpus-per-task} equal to \code{resources$ncpus}; it also takes
  \code{walltime} (seconds), \code{memory} (megabytes per core),
  \code{partition} and \code{account}:
  \preformatted{
param <- BiocParallel::BatchtoolsParam(
  workers = length(cohorts), cluster = "slurm",
  template = system.file("batchtools", "slurm.tmpl", package = "korvelv1"),
  resources = list(ncpus = 4, walltime = 3600, memory = 2000),
  registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = "~/korvel-registry"))
fits <- korvel_cohorts(cohorts, BPPARAM = param)
}
  The registry (\code{file.dir}) must be on a file system that the nodes
  share; the default, below \code{tempdir()}, is only on this machine. The
  jobs run \code{Rscript} with the submitting session's environment
  (\code{sbatch}'s default), so \pkg{korvelv1} must be installed in a
  library they see; site set-up (\code{module load R}) goes into a copy of
  the template.
}
\section{Failures}{
  A cohort whose fit fails, or whose job was cancelled or killed by the
  scheduler (over its time or memory limit, on a failed node), does not stop
  the others. Its element of the result is a condition as
  \code{BiocParallel::bptry()} gives failed elements: of class
  \code{"korvel_cohort_error"} and \code{"bperror"} (\code{"remote_error"}
  for the fit's own error, whose classes such as \code{"korvel_error"} it
  keeps; \code{"worker_comm_error"} for a lost job), with the cohort's name
  in \code{$cohort}, so that \code{BiocParallel::bpok()} reports it
  \code{FALSE} and \code{purity()} on it is an error saying why. For a lost
  Slurm job the message gives Slurm's final state of it (\code{CANCELLED},
  \code{TIMEOUT}, \code{OUT_OF_MEMORY}, \ldots) where Slurm still knows it.
  One warning names every failed cohort with its error; when every cohort
  fails, \code{korvel_cohorts()} stops with an error of class
  \code{"korvel_error"} that names them, the failures in its
  \code{$failures}. The warnings of each cohort's fit are given again, with
  the cohort's name.

  A job still running when the param's timeout passes is cancelled and its
  cohort reported as failed, so that no job is left behind.
}
\value{
  A list named by cohort: for each, the \code{"korvel"} result, or the
  condition of its failure.
}
\seealso{\code{\link{korvel}}; the workflow of the command-line tool for
  many cohorts, in the package's source (\file{workflow/},
  \file{config/}).}
\examples{
if (requireNamespace("BiocParallel", quietly = TRUE)) {
  simulate <- function(seed) {
    set.seed(seed)
    mu <- runif(20, 6, 10)
    expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
                  sapply(c(0.4, 0.6, 0.8), function(p)
                    log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
    list(expr = expr, groups = rep(0:1, each = 3), reference = cbind(mean = mu + 1, var = 0.09))
  }
  cohorts <- list(lung = simulate(1), breast = simulate(2),
                  normal_only = list(expr = simulate(3)$expr, groups = rep(0, 6)))
  fits <- korvel_cohorts(cohorts, method = "reference", threads = 2,
                         BPPARAM = BiocParallel::SerialParam())
  BiocParallel::bpok(fits)          # normal_only failed: no tumor samples
  lapply(fits[BiocParallel::bpok(fits)], purity)
}
}
\keyword{models}
