\name{as_summarized_experiment}
\alias{as_summarized_experiment}
\alias{coerce,korvel,SummarizedExperiment-method}
\title{The Results of korvel as a SummarizedExperiment}
\description{
  Puts a korvel result into a \code{SummarizedExperiment} of the input's
  genes and samples: \code{as(fit, "SummarizedExperiment")}, or
  \code{as_summarized_experiment(fit)} for the same without S4 habits.
}
\usage{
as_summarized_experiment(fit)
}
\arguments{
  \item{fit}{an object of class \code{"korvel"}, the result of
    \code{\link{korvel}}.}
}
\details{
  The result has
  \describe{
    \item{assays}{\code{observed}, the input's log2 expression,
      \code{tumor}, the deconvolved tumor expression (log2), and for
      \code{method = "eb"} and \code{"ml"} \code{tumor_sd}, its posterior
      standard deviation; the normal samples' columns of the last two are
      \code{NA};}
    \item{colData}{the input's own sample annotation (when the input was a
      \code{SummarizedExperiment} or \code{ExpressionSet}), every column as
      it was, and korvel's results in one more column, \code{korvel}, that
      holds them as a \code{DataFrame}: \code{group} (\code{"normal"} or
      \code{"tumor"}), \code{purity}, \code{lower} and \code{upper} (the
      bounds of the fit's default 95\% interval, see
      \code{\link{confint.korvel}}; \code{NA} when it has none),
      \code{at_bound}, and for the joint fit \code{spread} (see
      \code{\link{korvel}}). A normal
      sample has purity 0: it is pure normal by the model (its purity is not
      estimated), so that \code{se$korvel$purity} serves model formulas and
      subsets without handling \code{NA}, as in \code{se[, se$korvel$purity
      > 0.5]}; its \code{lower}, \code{upper}, \code{at_bound} and
      \code{spread} are \code{NA};}
    \item{rowData}{the input's own gene annotation as it was, and one more
      column, \code{korvel}, with \code{normal_mean}, \code{normal_var},
      \code{tumor_mean} and \code{tumor_var};}
    \item{metadata}{\code{korvel}, a list of the \code{settings}, the
      \code{fit} report, the \code{bootstrap} replicates (or \code{NULL})
      and the \code{call}.}
  }
  No column of the input's is replaced. Where the input already has a
  column named \code{korvel} (the result of an earlier round trip), the
  results go into \code{korvel.2} (or the next free name), which a message
  names. \code{as.data.frame(colData(se))} flattens the nested column into
  \code{korvel.purity} and so on. The result can be fitted again as it
  stands, with the input's own groups column and \code{assay =
  "observed"}.

  The \pkg{SummarizedExperiment} package is needed (it is suggested, not
  required, by korvelv1).
}
\value{A \code{SummarizedExperiment}.}
\seealso{\code{\link{korvel}}, \code{\link{as.data.frame.korvel}}}
\examples{
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  set.seed(2)
  mu <- runif(40, 6, 10)
  expr <- cbind(matrix(rnorm(120, mu, 0.3), 40),
                sapply(c(0.4, 0.6, 0.8), function(p)
                  log2(p * 2^rnorm(40, mu + 1, 0.3) + (1 - p) * 2^rnorm(40, mu, 0.3))))
  dimnames(expr) <- list(paste0("g", 1:40), c("N1", "N2", "N3", "T1", "T2", "T3"))
  fit <- korvel(expr, rep(0:1, each = 3), threads = 2)
  se <- as(fit, "SummarizedExperiment")
  se
  se$korvel
  se[, se$korvel$purity > 0.5]
}
}
\keyword{manip}
