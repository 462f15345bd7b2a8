\name{as.data.frame.korvel}
\alias{as.data.frame.korvel}
\title{The Results of korvel as a Data Frame}
\description{
  One row per tumor sample or one row per gene, for tidy work with the
  results (binding cohorts together, merging with annotation, plotting).
}
\usage{
\method{as.data.frame}{korvel}(x, row.names = NULL, optional = FALSE,
              what = c("samples", "genes"), annotation = FALSE, ...)
}
\arguments{
  \item{x}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{row.names}{\code{NULL}, or the row names of the result.}
  \item{optional}{not used.}
  \item{what}{\code{"samples"}: one row per tumor sample, with columns
    \code{sample}, \code{purity}, \code{lower} and \code{upper} (the
    bounds of the fit's default 95\% interval, see
    \code{\link{confint.korvel}}; \code{NA} when the fit has none),
    \code{at_bound} (\code{"none"}, \code{"lower"} or \code{"upper"}), and
    for the joint fit \code{spread} (the largest difference of the sample's
    purity between the chosen and another start; the other methods have no
    random starts). \code{"genes"}: one row per gene, with
    columns \code{gene}, \code{normal_mean}, \code{normal_var},
    \code{tumor_mean} and \code{tumor_var} (log2 scale).}
  \item{annotation}{\code{TRUE} joins the input's own annotation of the
    rows after korvel's columns: its \code{colData} (or an
    \code{ExpressionSet}'s \code{pData}) for the samples, its
    \code{rowData} (\code{fData}) for the genes, every column with its name
    and values as they were. Where one of the input's columns has the name
    of one of korvel's, korvel's gives way and is called
    \code{korvel_NAME}, with a message. A plain matrix has no annotation,
    and nothing is joined.}
  \item{\dots}{not used.}
}
\value{A data frame.}
\seealso{\code{\link{korvel}}, \code{\link{as_summarized_experiment}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
fit <- korvel(expr, rep(0:1, each = 3), method = "reference",
              reference = cbind(mean = mu + 1, var = 0.09), threads = 2)
as.data.frame(fit)
head(as.data.frame(fit, what = "genes"))
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  se <- SummarizedExperiment::SummarizedExperiment(
    list(exprs = expr),
    colData = data.frame(tissue = rep(c("normal", "tumor"), each = 3),
                         `pathologist purity` = c(NA, NA, NA, 0.5, 0.6, 0.7),
                         check.names = FALSE))
  fit <- korvel(se, "tissue", method = "reference",
                reference = cbind(mean = mu + 1, var = 0.09), threads = 2)
  as.data.frame(fit, annotation = TRUE)
}
}
\keyword{manip}
