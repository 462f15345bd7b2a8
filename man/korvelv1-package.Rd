\name{korvelv1-package}
\alias{korvelv1-package}
\alias{korvelv1}
\docType{package}
\title{korvelv1: Deconvolution of Mixed Tumor Gene Expression}
\description{
  korvelv1 separates the tumor signal from the normal signal in log2
  gene-expression data of mixed tumor samples, given pure normal samples
  measured on the same genes. Its one function, \code{\link{korvel}}, returns
  the tumor proportion of every tumor sample, the normal and tumor expression
  distribution of every gene, and the deconvolved pure tumor expression of
  every tumor sample and gene.
}
\details{
  The numerical work is done by a C++ library with a C interface, which the
  package compiles from the same sources as its stand-alone build and calls
  through \code{.C}. Results are reproducible bit for bit on one machine: the
  same data and seed give the same numbers in R and in the stand-alone
  library, whatever the number of threads.
}
\seealso{\code{\link{korvel}}}
\keyword{package}
