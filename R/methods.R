# The methods of class "korvel": print, summary, logLik, coef, purity and
# as.data.frame.

describe_settings <- function(s) {
  how <- switch(s$method,
    joint = sprintf("joint fit (%s, %s integration)", plural(s$starts, "start"), s$integration),
    paste(s$method, "fit")
  )
  sprintf("%s design, %s", s$design, how)
}

# One line on the fit's log-likelihood, and one per problem.
describe_fit <- function(fit, digits = 5) {
  lines <- if (is.na(fit$loglik)) {
    if (fit$method == "reference") {
      "no log-likelihood (the reference fit minimises a distance per sample)"
    } else {
      "no log-likelihood"
    }
  } else {
    sprintf("log-likelihood %s (start %d of %d; %s)", format(fit$loglik, digits = digits),
            fit$chosen, nrow(fit$starts), plural(fit$evaluations, "evaluation"))
  }
  c(lines, if (length(fit$problems)) paste("problem:", fit$problems))
}

print.korvel <- function(x, digits = 3, ...) {
  n_tumor <- length(x$purity)
  cat("korvel fit: ", plural(nrow(x$tumor), "gene"), "; ",
      sum(x$groups == 0L), " normal and ", n_tumor, " tumor samples\n", sep = "")
  cat("  ", describe_settings(x$settings), "\n", sep = "")
  cat(paste0("  ", describe_fit(x$fit), "\n"), sep = "")
  shown <- min(n_tumor, 20L)
  cat("Purity", if (shown < n_tumor) sprintf(" (first %d of %d)", shown, n_tumor), ":\n",
      sep = "")
  print(round(x$purity[seq_len(shown)], digits), ...)
  cat("Components: purity, tumor (", nrow(x$tumor), " x ", ncol(x$tumor),
      "), normal_mean, normal_var, tumor_mean, tumor_var, at_bound, fit\n", sep = "")
  invisible(x)
}

summary.korvel <- function(object, ...) {
  estimates <- rbind(
    normal_mean = summary(object$normal_mean),
    normal_var = summary(object$normal_var),
    tumor_mean = summary(object$tumor_mean),
    tumor_var = summary(object$tumor_var)
  )
  structure(
    list(
      purity = summary(object$purity),
      estimates = estimates,
      genes = nrow(object$tumor),
      normal = sum(object$groups == 0L),
      tumor = length(object$purity),
      settings = object$settings,
      fit = object$fit,
      call = object$call
    ),
    class = "summary.korvel"
  )
}

print.summary.korvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(plural(x$genes, "gene"), "; ", x$normal, " normal and ", x$tumor,
      " tumor samples; ", describe_settings(x$settings), "\n", sep = "")
  cat(paste0(describe_fit(x$fit), "\n"), "\n", sep = "")
  cat("Purity of the tumor samples:\n")
  print(x$purity, digits = digits, ...)
  cat("\nPer-gene estimates (log2 scale):\n")
  print(x$estimates, digits = digits, ...)
  invisible(x)
}

# The log-likelihood as the joint fit maximises it: the chosen start's
# convolution log-likelihood divided by the informative cells times the tumor
# samples. It compares fits of the same data; df counts the purities. The
# reference fit has none (NA).
logLik.korvel <- function(object, ...) {
  structure(object$fit$loglik, df = length(object$purity), class = "logLik")
}

coef.korvel <- function(object, ...) object$purity

purity <- function(object, ...) UseMethod("purity")

purity.korvel <- function(object, ...) object$purity

# One row per tumor sample (what = "samples") or per gene (what = "genes").
as.data.frame.korvel <- function(x, row.names = NULL, optional = FALSE,
                                 what = c("samples", "genes"), ...) {
  what <- match.arg(what)
  if (what == "samples") {
    sample <- names(x$purity)
    if (is.null(sample)) sample <- as.character(seq_along(x$purity))
    out <- data.frame(
      sample = sample, purity = unname(x$purity), at_bound = unname(x$at_bound),
      spread = unname(x$fit$spread), stringsAsFactors = FALSE
    )
  } else {
    gene <- names(x$normal_mean)
    if (is.null(gene)) gene <- as.character(seq_along(x$normal_mean))
    out <- data.frame(
      gene = gene, normal_mean = unname(x$normal_mean), normal_var = unname(x$normal_var),
      tumor_mean = unname(x$tumor_mean), tumor_var = unname(x$tumor_var),
      stringsAsFactors = FALSE
    )
  }
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}
