\name{print.korvel}
\alias{print.korvel}
\alias{summary.korvel}
\alias{print.summary.korvel}
\alias{plot.korvel}
\title{Show the Results of korvel}
\description{
  Methods for objects of class \code{"korvel"}, the results of
  \code{\link{korvel}}: \code{print} shows the sizes, the settings and the
  purities; \code{summary} adds the distribution of the purities and of the
  per-gene estimates; \code{plot} draws the purity of every tumor sample and
  the observed against the deconvolved expression.
}
\usage{
\method{print}{korvel}(x, digits = 3, ...)
\method{summary}{korvel}(object, ...)
\method{print}{summary.korvel}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{plot}{korvel}(x, which = c("purity", "expression"), samples = NULL, ...)
}
\arguments{
  \item{x}{an object of class \code{"korvel"} (for \code{print.summary.korvel},
    of class \code{"summary.korvel"}).}
  \item{object}{an object of class \code{"korvel"}.}
  \item{digits}{the number of digits to print (purities are rounded to
    \code{digits} places).}
  \item{which}{the plots to draw, one or both of \code{"purity"} (a bar per
    tumor sample) and \code{"expression"} (a scatter plot of the observed
    log2 expression of the tumor samples against their deconvolved tumor
    expression, with the identity line; one colour per sample). Two plots
    are drawn side by side.}
  \item{samples}{for \code{"expression"}: the tumor samples to show, by name
    or by number among the tumor samples; \code{NULL} shows them all.}
  \item{\dots}{further arguments, passed to \code{print} or to the plotting
    functions.}
}
\value{
  \code{print} and \code{plot} return \code{x} invisibly. \code{summary}
  returns an object of class \code{"summary.korvel"}: a list with
  \code{purity} (the summary of the purities), \code{estimates} (a matrix of
  the summaries of \code{normal_mean}, \code{normal_var}, \code{tumor_mean}
  and \code{tumor_var}), \code{genes}, \code{normal}, \code{tumor} (the
  numbers of genes and samples), \code{settings} and \code{call}.
}
\seealso{\code{\link{korvel}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
fit <- korvel(expr, rep(0:1, each = 3), method = "reference",
              reference = cbind(mu + 1, 0.09), verbose = FALSE)
print(fit)
summary(fit)
plot(fit, which = "expression", samples = 2)
}
\keyword{print}
\keyword{hplot}
