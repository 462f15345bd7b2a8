\name{korvelv1-package}
\alias{korvelv1-package}
\alias{korvelv1}
\docType{package}
\title{korvelv1: Deconvolution of Mixed Tumor Gene Expression}
\description{
  korvelv1 separates the tumor signal from the normal signal in log2
  gene-expression data of mixed tumor samples, given pure normal samples
  measured on the same genes. \code{\link{korvel}} returns the tumor
  proportion of every tumor sample, the normal and tumor expression
  distribution of every gene, the deconvolved pure tumor expression of every
  tumor sample and gene, and a report of how the fit went, by one of four
  methods: by default the empirical-Bayes fit of the exact likelihood
  (\code{method = "eb"}; \code{"ml"} in the matched design), with the genes'
  tumor parameters integrated out and sample-level departures in its model,
  the exact maximum-likelihood fit (\code{"ml"}), both with information-based
  intervals of the purities, the original joint fit (\code{"joint"}) and a
  fit to a reference tumor profile (\code{"reference"}). Every method's purities can be bootstrapped over the genes
  (\code{bootstrap = B}); \code{\link[=confint.korvel]{confint}} gives the
  intervals. \code{\link{korvel_cohorts}} fits many cohorts in parallel.
}
\details{
  The input may be a matrix, a \code{SummarizedExperiment} or an
  \code{ExpressionSet}; the result goes back into a
  \code{SummarizedExperiment} with \code{\link{as_summarized_experiment}}.
  The vignette, \code{vignette("korvelv1")}, walks through an analysis of
  the bundled example, \code{system.file("extdata", package = "korvelv1")}:
  a data set drawn from the model with its truth, 8 normal and 12 tumor
  samples on 300 genes (\file{expression.tsv}: genes x samples, log2;
  \file{groups.tsv}; \file{reference.tsv}: the true tumor mean and variance
  of every gene; \file{truth_purity.tsv}).

  The numerical work is done by a C++ library with a C interface, which the
  package compiles from the same sources as its stand-alone build and calls
  through registered \code{.Call} routines that check their arguments (the
  library's own entry point, \code{korvelft}, stays callable through
  \code{.C}); its header is installed in the package's \file{include}
  folder. Results are reproducible bit for bit on one
  machine: the same data and seed give the same numbers in R and in the
  stand-alone library, whatever the number of threads.

  Options: \code{korvel.threads} (the number of threads; by default half
  of the cores) and \code{korvel.progress} (\code{FALSE}: no progress
  bar).
}
\seealso{\code{\link{korvel}}, \code{\link{confint.korvel}},
  \code{\link{korvel_cohorts}}}
\keyword{package}
