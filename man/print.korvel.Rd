\name{print.korvel}
\alias{print.korvel}
\alias{summary.korvel}
\alias{print.summary.korvel}
\title{Print and Summarise the Results of korvel}
\description{
  \code{print} shows the sizes, the settings, the fit's log-likelihood, one
  line per problem of the fit and the purities, with their intervals where
  the fit has them; \code{summary} adds the distribution of the purities
  and of the per-gene estimates (and, for the exact likelihood's fits, the
  normal variances' prior and, for the empirical-Bayes fit, the genes' tumor
  priors).
}
\usage{
\method{print}{korvel}(x, digits = 3, ...)
\method{summary}{korvel}(object, ...)
\method{print}{summary.korvel}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x}{an object of class \code{"korvel"} (for \code{print.summary.korvel},
    of class \code{"summary.korvel"}).}
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{digits}{the number of digits to print (purities are rounded to
    \code{digits} places).}
  \item{\dots}{further arguments, passed to \code{print}.}
}
\details{
  The problems are those of \code{x$fit$problems}, the same that
  \code{\link{korvel}} gives as warnings (see its section \sQuote{How the
  fit went}). For the empirical-Bayes fit \code{print} also shows the
  integrated log-likelihood and how its step ended, the exact fit it started
  from, the estimated standard deviations of the sample-level departures
  and the effective-genes factor.

  The intervals are the fit's default kind at 95\% (see
  \code{\link{confint.korvel}}): the information interval for
  \code{method = "eb"} and \code{"ml"}, else the bootstrap's where the fit
  was made with \code{bootstrap = B}. Both show the first 20 tumor samples.
}
\value{
  \code{print} returns \code{x} invisibly. \code{summary} returns an object
  of class \code{"summary.korvel"}: a list with \code{purity} (the summary of
  the purities), \code{estimates} (a matrix of the summaries of
  \code{normal_mean}, \code{normal_var}, \code{tumor_mean} and
  \code{tumor_var}), \code{genes}, \code{normal}, \code{tumor} (the numbers
  of genes and samples), \code{settings}, \code{fit}, \code{interval} (the
  default interval: its \code{kind}, \code{level}, \code{lower} and
  \code{upper}, or \code{NULL}), \code{samples} (a matrix of the purities
  and the interval's bounds, one row per tumor sample, or \code{NULL}) and
  \code{call}.
}
\seealso{\code{\link{korvel}}, \code{\link{plot.korvel}}}
\examples{
set.seed(2)
mu <- runif(40, 6, 10)
expr <- cbind(matrix(rnorm(120, mu, 0.3), 40),
              sapply(c(0.4, 0.6, 0.8), function(p)
                log2(p * 2^rnorm(40, mu + 1, 0.3) + (1 - p) * 2^rnorm(40, mu, 0.3))))
fit <- korvel(expr, rep(0:1, each = 3), method = "reference",
              reference = cbind(mean = mu + 1, var = 0.09), threads = 2)
print(fit)
summary(fit)
summary(korvel(expr, rep(0:1, each = 3), threads = 2))
}
\keyword{print}
