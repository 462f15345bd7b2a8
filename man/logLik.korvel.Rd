\name{logLik.korvel}
\alias{logLik.korvel}
\title{The Log-Likelihood of a korvel Fit}
\description{
  The log-likelihood of a korvel fit: for the maximum-likelihood fit the
  log-likelihood itself, for the joint fit its chosen start's value as the
  fit maximises it.
}
\usage{
\method{logLik}{korvel}(object, ...)
}
\arguments{
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{\dots}{not used.}
}
\details{
  For \code{method = "ml"} it is the log-likelihood of the model (the
  natural log of the density of the tumor cells' log2 values) at the
  estimates. Its \code{df} attribute counts the fitted parameters (the
  purities, a tumor mean and variance per gene, and in the matched design
  the variance ratio; the normal parameters, estimated from the normal
  samples beforehand, are not counted) and its \code{nobs} attribute the
  tumor cells, so \code{AIC} and \code{BIC} apply and compare fits of the
  same data (other settings, another design of the same samples).

  The joint fit maximises the convolution log-likelihood divided by the
  number of informative cells times the number of tumor samples, and this is
  the value returned: it compares fits of the same data (other starts,
  seeds or settings), not fits of different data, and since it is an
  average, AIC and BIC computed from it mean nothing. The \code{df}
  attribute counts the purities. The reference fit minimises a distance per
  sample and has no log-likelihood: the value is \code{NA}.

  The log-likelihood of every start is in \code{object$fit$starts}.
}
\value{An object of class \code{"logLik"}.}
\seealso{\code{\link{korvel}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
fit <- korvel(expr, rep(0:1, each = 3), starts = 2, threads = 1)
logLik(fit)
fit$fit$starts
ml <- korvel(expr, rep(0:1, each = 3), method = "ml", threads = 1)
logLik(ml)
AIC(ml)
}
\keyword{models}
