\name{korvel_cohorts}
\alias{korvel_cohorts}
\title{Fit Many Cohorts in Parallel}
\description{
  Runs \code{\link{korvel}} on every cohort of a named list, in parallel
  through \pkg{BiocParallel}: on the cores of one machine
  (\code{MulticoreParam}, \code{SnowParam}) or on a cluster
  (\code{BatchtoolsParam} on Slurm, SGE and others).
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
    bring their own, \code{method}, \code{starts}, \code{control},
    \code{bootstrap}, \code{normal}, \code{assay} and so on.}
  \item{BPPARAM}{a \code{BiocParallelParam} of \pkg{BiocParallel}; by
    default the registered one, \code{BiocParallel::bpparam()}.}
}
\details{
  Every cohort is one call of \code{korvel} in a worker, so the results are
  those of \code{korvel} itself, to the bit, whatever the back end and the
  number of workers. Unless \code{threads} is given, the library's threads
  are split so that workers times threads stays within the cores that
  \code{korvel} would use on its own (see its \code{threads}); with
  \code{BatchtoolsParam} every job runs on a node of its own and takes that
  node's default. A cohort's bootstrap (\code{bootstrap = B}) runs in its
  worker on that worker's threads, with the same replicates as
  \code{korvel} alone. The progress bar is off in the workers
  (\pkg{BiocParallel}'s own, \code{progressbar = TRUE} in the param, counts
  the cohorts).

  A cohort whose fit fails does not stop the others: its element of the
  result is the error condition, and one warning names every failed cohort
  with its error. The warnings of each cohort's fit are given again, with
  the cohort's name.

  The list itself is checked first, before any worker starts, and a
  malformed one is an error of class \code{"korvel_error"}.
}
\value{
  A list named by cohort: for each, the \code{"korvel"} result, or the
  condition of its error.
}
\seealso{\code{\link{korvel}}}
\examples{
if (requireNamespace("BiocParallel", quietly = TRUE)) {
  simulate <- function(seed) {
    set.seed(seed)
    mu <- runif(20, 6, 10)
    expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
                  sapply(c(0.4, 0.6, 0.8), function(p)
                    log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
    list(expr = expr, groups = rep(0:1, each = 3), reference = cbind(mu + 1, 0.09))
  }
  fits <- korvel_cohorts(list(lung = simulate(1), breast = simulate(2)),
                         method = "reference",
                         BPPARAM = BiocParallel::SerialParam())
  lapply(fits, purity)
}
}
\keyword{models}
