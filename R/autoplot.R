# autoplot() of a korvel result: the panels of plot.korvel as ggplot2
# objects, for users who compose their figures with ggplot2 (suggested, not
# imported: the method is registered for ggplot2's generic when ggplot2 is
# loaded, and loads nothing itself). One panel per call; the result is a
# ggplot that takes further layers, scales and themes.
#
# A ggplot learns its size only when it is drawn, so the sample labels are
# sized for the device open when autoplot() is called (grDevices::dev.size),
# or for 7 x 5 inches when none is: at most ggplot2's 8.8 points, as small as
# their slots need, and left out, with a caption, below kMinTextPoints.

autoplot.korvel <- function(object, which = c("purity", "expression", "starts", "covariate",
                                              "diagnostics"),
                            by = NULL, samples = NULL, covariate = NULL, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package", call. = FALSE)
  }
  which <- panel_names(which[1])
  if (which == "covariate" && is.null(covariate)) {
    stop("which = \"covariate\" needs covariate =, a column of the sample annotation or ",
         "one value per sample or per tumor sample", call. = FALSE)
  }
  switch(which,
    purity = purity_ggplot(object, sample_groups(object, by), by_title(by)),
    expression = expression_ggplot(object, samples),
    starts = starts_ggplot(object),
    covariate = covariate_ggplot(object, sample_values(object, covariate, "covariate"),
                                 by_title(covariate, "covariate")),
    diagnostics = diagnostics_ggplot(object)
  )
}

# The x axis of n sample slots: vertical labels of a size that fits their
# slots on the device (see above), or none and a caption saying how the
# samples stand. Returns list(theme, caption).
sample_axis <- function(n, how = "ordered by purity") {
  size <- if (grDevices::dev.cur() > 1L) grDevices::dev.size("in") else c(7, 5)
  slot <- 72 * max(size[1] - 1.2, 1) / max(n, 1L)   # points per slot
  points <- min(8.8, 0.9 * slot)
  if (points < kMinTextPoints) {
    return(list(theme = ggplot2::theme(axis.text.x = ggplot2::element_blank(),
                                       axis.ticks.x = ggplot2::element_blank()),
                caption = paste0(n, " tumor samples ", how, "; too many to name at this size")))
  }
  list(theme = ggplot2::theme(axis.text.x = ggplot2::element_text(
    angle = 90, hjust = 1, vjust = 0.5, size = points)), caption = NULL)
}

# The purities as points with thin ranges of the default interval, ordered
# by purity (within the facets of by where given), triangles at a bound.
purity_ggplot <- function(object, groups, title) {
  samples <- names(object$purity)
  if (is.null(samples)) samples <- as.character(seq_along(object$purity))
  order <- purity_order(object, groups)
  bounds <- default_bounds(object)
  n <- length(samples)
  d <- data.frame(sample = factor(samples, levels = samples[order]),
                  purity = unname(object$purity), lower = bounds[, 1], upper = bounds[, 2],
                  bound = ifelse(unname(object$at_bound) != "none", "at a bound of the fit",
                                 "inside"))
  if (!is.null(groups)) d$group <- groups
  interval <- default_interval(object)
  axis <- sample_axis(n, if (is.null(groups)) "ordered by purity"
                         else "ordered by purity in each group")
  p <- ggplot2::ggplot(d, ggplot2::aes(x = sample, y = purity))
  if (!is.null(interval)) {
    p <- p + ggplot2::geom_linerange(ggplot2::aes(ymin = lower, ymax = upper), na.rm = TRUE,
                                     colour = "grey45", alpha = if (n > 200L) 0.3 else 0.7,
                                     linewidth = 0.4 * range_width(n))
  }
  p <- p + ggplot2::geom_point(ggplot2::aes(shape = bound),
                               size = 2.2 * point_size(n)) +
    ggplot2::scale_shape_manual(values = c(inside = 19, `at a bound of the fit` = 17),
                                breaks = "at a bound of the fit", name = NULL,
                                drop = TRUE)
  if (!is.null(groups)) {
    p <- p + ggplot2::facet_grid(cols = ggplot2::vars(group), scales = "free_x",
                                 space = "free_x") +
      ggplot2::labs(subtitle = paste("by", title))
  }
  p + ggplot2::scale_y_continuous(limits = c(0, 1), breaks = seq(0, 1, 0.2)) +
    ggplot2::labs(x = NULL, y = "tumor purity", caption = axis$caption,
                  title = if (!is.null(interval)) ranges_title(interval)) +
    ggplot2::theme(plot.title = ggplot2::element_text(size = 9),
                   panel.grid.major.x = ggplot2::element_blank(),
                   legend.position = "bottom") + axis$theme
}

