\name{autoplot.korvel}
\alias{autoplot.korvel}
\title{The Panels of a korvel Fit as ggplot2 Plots}
\description{
  The panels of \code{\link{plot.korvel}} as \pkg{ggplot2} objects, for
  figures composed with ggplot2: one panel per call, which takes further
  layers, scales and themes.
}
\usage{
\method{autoplot}{korvel}(object, which = c("purity", "expression", "starts"),
         by = NULL, samples = NULL, ...)
}
\arguments{
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{which}{the panel, as for \code{\link{plot.korvel}}: \code{"purity"}
    (bars with the default interval's error bars and a triangle marking a
    purity at a bound), \code{"expression"} (points by sample, or a binned
    density with its colour key for more than 8 samples) or \code{"starts"}
    (the joint fit's purities of every start, or the exact fits'
    log-likelihood of every start below the best, coloured by why it
    stopped; the reference fit has no starts and is refused).}
  \item{by}{for \code{"purity"}: a sample annotation that orders and fills
    the bars, as for \code{\link{plot.korvel}}.}
  \item{samples}{for \code{"expression"}: the tumor samples to show.}
  \item{\dots}{not used.}
}
\details{
  The method is registered for ggplot2's generic when ggplot2 is loaded;
  \pkg{ggplot2} is suggested by korvelv1, not imported, so call it as
  \code{ggplot2::autoplot(fit)} or after \code{library(ggplot2)}.
}
\value{A \code{ggplot} object.}
\seealso{\code{\link{plot.korvel}}, \code{\link{korvel}}}
\examples{
if (requireNamespace("ggplot2", quietly = TRUE)) {
  set.seed(2)
  mu <- runif(20, 6, 10)
  expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
                sapply(c(0.4, 0.6, 0.8, 0.5), function(p)
                  log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
  fit <- korvel(expr, rep(0:1, c(3, 4)), threads = 2)
  ggplot2::autoplot(fit, by = c("early", "late", "late", "early")) +
    ggplot2::theme_bw()
  ggplot2::autoplot(fit, which = "expression")
}
}
\keyword{hplot}
