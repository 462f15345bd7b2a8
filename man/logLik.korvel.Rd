\name{logLik.korvel}
\alias{logLik.korvel}
\title{The Log-Likelihood of a korvel Fit}
\description{
  The exact log-likelihood of the model at a korvel fit's purities, the same
  function of the data for every method; \code{AIC} and \code{BIC} compare
  \code{method = "ml"} fits of the same data.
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
  The value is the natural log of the density of the tumor cells' log2
  values under the model of the exact fits (see \code{\link{korvel}},
  section \sQuote{The exact likelihood's fits}), with each cell's density
  computed by the exact fit's integral, at the fit's purities, with every
  gene's tumor mean and variance (and, in the matched design, the variance
  ratio) at their maximum there, and the normal parameters estimated from
  the normal samples. For \code{method = "ml"} it is the fit's own maximum;
  for the other methods the library computes it at their purities
  (\code{korvel_profile_loglik}) when the fit is made, and
  \code{object$fit$loglik} keeps it. Genes whose normal or tumor values are
  all equal enter no method's log-likelihood.

  Its \code{nobs} attribute counts the tumor cells. For \code{method =
  "ml"} the value is the maximum of this likelihood, and its \code{df}
  attribute counts the parameters (the purities, a tumor mean and variance
  per gene, and in the matched design the variance ratio; the normal
  parameters, estimated from the normal samples beforehand, are not
  counted): \code{AIC} and \code{BIC} compare \code{ml} fits of the same
  data, such as the matched and the unmatched design. For the other methods
  \code{df} is \code{NA}, and so are their \code{AIC} and \code{BIC}: they
  are other estimators of the same model, not other models, and their
  purities are not this likelihood's maximum, so \code{ml} would win every
  comparison with them, whatever their accuracy (on the accuracy benchmark
  the default \code{eb} is the more accurate: its figures are in
  \code{system.file("benchmarks", "README.md", package = "korvelv1")}).
  The value is \code{NA} where a purity is not inside (0, 1).

  The joint fit maximises another objective, the convolution log-likelihood
  divided by the informative cells times the tumor samples: that value is
  kept as \code{object$fit$normalised_loglik} (every start's in
  \code{object$fit$starts}); it compares joint fits of the same data only.
  The empirical-Bayes fit maximises the integrated likelihood, kept as
  \code{object$fit$eb$objective}.
}
\value{An object of class \code{"logLik"}.}
\seealso{\code{\link{korvel}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8, 0.5), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
groups <- rep(0:1, c(3, 4))
eb <- korvel(expr, groups, threads = 2)
ml <- korvel(expr, groups, method = "ml", threads = 2)
joint <- korvel(expr, groups, method = "joint", starts = 2, threads = 2)
logLik(eb)
AIC(ml)             # the other methods' AIC is NA
joint$fit$loglik    # the exact log-likelihood at the joint fit's purities
joint$fit$normalised_loglik
}
\keyword{models}
