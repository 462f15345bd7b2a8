\name{autoplot.korvel}
\alias{autoplot.korvel}
\title{The Panels of a korvel Fit as ggplot2 Plots}
\description{
  The panels of \code{\link{plot.korvel}} as \pkg{ggplot2} objects, for
  figures composed with ggplot2: one panel per call, which takes further
  layers, scales and themes.
}
\usage{
\method{autoplot}{korvel}(object, which = c("purity", "expression", "starts",
         "covariate", "diagnostics"), by = NULL, samples = NULL,
         covariate = NULL, ...)
}
\arguments{
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{which}{the panel, as for \code{\link{plot.korvel}}: \code{"purity"}
    (points with thin ranges of the default interval, ordered by purity,
    faceted by \code{by}, triangles at a bound), \code{"expression"}
    (points by sample, or a binned density with its colour key for more
    than 8 samples, the axis not stretched by a few extreme values),
    \code{"starts"} (the joint fit's purities of every start, or the exact
    fits' log-likelihood of every start below the best, coloured by why it
    stopped; the reference fit has no starts and is refused),
    \code{"covariate"} (the purities against \code{covariate}) or
    \code{"diagnostics"} (the empirical-Bayes fit's departures, one facet a
    kind, with the effective-genes factor and how the steps ended; the
    other methods' starts).}
  \item{by}{for \code{"purity"}: a sample annotation whose levels facet the
    panel, as for \code{\link{plot.korvel}}.}
  \item{samples}{for \code{"expression"}: the tumor samples to show.}
  \item{covariate}{for \code{"covariate"}: a sample annotation, as for
    \code{\link{plot.korvel}}.}
  \item{\dots}{not used.}
}
\details{
  The method is registered for ggplot2's generic when ggplot2 is loaded;
  \pkg{ggplot2} is suggested by korvelv1, not imported, so call it as
  \code{ggplot2::autoplot(fit)} or after \code{library(ggplot2)}.

  A ggplot learns its size only when it is drawn, so the sample labels are
  sized for the device open when \code{autoplot} is called (or for 7 x 5
  inches when none is): at most ggplot2's 8.8 points, as small as their
  slots need, and left out, with a caption saying how the samples are
  ordered, where that would be below 6 points. Open the device first, or
  call \code{autoplot} again after resizing, for labels that fit it.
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
  ggplot2::autoplot(fit, which = "covariate", covariate = c(0.45, 0.55, 0.85, 0.4))
}
}
\keyword{hplot}
