\name{plot.korvel}
\alias{plot.korvel}
\title{Plot the Results of korvel}
\description{
  Draws the purity of every tumor sample with its interval, the deconvolved
  against the observed expression, and the starts of the fit, in panels fit
  for a paper.
}
\usage{
\method{plot}{korvel}(x, which = c("purity", "expression"), by = NULL,
     samples = NULL, main = NULL, ...)
}
\arguments{
  \item{x}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{which}{the panels to draw, side by side, one or more of
    \code{"purity"}, \code{"expression"} and \code{"starts"} (unique
    abbreviations will do):
    \describe{
      \item{\code{"purity"}}{a bar per tumor sample; ordered and coloured by
        \code{by}, with a legend titled by it, when it is given; error bars
        show the fit's default 95\% interval (see
        \code{\link{confint.korvel}}), named above the panel, where the fit
        has one; purities at a bound of their fit are hatched and marked by
        a triangle above the bar, which shows however short the bar is (a
        purity of 0.001).}
      \item{\code{"expression"}}{the deconvolved tumor expression of every
        gene against its observed expression (log2), with the identity line.
        Up to 8 samples get a colour each and a legend; more are drawn in one
        colour, as transparent points, or, from 20000 points on, as a binned
        density that is darker where more points fall, with a colour key of
        its counts, so that 50 samples of 1000 genes stay readable.}
      \item{\code{"starts"}}{for the joint fit, the purity of every start
        side by side for each tumor sample, the chosen start filled, and
        each start's normalised log-likelihood in the legend (with a star
        for a start stopped at the minimiser's step cap): starts that
        disagree show as points far apart. For the exact fits (\code{"eb"},
        \code{"ml"}), each start's log-likelihood below the best start's,
        coloured by why it stopped, with the gap beyond which a converged
        start marks another optimum (\eqn{\chi^2_{0.95}(n) / 2}{qchisq(0.95,
        n) / 2}). The reference fit has no starts, which the panel says.}
    }}
  \item{by}{a sample annotation for the purity panel (and the order of the
    starts panel): the name of a column of the input's \code{colData} or
    \code{phenoData}, or one value per sample or per tumor sample.}
  \item{samples}{for \code{"expression"}: the tumor samples to show, by name
    or by number among the tumor samples; \code{NULL} shows them all.}
  \item{main}{the title of each panel, recycled; \code{NULL} gives the
    default titles.}
  \item{\dots}{the usual graphics arguments (\code{xlab}, \code{ylab},
    \code{cex}, \code{cex.axis}, \code{col}, \code{xlim}, ...), passed to the
    main plotting call of each panel, where they replace its defaults.}
}
\details{
  Every sample is labelled: the labels stand vertically below their bars and
  shrink to the room their slots leave, so that 30 and 200 samples are all
  labelled without overlap on the device as it is (a larger device makes
  them larger). Legends carry titles and stand in the right margin, which is
  made wide enough for them, so that no legend covers the data or is
  clipped. The graphical parameters are restored afterwards.

  \code{\link[=autoplot.korvel]{autoplot}} draws the same panels with
  ggplot2.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{korvel}}, \code{\link{autoplot.korvel}}}
\examples{
set.seed(2)
mu <- runif(20, 6, 10)
expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
              sapply(c(0.4, 0.6, 0.8, 0.5), function(p)
                log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
colnames(expr) <- c("N1", "N2", "N3", "T1", "T2", "T3", "T4")
fit <- korvel(expr, rep(0:1, c(3, 4)), threads = 2)
plot(fit)
plot(fit, which = "purity", by = c("early", "late", "late", "early"),
     main = "Purity by stage")
plot(fit, which = "starts")
plot(korvel(expr, rep(0:1, c(3, 4)), method = "joint", starts = 2, threads = 2),
     which = "starts")
}
\keyword{hplot}
