\name{as.data.frame.korvel}
\alias{as.data.frame.korvel}
\title{The Results of korvel as a Data Frame}
\description{
  One row per tumor sample or one row per gene, for tidy work with the
  results (binding cohorts together, merging with annotation, plotting).
}
\usage{
\method{as.data.frame}{korvel}(x, row.names = NULL, optional = FALSE,
              what = c("samples", "genes"), ...)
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
    \code{at_bound} (\code{"none"}, \code{"lower"} or \code{"upper"}) and
    \code{spread} (the largest difference of the sample's purity between the
    chosen and another start of the joint fit; \code{NA} for the other
    methods). \code{"genes"}: one row per gene, with
    columns \code{gene}, \code{normal_mean}, \code{normal_var},
    \code{tumor_mean} and \code{tumor_var} (log2 scale).}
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
}
\keyword{manip}
