\name{purity}
\alias{purity}
\alias{purity.korvel}
\alias{coef.korvel}
\title{The Purities of a korvel Fit}
\description{
  The estimated tumor proportion of every tumor sample. \code{coef} gives the
  same: the purities are the parameters that the fit estimates per sample.
}
\usage{
purity(object, ...)
\method{purity}{korvel}(object, ...)
\method{coef}{korvel}(object, ...)
}
\arguments{
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{\dots}{not used.}
}
\value{A numeric vector, named by tumor sample.}
\seealso{\code{\link{korvel}}, \code{\link{as.data.frame.korvel}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
fit <- korvel(expr, rep(0:1, each = 3), method = "reference",
              reference = cbind(mean = mu + 1, var = 0.09), threads = 2)
purity(fit)
identical(coef(fit), purity(fit))
}
\keyword{models}