# Deconvolved against observed expression: points coloured by sample for a
# few samples, a binned density with its colour key for many; the axis
# spans the observed values and the bulk of the deconvolved ones
# (axis_limits), the few beyond drawn at its edge as triangles.
expression_ggplot <- function(object, samples) {
  tumor <- object$tumor
  samples <- tumor_samples(tumor, samples)
  observed <- object$observed[, which(object$groups == 1L)[samples], drop = FALSE]
  names <- colnames(tumor)[samples]
  d <- data.frame(observed = as.vector(observed),
                  deconvolved = as.vector(tumor[, samples, drop = FALSE]),
                  sample = factor(rep(if (is.null(names)) samples else names,
                                      each = nrow(tumor))))
  d <- d[is.finite(d$observed) & is.finite(d$deconvolved), ]
  limits <- if (nrow(d)) axis_limits(d$observed, d$deconvolved) else c(0, 1)
  beyond <- d$deconvolved < limits[1] | d$deconvolved > limits[2]
  d$deconvolved <- pmin(pmax(d$deconvolved, limits[1]), limits[2])
  p <- ggplot2::ggplot(d, ggplot2::aes(x = observed, y = deconvolved))
  p <- if (length(samples) <= kManyColours && !is.null(names)) {
    p + ggplot2::geom_point(ggplot2::aes(colour = sample), data = d[!beyond, ], size = 0.8,
                            alpha = 0.6)
  } else {
    p + ggplot2::geom_bin2d(data = d[!beyond, ], bins = 120) +
      ggplot2::scale_fill_gradientn(colours = kDensityRamp, trans = "log10",
                                    name = "points per cell")
  }
  if (any(beyond)) p <- p + ggplot2::geom_point(data = d[beyond, ], shape = 2, size = 1.2)
  p + ggplot2::geom_abline(slope = 1, intercept = 0, linetype = 2, colour = "grey40") +
    ggplot2::coord_cartesian(ylim = limits) +
    ggplot2::labs(x = "observed log2 expression", y = "deconvolved tumor log2 expression",
                  colour = "tumor sample",
                  caption = if (any(beyond)) sprintf(
                    "triangles: %d deconvolved %s beyond the axis, drawn at its edge",
                    sum(beyond), if (sum(beyond) == 1L) "value" else "values"))
}

# The starts: the joint fit's purities per start and sample (ordered by the
# chosen start's purity), or the exact fits' log-likelihood below the best
# start, by why each stopped.
starts_ggplot <- function(object, caption = NULL) {
  fit <- object$fit
  if (object$settings$method == "reference") {
    stop("the reference fit has no starts: it fits each sample on its own", call. = FALSE)
  }
  if (kMethods[[object$settings$method]]$exact) {
    s <- fit$starts
    labels <- sprintf("%d (%s)", s$start, format(s$purity, digits = 3))
    d <- data.frame(start = factor(labels, levels = labels), gap = max(s$loglik) - s$loglik,
                    stopped = s$stopped, chosen = s$chosen)
    limit <- chisq_quantile(rule_threshold("start_level"), length(object$purity)) / 2
    return(ggplot2::ggplot(d, ggplot2::aes(x = start, y = gap, colour = stopped,
                                           shape = chosen)) +
             ggplot2::geom_point(size = 3) +
             ggplot2::geom_hline(yintercept = limit, linetype = 2) +
             ggplot2::scale_y_reverse() +
             ggplot2::scale_shape_manual(values = c(`FALSE` = 1, `TRUE` = 19)) +
             ggplot2::labs(x = "start (its purity)", y = "log-likelihood below the best start",
                           colour = "why it stopped", shape = "chosen", caption = caption))
  }
  purity <- fit$start_purity
  samples <- rownames(purity)
  if (is.null(samples)) samples <- as.character(seq_len(nrow(purity)))
  n <- nrow(purity)
  levels <- samples[order(purity[, fit$chosen])]
  d <- data.frame(sample = factor(rep(samples, ncol(purity)), levels = levels),
                  purity = as.vector(purity),
                  start = factor(rep(fit$starts$start, each = n)),
                  chosen = rep(fit$starts$chosen, each = n))
  axis <- sample_axis(n, "ordered by the chosen start's purity")
  ggplot2::ggplot(d, ggplot2::aes(x = sample, y = purity, colour = start, shape = chosen)) +
    ggplot2::geom_point(position = ggplot2::position_dodge(width = 0.6),
                        size = if (n <= 50L) 2 else 0.8) +
    ggplot2::theme(panel.grid.major.x = ggplot2::element_blank()) +
    ggplot2::scale_shape_manual(values = c(`FALSE` = 1, `TRUE` = 19)) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = NULL, y = "tumor purity", colour = "start", shape = "chosen",
                  caption = paste(c(axis$caption, caption), collapse = "; ")) +
    axis$theme
}

