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
      \code{method = "ml"} \code{tumor_sd}, its posterior standard
      deviation; the normal samples' columns of the last two are
      \code{NA};}
    \item{colData}{the input's own sample annotation (when the input was a
      \code{SummarizedExperiment} or \code{ExpressionSet}), followed by
      \code{group} (\code{"normal"} or \code{"tumor"}), \code{purity},
      \code{lower} and \code{upper} (the bounds of the fit's default 95\%
      interval, see \code{\link{confint.korvel}}; \code{NA} when it has
      none), \code{at_bound} and \code{spread} (see \code{\link{korvel}};
      \code{NA} for normal samples);}
    \item{rowData}{the input's own gene annotation, followed by
      \code{normal_mean}, \code{normal_var}, \code{tumor_mean} and
      \code{tumor_var};}
    \item{metadata}{\code{korvel}, a list of the \code{settings}, the
      \code{fit} report, the \code{bootstrap} replicates (or \code{NULL})
      and the \code{call}.}
  }
  A column of the input's annotation with the name of one of korvel's (from
  an earlier result, or a purity of the user's own) is replaced, with a
  message naming it. The result can be fitted again as it stands:
  \code{korvel(se, groups = "group", assay = "observed")}.

  The \pkg{SummarizedExperiment} package is needed (it is suggested, not
  required, by korvelv1).
}
\value{A \code{SummarizedExperiment}.}
\seealso{\code{\link{korvel}}, \code{\link{as.data.frame.korvel}}}
\examples{
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  set.seed(2)
  mu <- runif(20, 6, 10)
  expr <- cbind(matrix(rnorm(60, mu, 0.3), 20),
                sapply(c(0.4, 0.6, 0.8), function(p)
                  log2(p * 2^rnorm(20, mu + 1, 0.3) + (1 - p) * 2^rnorm(20, mu, 0.3))))
  dimnames(expr) <- list(paste0("g", 1:20), c("N1", "N2", "N3", "T1", "T2", "T3"))
  fit <- korvel(expr, rep(0:1, each = 3), method = "reference",
                reference = cbind(mu + 1, 0.09), threads = 1)
  se <- as(fit, "SummarizedExperiment")
  se
  SummarizedExperiment::colData(se)
}
}
\keyword{manip}
