# print, summary and plot methods of class "korvel".

describe_settings <- function(s) {
  road <- if (s$method == "joint") {
    sprintf("joint fit (%s, %s integration)", plural(s$starts, "start"), s$integration)
  } else {
    "reference fit"
  }
  sprintf("%s design, %s", s$design, road)
}

print.korvel <- function(x, digits = 3, ...) {
  n_tumor <- length(x$purity)
  cat("korvel fit: ", plural(nrow(x$tumor), "gene"), "; ",
      sum(x$groups == 0L), " normal and ", n_tumor, " tumor samples\n", sep = "")
  cat("  ", describe_settings(x$settings), "\n", sep = "")
  shown <- min(n_tumor, 20L)
  cat("Purity", if (shown < n_tumor) sprintf(" (first %d of %d)", shown, n_tumor), ":\n",
      sep = "")
  print(round(x$purity[seq_len(shown)], digits), ...)
  cat("Components: purity, tumor (", nrow(x$tumor), " x ", ncol(x$tumor),
      "), normal_mean, normal_var, tumor_mean, tumor_var\n", sep = "")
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
      call = object$call
    ),
    class = "summary.korvel"
  )
}

print.summary.korvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(plural(x$genes, "gene"), "; ", x$normal, " normal and ", x$tumor,
      " tumor samples; ", describe_settings(x$settings), "\n\n", sep = "")
  cat("Purity of the tumor samples:\n")
  print(x$purity, digits = digits, ...)
  cat("\nPer-gene estimates (log2 scale):\n")
  print(x$estimates, digits = digits, ...)
  invisible(x)
}

# which: "purity" (one bar per tumor sample), "expression" (observed versus
# deconvolved log2 expression, every gene of the samples chosen by `samples`).
plot.korvel <- function(x, which = c("purity", "expression"), samples = NULL, ...) {
  which <- match.arg(which, several.ok = TRUE)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  if ("purity" %in% which) {
    labels <- names(x$purity)
    if (is.null(labels)) labels <- seq_along(x$purity)
    graphics::barplot(unname(x$purity), names.arg = labels, ylim = c(0, 1),
                      ylab = "tumor proportion", main = "Purity per tumor sample",
                      las = 2, ...)
  }
  if ("expression" %in% which) {
    if (is.null(samples)) samples <- seq_len(ncol(x$tumor))
    if (is.character(samples)) {
      unknown <- setdiff(samples, colnames(x$tumor))
      if (length(unknown) > 0L) stop("no tumor sample named '", unknown[1], "'")
      samples <- match(samples, colnames(x$tumor))
    }
    if (!is.numeric(samples) || anyNA(samples) || any(samples < 1) ||
        any(samples > ncol(x$tumor))) {
      stop("samples must name or number tumor samples (1 to ", ncol(x$tumor), ")")
    }
    observed <- x$observed[, samples, drop = FALSE]
    deconvolved <- x$tumor[, samples, drop = FALSE]
    colours <- grDevices::adjustcolor(
      grDevices::hcl.colors(length(samples), "Dark 3")[col(observed)], alpha.f = 0.6
    )
    graphics::plot(as.vector(observed), as.vector(deconvolved), col = colours, pch = 16,
                   cex = 0.6, xlab = "observed log2 expression",
                   ylab = "deconvolved tumor log2 expression",
                   main = "Observed versus deconvolved", ...)
    graphics::abline(0, 1, lty = 2, col = "grey40")
  }
  invisible(x)
}