# The purities with their intervals against a covariate: a scatter for
# numbers (the identity line where they lie in [0, 1], the correlations in
# the subtitle), the levels of a factor side by side with their medians.
covariate_ggplot <- function(object, covariate, title) {
  bounds <- default_bounds(object)
  d <- data.frame(covariate = covariate, purity = unname(object$purity),
                  lower = bounds[, 1], upper = bounds[, 2])
  n <- nrow(d)
  size <- 2.2 * point_size(n)
  ranges <- ggplot2::geom_linerange(ggplot2::aes(ymin = lower, ymax = upper), na.rm = TRUE,
                                    colour = "grey45", alpha = 0.6,
                                    linewidth = 0.4 * range_width(n))
  if (is.numeric(covariate)) {
    d <- d[is.finite(d$covariate), ]
    unit <- nrow(d) > 0L && all(d$covariate >= 0 & d$covariate <= 1)
    pair <- is.finite(d$purity)
    subtitle <- if (sum(pair) >= 3L) sprintf(
      "correlation %.2f (Spearman %.2f)", stats::cor(d$covariate[pair], d$purity[pair]),
      stats::cor(d$covariate[pair], d$purity[pair], method = "spearman"))
    p <- ggplot2::ggplot(d, ggplot2::aes(x = covariate, y = purity)) + ranges +
      ggplot2::geom_point(size = size)
    if (unit) {
      p <- p + ggplot2::geom_abline(slope = 1, intercept = 0, linetype = 2, colour = "grey40") +
        ggplot2::scale_x_continuous(limits = c(0, 1))
    }
    return(p + ggplot2::scale_y_continuous(limits = c(0, 1)) +
             ggplot2::labs(x = title, y = "tumor purity", subtitle = subtitle,
                           caption = sprintf("%d tumor samples", nrow(d))))
  }
  d$covariate <- addNA(as.factor(covariate), ifany = TRUE)
  ggplot2::ggplot(d, ggplot2::aes(x = covariate, y = purity)) +
    ggplot2::geom_boxplot(outlier.shape = NA, colour = "grey60", width = 0.6) +
    ggplot2::geom_point(position = ggplot2::position_jitter(width = 0.2, height = 0,
                                                            seed = 1L), size = size) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = title, y = "tumor purity",
                  caption = paste(n, "tumor samples; boxes: each level's quartiles"))
}

# How the fit went: the empirical-Bayes fit's departures per sample (ordered
# by purity; one facet per kind of departure, its fitted sd in the strip),
# with the effective-genes factor and how both steps ended in the subtitle;
# the other methods' starts with how the chosen fit stopped.
diagnostics_ggplot <- function(object) {
  fit <- object$fit
  if (object$settings$method != "eb") {
    caption <- if (kMethods[[object$settings$method]]$exact) {
      sprintf("the chosen start %s after %d iterations", gsub("_", " ", fit$stopped),
              fit$iterations)
    } else if (object$settings$method == "joint") {
      sprintf("%d of %d starts at the step cap", sum(fit$starts$capped), nrow(fit$starts))
    }
    return(starts_ggplot(object, caption))
  }
  eb <- fit$eb
  departures <- as.matrix(eb$departures)
  kinds <- colnames(departures)[colSums(is.finite(departures)) > 0L]
  samples <- rownames(departures)
  if (is.null(samples)) samples <- as.character(seq_len(nrow(departures)))
  n <- length(samples)
  strips <- gsub("_", " ", kinds)
  d <- data.frame(sample = factor(rep(samples, length(kinds)),
                                  levels = samples[order(object$purity)]),
                  departure = as.vector(departures[, kinds, drop = FALSE]),
                  kind = factor(rep(strips, each = n), levels = strips))
  axis <- sample_axis(n)
  sds <- paste0("fitted sd: ", paste(strips, format(eb$departures_sd[kinds], digits = 2),
                                     collapse = ", "))
  ggplot2::ggplot(d, ggplot2::aes(x = sample, y = departure)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey60") +
    ggplot2::geom_point(size = if (n <= 50L) 1.6 else 0.6, na.rm = TRUE) +
    ggplot2::facet_grid(rows = ggplot2::vars(kind)) +
    ggplot2::labs(
      x = NULL, y = "fitted departure (log2)",
      caption = paste(c(sds, axis$caption), collapse = "; "),
      subtitle = paste0("effective-genes factor ", format(eb$variance_factor, digits = 3),
                        "; ", fit_steps(fit))) +
    ggplot2::theme(panel.grid.major.x = ggplot2::element_blank()) + axis$theme
}
