\name{korvel_select_genes}
\alias{korvel_select_genes}
\title{The Genes That Set the Purities}
\description{
  The genes among all genes of an experiment that \code{\link{korvel}}
  fits the purities of \code{method = "eb"} and \code{"ml"} on by default:
  those that differ between the tumor and the normal samples, balanced
  between the two directions. To see the choice, or to change it and pass
  the genes of your choice as \code{korvel(genes = )}.
}
\usage{
korvel_select_genes(expr, groups, design = c("unmatched", "matched"),
                    normal = NULL, tumor = NULL, assay = NULL, pairs = NULL,
                    counts = NULL, library_size = NULL, tmm = FALSE)
}
\arguments{
  \item{expr, groups, design, normal, tumor, assay, pairs, counts,
    library_size, tmm}{the data and design as \code{\link{korvel}} takes
    them.}
}
\details{
  Per gene the \eqn{t} statistic of the tumor samples against the normal
  samples on the log2 scale (Welch's; in the matched design the paired one
  of each tumor sample less its patient's normal sample) and its one-sided
  p-value in its own direction. Per direction (tumor above the normal,
  tumor below) the genes that differ by the Benjamini-Hochberg procedure
  at a false discovery rate of 0.2 over that direction's one-sided
  p-values; of those at most 1000 per direction, and of the direction that
  holds more at most 1.5 times as many as of the other, those of the
  smallest p-values. Where the direction that holds fewer has less than a
  fifth of the other's, every gene found is taken (outcome
  \code{"one_direction"}, with a warning); where fewer than 20 genes differ
  in all, every eligible gene (\code{"too_few"}). Genes whose normal or
  tumor values are all equal, and with counts those of low counts, are not
  eligible. The rule is the library's (\code{korvel_select_genes} of its
  header), which the command-line tool applies too.
}
\value{
  A data frame with one row per gene (named by gene): \code{statistic},
  \code{p_value} (\code{NA} for genes not eligible), \code{direction}
  (\code{"up"}, \code{"down"} or \code{"none"}: the genes found to differ),
  \code{constant}, \code{low_count} and \code{selected}. Its attributes
  \code{outcome} (\code{"balanced"}, \code{"one_direction"} or
  \code{"too_few"}), \code{informative} (the genes found per direction,
  \code{up} and \code{down}) and \code{chosen} (those selected per
  direction).
}
\seealso{\code{\link{korvel}}, whose \code{selection} element holds this
  table.}
\examples{
set.seed(2)
genes <- 400
mu <- runif(genes, 5, 11)
shift <- ifelse(seq_len(genes) \%\% 4 == 0, sample(c(-2, 2), genes, TRUE), 0)
normal <- matrix(rnorm(genes * 6, mu, 0.3), genes)
tumor <- sapply(c(0.4, 0.5, 0.6, 0.7, 0.8, 0.9), function(p)
  log2(p * 2^rnorm(genes, mu + shift, 0.3) + (1 - p) * 2^rnorm(genes, mu, 0.3)))
expr <- cbind(normal, tumor)
rownames(expr) <- sprintf("g\%03d", seq_len(genes))
colnames(expr) <- c(sprintf("N\%d", 1:6), sprintf("T\%d", 1:6))
sel <- korvel_select_genes(expr, rep(c("normal", "tumor"), each = 6))
table(sel$direction, sel$selected)
attr(sel, "outcome")
}
