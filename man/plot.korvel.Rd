\name{plot.korvel}
\alias{plot.korvel}
\title{Plot the Results of korvel}
\description{
  Draws the purity of every tumor sample with its interval, the purities
  against a covariate of yours, the deconvolved against the observed
  expression, the starts of the fit and how the fit went, in panels fit for
  a paper at 12 or 1,000 samples.
}
\usage{
\method{plot}{korvel}(x, which = c("purity", "expression"), by = NULL,
     samples = NULL, covariate = NULL, main = NULL, ...)
}
\arguments{
  \item{x}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{which}{the panels to draw, side by side, one or more of
    \code{"purity"}, \code{"expression"}, \code{"starts"},
    \code{"covariate"} and \code{"diagnostics"} (unique abbreviations will
    do):
    \describe{
      \item{\code{"purity"}}{a point per tumor sample with a thin range of
        the fit's default 95\% interval (see \code{\link{confint.korvel}};
        named above the panel), ordered by purity. With \code{by}, the
        groups stand side by side, each ordered by purity, coloured, named
        under their samples where the names fit, with a legend titled by
        \code{by}. Purities at a bound of their fit are triangles. The
        ranges thin and the points shrink as the samples grow, so that 200
        or 1,000 intervals do not form a wall.}
      \item{\code{"expression"}}{the deconvolved tumor expression of every
        gene against its observed expression (log2), with the identity line.
        Up to 8 samples get a colour each and a legend; more are drawn in one
        colour, as transparent points, or, from 20000 points on, as a binned
        density that is darker where more points fall, with a colour key of
        its counts. The vertical axis spans the observed values and the bulk
        of the deconvolved ones, no further than 4 log2 units beyond the
        observed range (the library's far reach): the few values beyond are
        drawn at its edge as triangles, and a note counts them.}
      \item{\code{"starts"}}{for the joint fit, the purity of every start
        side by side for each tumor sample, the chosen start filled, and
        each start's normalised log-likelihood in the legend (with a star
        for a start stopped at the minimiser's step cap): starts that
        disagree show as points far apart. For the exact fits (\code{"eb"},
        \code{"ml"}), each start's log-likelihood below the best start's,
        coloured by why it stopped, with the gap beyond which a converged
        start marks another optimum (\eqn{\chi^2_{0.95}(n) / 2}{qchisq(0.95,
        n) / 2}). The reference fit has no starts, which the panel says.}
      \item{\code{"covariate"}}{the purities with their intervals against
        \code{covariate}: for numbers, a scatter, with the identity line
        when they lie in [0, 1] (a pathologist's estimate of purity, say) and
        their Pearson and Spearman correlation with the purities; for a
        factor (a batch, a site), the purities of each level side by side
        with the level's median.}
      \item{\code{"diagnostics"}}{how the fit went: for the
        empirical-Bayes fit every tumor sample's fitted departures (tumor
        offset, tumor strength and, in the unmatched design, normal offset)
        with their fitted standard deviations, the effective-genes factor
        and how both of its steps ended; for the other methods their starts
        with how the chosen fit stopped.}
    }}
  \item{by}{a sample annotation that groups the purity panel (and orders
    the starts panel): the name of a column of the input's \code{colData}
    or \code{phenoData}, or one value per sample or per tumor sample.}
  \item{samples}{for \code{"expression"}: the tumor samples to show, by name
    or by number among the tumor samples; \code{NULL} shows them all.}
  \item{covariate}{for \code{"covariate"}: a column of the input's sample
    annotation by name, or one value per sample or per tumor sample.}
  \item{main}{the title of each panel, recycled; \code{NULL} gives the
    default titles.}
  \item{\dots}{the usual graphics arguments (\code{xlab}, \code{ylab},
    \code{cex}, \code{cex.axis}, \code{col}, \code{xlim}, \code{ylim},
    ...), passed to the main plotting call of each panel, where they replace
    its defaults.}
}
\details{
  No text is smaller than 6 points on the device as it is. The sample
  labels stand vertically below their samples at the size their slots
  allow; where that is below 6 points (200 samples on a page's width, or 30
  in a narrow panel) they are left out, and a note under the panel says
  how the samples are ordered (\code{as.data.frame(fit)} lists them in
  their order of purity with \code{order()}). A larger device makes room
  for more labels. Notes shrink to the panel's width, never below 6
  points. Legends carry titles and stand in the right margin, which is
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
plot(fit, which = c("covariate", "diagnostics"),
     covariate = c(0.45, 0.55, 0.85, 0.4))
plot(fit, which = "starts")
plot(korvel(expr, rep(0:1, c(3, 4)), method = "joint", starts = 2, threads = 2),
     which = "starts")
}
\keyword{hplot}
