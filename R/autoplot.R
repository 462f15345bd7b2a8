# autoplot() of a korvel result: the panels of plot.korvel as ggplot2
# objects, for users who compose their figures with ggplot2 (suggested, not
# imported: the method is registered for ggplot2's generic when ggplot2 is
# loaded, and loads nothing itself). One panel per call; the result is a
# ggplot that takes further layers, scales and themes.

autoplot.korvel <- function(object, which = c("purity", "expression", "starts"), by = NULL,
                            samples = NULL, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package", call. = FALSE)
  }
  which <- panel_names(which[1])
  switch(which,
    purity = purity_ggplot(object, sample_groups(object, by), by_title(by)),
    expression = expression_ggplot(object, samples),
    starts = starts_ggplot(object)
  )
}

# The bars of the purities, in the order of plot.korvel (the fit's, or by
# their group and then from the highest), with the default interval's error bars and a
# triangle above each purity at a bound of its fit.
purity_ggplot <- function(object, groups, title) {
  order <- if (is.null(groups)) seq_along(object$purity) else order(groups, -object$purity)
  samples <- names(object$purity)
  if (is.null(samples)) samples <- as.character(seq_along(object$purity))
  bounds <- default_bounds(object)
  d <- data.frame(sample = factor(samples, levels = samples[order]),
                  purity = unname(object$purity), lower = bounds[, 1], upper = bounds[, 2],
                  bound = unname(object$at_bound) != "none",
                  group = if (is.null(groups)) "all" else groups)
  interval <- default_interval(object)
  bars <- if (is.null(groups)) ggplot2::geom_col(fill = "grey55")
          else ggplot2::geom_col(ggplot2::aes(fill = group))
  p <- ggplot2::ggplot(d, ggplot2::aes(x = sample, y = purity)) + bars
  if (!is.null(interval)) {
    p <- p + ggplot2::geom_errorbar(ggplot2::aes(ymin = lower, ymax = upper), width = 0.3,
                              na.rm = TRUE, colour = "grey15")
  }
  if (any(d$bound)) {
    p <- p + ggplot2::geom_point(data = d[d$bound, ], ggplot2::aes(y = pmin(purity, 1) + 0.04,
                                                      shape = "at a bound of the fit"),
                           fill = "black") +
      ggplot2::scale_shape_manual(name = NULL, values = 25)
  }
  p + ggplot2::scale_y_continuous(limits = c(0, 1.08), breaks = seq(0, 1, 0.2)) +
    ggplot2::labs(x = NULL, y = "tumor proportion", fill = title,
            subtitle = if (!is.null(interval)) paste("error bars:", interval_title(interval))) +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5,
                                           size = ggplot2::rel(min(1, 30 / nrow(d)))))
}

# Deconvolved against observed expression: points coloured by sample for a
# few samples, a binned density with its colour key for many.
expression_ggplot <- function(object, samples) {
  tumor <- object$tumor
  if (is.null(samples)) samples <- seq_len(ncol(tumor))
  if (is.character(samples)) samples <- match(samples, colnames(tumor))
  if (anyNA(samples) || any(samples < 1 | samples > ncol(tumor))) {
    stop("samples must name or number tumor samples (1 to ", ncol(tumor), ")", call. = FALSE)
  }
  observed <- object$observed[, which(object$groups == 1L)[samples], drop = FALSE]
  names <- colnames(tumor)[samples]
  d <- data.frame(observed = as.vector(observed),
                  deconvolved = as.vector(tumor[, samples, drop = FALSE]),
                  sample = factor(rep(if (is.null(names)) samples else names,
                                      each = nrow(tumor))))
  d <- d[is.finite(d$observed) & is.finite(d$deconvolved), ]
  p <- ggplot2::ggplot(d, ggplot2::aes(x = observed, y = deconvolved))
  p <- if (length(samples) <= kManyColours && !is.null(names)) {
    p + ggplot2::geom_point(ggplot2::aes(colour = sample), size = 0.8, alpha = 0.6)
  } else {
    p + ggplot2::geom_bin2d(bins = 120) +
      ggplot2::scale_fill_gradientn(colours = kDensityRamp, trans = "log10",
                                    name = "points per cell")
  }
  p + ggplot2::geom_abline(slope = 1, intercept = 0, linetype = 2, colour = "grey40") +
    ggplot2::labs(x = "observed log2 expression", y = "deconvolved tumor log2 expression",
            colour = "tumor sample")
}

# The starts: the joint fit's purities per start and sample, or the exact
# fits' log-likelihood below the best start, by why each stopped.
starts_ggplot <- function(object) {
  fit <- object$fit
  if (object$settings$method == "reference") {
    stop("the reference fit has no starts: it fits each sample on its own", call. = FALSE)
  }
  if (kMethods[[object$settings$method]]$exact) {
    s <- fit$starts
    d <- data.frame(start = factor(sprintf("%d (%s)", s$start, format(s$purity, digits = 3)),
                                   levels = sprintf("%d (%s)", s$start,
                                                    format(s$purity, digits = 3))),
                    gap = max(s$loglik) - s$loglik, stopped = s$stopped, chosen = s$chosen)
    limit <- chisq_quantile(rule_threshold("start_level"), length(object$purity)) / 2
    return(ggplot2::ggplot(d, ggplot2::aes(x = start, y = gap, colour = stopped, shape = chosen)) +
             ggplot2::geom_point(size = 3) + ggplot2::geom_hline(yintercept = limit, linetype = 2) +
             ggplot2::scale_y_reverse() +
             ggplot2::scale_shape_manual(values = c(`FALSE` = 1, `TRUE` = 19)) +
             ggplot2::labs(x = "start (its purity)", y = "log-likelihood below the best start",
                     colour = "why it stopped", shape = "chosen"))
  }
  purity <- fit$start_purity
  d <- data.frame(sample = factor(rep(rownames(purity), ncol(purity)), levels = rownames(purity)),
                  purity = as.vector(purity),
                  start = factor(rep(fit$starts$start, each = nrow(purity))),
                  chosen = rep(fit$starts$chosen, each = nrow(purity)))
  ggplot2::ggplot(d, ggplot2::aes(x = sample, y = purity, colour = start, shape = chosen)) +
    ggplot2::geom_point(position = ggplot2::position_dodge(width = 0.6), size = 2) +
    ggplot2::scale_shape_manual(values = c(`FALSE` = 1, `TRUE` = 19)) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = NULL, y = "tumor proportion", colour = "start", shape = "chosen") +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5))
}
