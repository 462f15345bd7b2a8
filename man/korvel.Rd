\name{korvel}
\alias{korvel}
\title{Deconvolve Mixed Tumor Samples into Purity and Pure Tumor Expression}
\description{
  Given log2 expression of pure normal samples and of tumor samples that are
  mixtures of tumor and normal cells, measured on the same genes,
  \code{korvel} estimates for every tumor sample its tumor proportion
  (purity), for every gene the distribution of its expression in normal and
  in tumor cells (a normal distribution on the log2 scale each), and for
  every tumor sample and gene the deconvolved pure tumor expression.
}
\usage{
korvel(expr, groups, design = c("unmatched", "matched"),
       method = c("joint", "reference"), reference = NULL, starts = 3,
       integration = c("fixed", "adaptive"),
       seed = c(123456789, 362436069, 521288629), threads = 0,
       verbose = TRUE)
}
\arguments{
  \item{expr}{log2 expression, genes in rows and samples in columns: a
    numeric matrix, a data frame of numeric columns, a matrix of the
    \pkg{Matrix} package (sparse or dense), an \code{ExpressionSet}
    (needs the \pkg{Biobase} package) or a \code{SummarizedExperiment} (needs
    the \pkg{SummarizedExperiment} package; its first assay is used). Every
    value must be a finite number below 1024 (the library works with
    \eqn{2^x}).}
  \item{groups}{one entry per sample (column of \code{expr}): \code{0} for a
    pure normal sample and \code{1} for a tumor (mixed) sample, or logical
    (\code{TRUE} = tumor), or a character vector or factor of
    \code{"normal"} and \code{"tumor"}. At least two samples of each group
    are needed. If \code{groups} has names, they must be the column names of
    \code{expr}, in the same order.}
  \item{design}{\code{"unmatched"}: the normal and the tumor samples come
    from different patients. \code{"matched"}: every tumor sample directly
    follows, in the columns of \code{expr}, the normal sample of the same
    patient (so the first sample is a normal one); further normal samples
    may stand anywhere.}
  \item{method}{how the purities are estimated. \code{"joint"}: a
    multi-start Nelder-Mead fit of a convolution likelihood over all tumor
    samples at once. \code{"reference"}: a golden-section fit of every tumor
    sample to the tumor profile given in \code{reference}.}
  \item{reference}{for \code{method = "reference"}: the per-gene tumor mean
    and variance on the log2 scale, a two-column numeric matrix or data
    frame (mean first). When both \code{reference} and \code{expr} have row
    names, the rows are matched by gene name (every gene of \code{expr} must
    be present; further rows are ignored); otherwise \code{reference} has one
    row per gene, in the order of \code{expr}. Only the means enter the fit.
    Ignored, with a warning, by the joint fit.}
  \item{starts}{the number of random starts of the joint fit, a whole number
    of at least 1. The starting points are drawn from the generator state
    \code{seed}. Not used by the reference fit.}
  \item{integration}{how the joint fit's likelihood integrates over the
    unknown tumor part of every observation. \code{"fixed"}: a grid of 50
    points for every informative observation. \code{"adaptive"}: a grid
    whose size grows with the observed value, over the observations whose
    log2 value lies between 1 and 5 units from the gene's normal mean
    (slower on highly expressed genes). Not used by the reference fit.}
  \item{seed}{the state of the random generator (the KISS generator of
    Marsaglia): three whole numbers from 0 to \eqn{2^{64} - 1}, as numbers or
    as character strings of digits. Doubles hold every whole number only up
    to \eqn{2^{53}}; give larger words as strings (for example
    \code{"18446744073709551615"}). The same seed and data give the same
    results, bit for bit, whatever the number of threads. The default is
    Marsaglia's customary seed.}
  \item{threads}{the number of threads of the library's per-cell loops;
    \code{0} (the default) uses every core that the R process may run on.
    The results do not depend on it.}
  \item{verbose}{\code{TRUE} (the default) prints the library's progress to
    the R console: the opening lines, one line per sample read, the steps of
    the run and, for the joint fit, one line per evaluation of the
    likelihood. \code{FALSE} prints nothing. Errors are reported either
    way.}
}
\details{
  The library reads the generator state from a file \file{seed.dat} in the
  working directory. \code{korvel} writes \code{seed} into a fresh private
  temporary directory, runs the library with that directory as the working
  directory, and restores the caller's working directory however the run
  ends; a \file{seed.dat} of the user's is never read or written.

  Every argument is checked before the library is called, and a bad one is
  reported as an error of class \code{"korvel_error"} that names the
  problem. A run that the library itself refuses or cannot complete becomes
  an error of class \code{"korvel_run_error"} with the library's message.
  The arguments are only read, never modified.

  A long run can be interrupted (Ctrl-C, or the stop button of a GUI): the
  library notices the request within a fraction of a second, releases its
  state and returns, the working directory is restored, and R handles the
  interrupt as usual (a condition of class \code{"interrupt"}, which
  \code{tryCatch(..., interrupt = )} can catch).

  The library's progress is C-level output. GUI front ends (RStudio, the
  Windows and macOS GUIs) may not show what C code writes to standard output
  in their console; \code{korvel} therefore routes the library's output
  through R's own console output (\code{Rprintf}), which every front end,
  \code{sink} and \code{capture.output} see.
}
\value{
  An object of class \code{"korvel"}, a list with
  \item{purity}{the estimated tumor proportion of every tumor sample, named
    by sample.}
  \item{tumor}{the deconvolved pure tumor expression (log2), genes in rows
    and tumor samples in columns, with the names of \code{expr}.}
  \item{normal_mean, normal_var}{per gene, the mean and variance of the
    normal expression (log2), named by gene.}
  \item{tumor_mean, tumor_var}{per gene, the mean and variance of the tumor
    expression (log2), named by gene.}
  \item{observed}{the observed expression of the tumor samples (log2), as in
    \code{expr}; \code{plot} compares it with \code{tumor}.}
  \item{groups}{the group codes of the samples, \code{0} normal and \code{1}
    tumor, named by sample.}
  \item{settings}{a list of the settings of the run: \code{design},
    \code{method}, \code{starts}, \code{integration}, \code{seed} (the three
    words as decimal strings) and \code{threads} (the number in effect).}
  \item{call}{the matched call.}
  See \code{\link{print.korvel}} for the methods that show it.
}
\seealso{
  \code{\link{print.korvel}}, \code{\link{summary.korvel}},
  \code{\link{plot.korvel}}.
}
\examples{
## Simulated data: 30 genes, 5 pure normal samples and 5 tumor samples whose
## tumor proportions are 0.3 to 0.8.
set.seed(1)
genes <- 30
mu_normal <- runif(genes, 6, 10)
mu_tumor <- mu_normal + rnorm(genes, 0, 1.5)
normal <- matrix(rnorm(genes * 5, mu_normal, 0.3), genes)
purity <- c(0.3, 0.45, 0.6, 0.7, 0.8)
tumor <- sapply(purity, function(p)
  log2(p * 2^rnorm(genes, mu_tumor, 0.3) + (1 - p) * 2^rnorm(genes, mu_normal, 0.3)))
expr <- cbind(normal, tumor)
dimnames(expr) <- list(paste0("gene", 1:genes),
                       c(paste0("N", 1:5), paste0("T", 1:5)))
groups <- rep(c("normal", "tumor"), each = 5)

## The joint fit.
fit <- korvel(expr, groups, verbose = FALSE)
fit
summary(fit)
plot(fit)

## The reference fit, given the tumor profile.
ref <- cbind(mean = mu_tumor, var = 0.09)
rownames(ref) <- rownames(expr)
fit2 <- korvel(expr, groups, method = "reference", reference = ref,
               verbose = FALSE)
round(fit2$purity, 2)
}
\keyword{multivariate}
\keyword{models}
