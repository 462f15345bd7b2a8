\name{confint.korvel}
\alias{confint.korvel}
\alias{vcov.korvel}
\title{Intervals and Covariance of the Purities of a korvel Fit}
\description{
  Per tumor sample, an interval of its purity: the information-based
  interval of the empirical-Bayes and the maximum-likelihood fit, or the
  percentile interval of the bootstrap replicates of any fit made with
  \code{bootstrap = B}; and the covariance of the empirical-Bayes fit's
  purities on the scale of its intervals.
}
\usage{
\method{confint}{korvel}(object, parm, level = 0.95,
        method = c("information", "bootstrap"), ...)
\method{vcov}{korvel}(object, ...)
}
\arguments{
  \item{object}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
  \item{parm}{the tumor samples, by name or by number among the tumor
    samples; all of them when missing.}
  \item{level}{the confidence level, one number inside (0, 1).}
  \item{method}{the kind of interval (not the estimation method, which is
    \code{korvel}'s \code{method}): \code{"information"}, for fits made with
    \code{method = "eb"} (the default) or \code{"ml"}, or \code{"bootstrap"}, for fits made with
    \code{bootstrap = B}. When it is missing (or \code{NULL}), the
    information interval where the fit has one, else the bootstrap's.}
  \item{\dots}{not used.}
}
\details{
  \describe{
    \item{information}{the Wald interval on the logit scale,
      \eqn{\mathrm{plogis}(\mathrm{logit}(\hat\pi) \pm z_{(1+level)/2}\,se)}{plogis(qlogis(pi)
      +- qnorm((1 + level) / 2) se)},
      with \eqn{se} the standard error of \eqn{\mathrm{logit}(\hat\pi)}{logit(pi)}
      (\code{object$fit$purity_se}): from the observed information of the
      full likelihood with the gene parameters profiled out and the normal
      parameters' sampling error added, and for the empirical-Bayes fit
      with the sample-level departures' share, times the effective-genes
      factor (see \code{\link{korvel}}, section \sQuote{Intervals}, for what
      it accounts for and what not). It stays inside (0, 1) and holds the
      estimate. A purity at a bound of the empirical-Bayes fit gets a
      one-sided interval, from that end of (0, 1) to where the integrated
      likelihood profiled over the other purities has fallen by half the
      \eqn{\chi^2_1}{chi-square (1 df)} quantile of \eqn{2 \cdot level - 1}{2 level - 1}
      (with the departures' and the effective-genes factor's share; exact at
      \code{level = 0.95}, at other levels scaled by the normal quantile); a
      purity at a bound of the maximum-likelihood fit has no standard error
      and gets \code{NA}.}
    \item{bootstrap}{the \eqn{(1 - level)/2} and \eqn{(1 + level)/2}
      quantiles of the replicates' purities (\code{object$bootstrap}), as
      \code{quantile(type = 7)} computes them, from the library's
      \code{korvel_percentile_interval}. A percentile interval need not hold
      the estimate: when the replicates lie to one side of it, the fit is
      sensitive to the particular genes.}
  }
  What each kind captures and assumes, with their coverage measured on data
  drawn from the model, is in \code{\link{korvel}}, section
  \sQuote{Intervals}. Either kind named in \code{method} that a fit does
  not have is an error of class \code{"korvel_error"} that says how to get
  it. A fit with neither (the joint or the reference fit without a
  bootstrap) gives \code{NA} bounds when \code{method} is missing, as
  \code{\link[=as.data.frame.korvel]{as.data.frame}} does, with a warning
  that says how to get intervals.

  A bootstrap interval draws a warning when the replicates are too few for
  its level (fewer than one beyond each bound, so that the bounds are the
  outermost replicates: at 95\%, fewer than 40), or, with enough of them,
  when a purity lies outside its own interval.
}
\value{
  \code{confint}: a matrix with one row per tumor sample (named) and two
  columns, the lower and the upper bound, named as \code{\link{confint}}
  names them (\code{"2.5 \%"} and \code{"97.5 \%"} for \code{level =
  0.95}).

  \code{vcov}: for \code{method = "eb"}, the tumor samples x tumor samples
  covariance of \eqn{\mathrm{logit}(\hat\pi)}{logit(pi)}, every part of the
  variance included (the genes' noise, the normal parameters' sampling
  error, the effective-genes factor and the departures:
  \code{fit$fit$eb$variance_parts}); its diagonal is the square of
  \code{fit$fit$purity_se}, and its rows and columns of purities at a bound
  are \code{NA}. The purities share part of their error (the normal
  parameters and the departures' shared offset move every purity alike), so
  a contrast of two purities is less uncertain than their intervals
  suggest. Other methods give none: an error of class \code{"korvel_error"}.
}
\seealso{\code{\link{korvel}}, \code{\link{plot.korvel}} (error bars)}
\examples{
set.seed(2)
mu <- runif(40, 6, 10)
expr <- cbind(matrix(rnorm(160, mu, 0.3), 40),
              sapply(c(0.3, 0.5, 0.7, 0.9), function(p)
                log2(p * 2^rnorm(40, mu + 1, 0.3) + (1 - p) * 2^rnorm(40, mu, 0.3))))
colnames(expr) <- c(paste0("N", 1:4), paste0("T", 1:4))
fit <- korvel(expr, rep(0:1, each = 4), method = "ml", bootstrap = 20, threads = 2)
confint(fit)
confint(fit, "T2", level = 0.9)
confint(fit, method = "bootstrap")
eb <- korvel(expr, rep(0:1, each = 4), threads = 2)
vcov(eb)
}
\keyword{models}
