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
       seed = c(123456789, 362436069, 521288629), threads = NULL,
       verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL)
}
\arguments{
  \item{expr}{log2 expression, genes in rows and samples in columns: a
    numeric matrix, a data frame of numeric columns, a matrix of the
    \pkg{Matrix} package (sparse or dense), an \code{ExpressionSet}
    (needs the \pkg{Biobase} package) or a \code{SummarizedExperiment} (needs
    the \pkg{SummarizedExperiment} package), whose assay \code{assay} is
    used. Every value must be a finite number below 1024 (the library works
    with \eqn{2^x}), and, for the joint and the reference fit, at least 0:
    see \sQuote{The scale of the data}. Sample names and gene names, where
    there are any, must each be unique.}
  \item{groups}{one entry per sample (column of \code{expr}): \code{0} for a
    pure normal sample and \code{1} for a tumor (mixed) sample, or logical
    (\code{TRUE} = tumor), or labels (a character vector or factor):
    \code{"normal"} and \code{"tumor"} (or \code{"tumour"}) in any case,
    or any labels that \code{normal} and \code{tumor} name. For a
    \code{SummarizedExperiment} or \code{ExpressionSet}, \code{groups} may
    also be the name of a column of its sample annotation (\code{colData},
    \code{phenoData}) that holds them. At least two samples of each group are
    needed. If \code{groups} has names, they must be the column names of
    \code{expr}, in the same order.}
  \item{design}{\code{"unmatched"}: the normal and the tumor samples come
    from different patients. \code{"matched"}: every tumor sample directly
    follows, in the columns of \code{expr}, the normal sample of the same
    patient (so the first sample is a normal one); further normal samples
    may stand anywhere. The matched design works with
    \code{method = "reference"} only: the joint fit's likelihood takes the
    same value at every purity there, so it is refused.}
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
    \code{0} uses every core that the R process may run on. The default,
    \code{NULL}, takes \code{getOption("korvel.threads")}, else the
    environment variable \env{OMP_NUM_THREADS}, else every core; at most
    \env{OMP_THREAD_LIMIT} when that is set, and at most 2 when
    \env{_R_CHECK_LIMIT_CORES_} is set (as the checks of CRAN and
    Bioconductor require). A number given here is used as it is. The
    results do not depend on it.}
  \item{verbose}{\code{FALSE} (the default) keeps the library quiet: in an
    interactive session a joint fit shows one progress bar (see
    \sQuote{Progress}), and nothing else is printed. \code{TRUE} prints
    the library's own lines to the R console instead: the opening lines, one
    line per sample read, the steps of the run and, for the joint fit, one
    line per evaluation of the likelihood. Errors, warnings and messages are
    given either way.}
  \item{normal, tumor}{the labels of \code{groups} that mark normal and
    tumor samples, compared exactly. With only \code{normal} given every
    other label is tumor; with only \code{tumor} given every other label is
    normal; with both, every label must be one of them. \code{NULL} (the
    default for both) takes the usual words (see \code{groups}).}
  \item{assay}{for a \code{SummarizedExperiment} or \code{ExpressionSet}:
    the assay to use, by name or number; \code{NULL} (the default) takes
    the first (\code{exprs} for an \code{ExpressionSet}).}
}
\details{
  The library's generator state is handed to it directly: a run reads and
  writes no file and does not change the working directory.

  Every argument is checked before the library is called, and a bad one is
  reported as an error of class \code{"korvel_error"} that names the
  problem. A run that the library itself refuses or cannot complete becomes
  an error of class \code{"korvel_run_error"} with the library's message.
  The arguments are only read, never modified.

  A long run can be interrupted (Ctrl-C, or the stop button of a GUI): the
  library notices the request within a fraction of a second, releases its
  state and returns, and R handles the interrupt as usual (a condition of
  class \code{"interrupt"}, which \code{tryCatch(..., interrupt = )} can
  catch).
}
\section{The scale of the data}{
  The model of the joint and the reference fit holds for linear expression
  of at least 1: the likelihood integrates the tumor part from linear value
  1 upwards, and a cell counts as informative when what remains after its
  normal part exceeds 1. Log2 values below 0 are outside the model and are
  refused; for counts or TPM use \code{log2(x + 1)}, and do not center or
  scale the data.

  Linear-scale data are refused as well. Values of 1024 or more cannot be
  log2 expression (\eqn{2^{1024}} overflows). Below that, \code{expr} is
  taken to be on the linear scale when its largest value is above 30
  (\eqn{2^{30}}, about \eqn{10^9}, is beyond any expression level) and its
  values are heavily right-skewed, as linear expression is: the skew is
  measured by quantiles, \eqn{(q_{99} - q_{50}) / (q_{50} - q_{1})}, which
  is about 1 for a symmetric distribution such as log2 expression and is
  taken as linear above 1.5. A largest value above 30 without that skew (log2
  data shifted by a constant, say) draws a warning only; such data give the
  likelihood nothing to fit, which the run then reports as an error.
}
\section{How the fit went}{
  The result's \code{fit} element reports how the purities were fitted; the
  purities at a bound of their fit are flagged in \code{at_bound}. A joint
  fit whose objective took the same value at every evaluation (no
  informative cell, or every gene constant) did not fit the purities at all:
  it is an error of class \code{"korvel_unfitted_error"} (also a
  \code{"korvel_error"}). Otherwise each of these problems is one warning,
  naming the samples concerned, and one line of \code{print} and
  \code{summary}:
  \itemize{
    \item the starts disagree: some sample's purity differs by more than
      0.05 between the chosen start and another start, or a start stopped at
      the minimiser's step cap before converging (more starts, or the
      reference method, may help);
    \item a purity stands at a bound of its fit: the joint fit's lower clamp
      (a purity of about 0.047) or the reference fit's search bracket (0.001
      or 0.999);
    \item fewer than half of the tumor samples' cells are informative (in the
      unmatched design).
  }
  Warnings and messages are R's, so \code{suppressWarnings} and
  \code{suppressMessages} silence them.
}
\section{Progress}{
  With \code{verbose = FALSE}, an interactive session shows one progress
  bar during a joint fit (after two seconds; through the \pkg{cli} package,
  whose options such as \code{cli.progress_show_after} apply): one step per
  start, the start that runs, its evaluations of the likelihood so far and
  the elapsed time. How many evaluations a start takes is not known in
  advance, since the minimiser stops when it converges. No bar is shown in
  non-interactive sessions; \code{options(korvel.progress = FALSE)} turns it
  off, \code{TRUE} shows it everywhere.

  The library's own lines (\code{verbose = TRUE}) are routed through R's
  console output (\code{Rprintf}), which every front end (RStudio, the
  Windows and macOS GUIs), \code{sink} and \code{capture.output} see.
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
  \item{observed}{the observed expression of all samples (log2), as in
    \code{expr}; \code{plot} compares the tumor samples' with \code{tumor}.}
  \item{groups}{the group codes of the samples, \code{0} normal and \code{1}
    tumor, named by sample.}
  \item{at_bound}{per tumor sample, \code{"none"}, or \code{"lower"} or
    \code{"upper"} when its purity stands at that bound of its fit.}
  \item{fit}{how the fit went, a list: \code{method}; \code{loglik}, the
    log-likelihood of the chosen start as the joint fit maximises it (the
    convolution log-likelihood divided by the informative cells times the
    tumor samples; \code{NA} for the reference fit); \code{starts}, a data
    frame with one row per start of the joint fit (\code{start},
    \code{loglik}, \code{evaluations}, \code{capped}: stopped at the
    minimiser's step cap, \code{chosen}); \code{start_purity}, the purities
    of every start (tumor samples x starts); \code{spread}, per tumor sample
    the largest difference between its purity in the chosen start and in
    any other start that ended with a log-likelihood (\code{NA} for the
    reference fit); \code{chosen}, the chosen start; \code{evaluations},
    the evaluations of the likelihood over all starts; \code{informative}
    and \code{mixed_cells}, the informative cells of the final tumor
    estimate and the tumor samples' cells; \code{flat}; and
    \code{problems}, one line per problem (see \sQuote{How the fit went}).}
  \item{settings}{a list of the settings of the run: \code{design},
    \code{method}, \code{starts}, \code{integration}, \code{seed} (the three
    words as decimal strings), \code{threads} (the number in effect) and
    \code{assay} (the assay used, or \code{NULL}).}
  \item{col_data, row_data}{the sample and gene annotation of a
    \code{SummarizedExperiment} or \code{ExpressionSet} input, or
    \code{NULL}; \code{\link{as_summarized_experiment}} keeps them.}
  \item{call}{the matched call.}
  Methods: \code{\link[=print.korvel]{print}} and
  \code{\link[=summary.korvel]{summary}}, \code{\link[=plot.korvel]{plot}},
  \code{\link{purity}} and \code{\link[=coef.korvel]{coef}} (the purities),
  \code{\link[=logLik.korvel]{logLik}},
  \code{\link[=as.data.frame.korvel]{as.data.frame}} (per sample or per gene)
  and \code{as(fit, "SummarizedExperiment")}
  (\code{\link{as_summarized_experiment}}).
}
\seealso{
  \code{\link{korvel_cohorts}} to fit many cohorts in parallel;
  \code{\link{print.korvel}}, \code{\link{plot.korvel}},
  \code{\link{purity}}, \code{\link{logLik.korvel}},
  \code{\link{as.data.frame.korvel}}, \code{\link{as_summarized_experiment}}.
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

## The joint fit. Small data: korvel() may warn about how the fit went.
fit <- korvel(expr, groups, threads = 1)
fit
fit$fit$starts
plot(fit)

## The reference fit, given the tumor profile.
ref <- cbind(mean = mu_tumor, var = 0.09)
rownames(ref) <- rownames(expr)
fit2 <- korvel(expr, groups, method = "reference", reference = ref, threads = 1)
round(purity(fit2), 2)

## The same data as a SummarizedExperiment, groups from its colData.
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(log2 = expr),
    colData = data.frame(tissue = rep(c("Normal", "Primary"), each = 5),
                         row.names = colnames(expr)))
  fit3 <- korvel(se, groups = "tissue", normal = "Normal", method = "reference",
                 reference = ref, threads = 1)
  as(fit3, "SummarizedExperiment")
}
}
\keyword{multivariate}
\keyword{models}
