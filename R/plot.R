# plot() of a korvel result: three panels, drawn side by side when more than
# one is asked for.
#   purity      one bar per tumor sample, optionally ordered and coloured by a
#               sample annotation (by =), purities at a bound of their fit
#               hatched, and error bars of the fit's default 95% interval
#               (see confint.korvel) where it has one;
#   expression  deconvolved against observed log2 expression of the tumor
#               samples, every gene; one colour per sample with a legend for
#               a few samples, transparent points for more, and a binned
#               density (darker where more points fall) when the points are
#               too many to see one by one;
#   starts      the joint fit's diagnostics: each start's purities side by
#               side per sample, the chosen start filled (the other methods
#               report no purities per start).
# The usual graphics arguments (main =, xlab =, cex =, ...) go to each panel
# and override its defaults.

kPanels <- c("purity", "expression", "starts")
kManyColours <- 8L      # samples up to which the expression panel colours each
kDensityPoints <- 20000L  # points from which it draws a binned density

plot.korvel <- function(x, which = c("purity", "expression"), by = NULL, samples = NULL,
                        main = NULL, ...) {
  if (!is.character(which) || length(which) == 0L || anyNA(which)) {
    stop("which must name panels: ", paste0("\"", kPanels, "\"", collapse = ", "),
         call. = FALSE)
  }
  which <- vapply(which, function(w) {
    k <- pmatch(w, kPanels)
    if (is.na(k)) {
      stop("which: no panel \"", w, "\"; the panels are ",
           paste0("\"", kPanels, "\"", collapse = ", "), call. = FALSE)
    }
    kPanels[k]
  }, character(1), USE.NAMES = FALSE)
  if ("starts" %in% which && is.null(x$fit$start_purity)) {
    stop("the ", kMethods[[x$settings$method]]$label, " reports no purities per start to show",
         if (nrow(x$fit$starts)) "; its starts are in fit$starts", call. = FALSE)
  }
  if ("starts" %in% which && nrow(x$fit$starts) == 0L) {
    stop("the ", x$settings$method, " fit has no starts to show", call. = FALSE)
  }
  titles <- c(purity = "Tumor purity", expression = "Deconvolved expression",
              starts = "Purity of every start")
  main <- if (is.null(main)) titles[which] else rep_len(as.character(main), length(which))
  groups <- sample_groups(x, by)
  order <- if (is.null(groups)) seq_along(x$purity) else order(groups, -x$purity)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (length(which) > 1L) graphics::par(mfrow = c(1L, length(which)), cex.main = 1)
  for (k in seq_along(which)) {
    switch(which[k],
      purity = purity_panel(x, order, groups, main[k], ...),
      expression = expression_panel(x, samples, main[k], ...),
      starts = starts_panel(x, order, main[k], ...)
    )
  }
  invisible(x)
}

# by as a factor over the tumor samples: a column of the input's sample
# annotation, or one value per sample or per tumor sample.
sample_groups <- function(x, by) {
  if (is.null(by)) return(NULL)
  tumor_cols <- which(x$groups == 1L)
  if (is.character(by) && length(by) == 1L) {
    columns <- colnames(x$col_data)
    if (!by %in% columns) {
      stop("by = \"", by, "\" is not a column of the input's sample annotation",
           if (length(columns)) paste0(" (its columns: ", paste(columns, collapse = ", "), ")")
           else " (the input had none)", call. = FALSE)
    }
    by <- x$col_data[[by]]
  }
  if (length(by) == length(x$groups)) {
    by <- by[tumor_cols]
  } else if (length(by) != length(x$purity)) {
    stop("by must name a column of the sample annotation or give one value per sample (",
         length(x$groups), ") or per tumor sample (", length(x$purity), ")", call. = FALSE)
  }
  by <- as.factor(by)
  if (anyNA(by)) by <- addNA(by, ifany = TRUE)
  droplevels(by)
}

# Room below the plot for labels of this width, turned by las = 2.
label_margin <- function(labels, cex) {
  inches <- max(graphics::strwidth(labels, units = "inches", cex = cex), 0)
  max(graphics::par("mar")[1], inches / graphics::par("csi") + 1.5)
}

draw <- function(f, defaults, ...) do.call(f, utils::modifyList(defaults, list(...)))

purity_panel <- function(x, order, groups, main, ...) {
  purity <- unname(x$purity)[order]
  labels <- names(x$purity)
  if (is.null(labels)) labels <- as.character(seq_along(x$purity))
  labels <- labels[order]
  bound <- x$at_bound[order] != "none"
  interval <- default_interval(x)
  n <- length(purity)
  cex_names <- min(1, max(0.5, 30 / n))
  if (is.null(groups)) {
    fill <- rep("grey55", n)
    keys <- character()
    colours <- character()
  } else {
    keys <- levels(groups)
    colours <- grDevices::hcl.colors(max(2L, length(keys)), "Dark 3")[seq_along(keys)]
    fill <- colours[as.integer(groups)[order]]
  }
  graphics::par(mar = c(label_margin(labels, cex_names), 4.1, 3.1, 1.1))
  legend <- c(keys, if (any(bound)) "at a bound")
  mids <- draw(graphics::barplot, list(
    height = purity, names.arg = labels, col = fill, border = NA,
    ylim = c(0, if (length(legend)) 1.25 else 1), ylab = "tumor proportion", main = main,
    las = 2, cex.names = cex_names, axes = FALSE
  ), ...)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  if (any(bound)) {
    graphics::rect(mids[bound] - 0.4, 0, mids[bound] + 0.4, purity[bound],
                   density = 18, col = "black", border = NA)
  }
  if (!is.null(interval)) {
    lower <- interval$lower[order]
    upper <- interval$upper[order]
    shown <- is.finite(lower) & is.finite(upper) & upper > lower
    graphics::arrows(mids[shown], lower[shown], mids[shown], upper[shown], angle = 90,
                     code = 3, length = min(0.05, 1.5 / n), col = "grey15")
    graphics::mtext(paste("error bars:", interval_title(interval)), side = 3, line = 0.3,
                    cex = 0.75)
  }
  if (length(legend)) {
    top_legend(legend, fill = c(colours, if (any(bound)) "black"),
               density = c(rep(NA, length(keys)), if (any(bound)) 18), border = NA)
  }
}

# A legend in the room above 1 of a purity panel: in one row when it fits the
# panel's width, else in as many columns as fit.
top_legend <- function(legend, ...) {
  usr <- graphics::par("usr")
  fits <- function(columns) {
    box <- graphics::legend("top", legend = legend, ncol = columns, bty = "n", cex = 0.8,
                            plot = FALSE, ...)$rect
    box$w <= usr[2] - usr[1]
  }
  columns <- length(legend)
  while (columns > 1L && !fits(columns)) columns <- columns - 1L
  graphics::legend("top", legend = legend, ncol = columns, bty = "n", cex = 0.8, ...)
}

expression_panel <- function(x, samples, main, ...) {
  tumor <- x$tumor
  if (is.null(samples)) samples <- seq_len(ncol(tumor))
  if (is.character(samples)) {
    unknown <- setdiff(samples, colnames(tumor))
    if (length(unknown) > 0L) stop("no tumor sample named '", unknown[1], "'", call. = FALSE)
    samples <- match(samples, colnames(tumor))
  }
  if (!is.numeric(samples) || anyNA(samples) || any(samples < 1) ||
      any(samples > ncol(tumor))) {
    stop("samples must name or number tumor samples (1 to ", ncol(tumor), ")", call. = FALSE)
  }
  observed <- x$observed[, which(x$groups == 1L)[samples], drop = FALSE]
  deconvolved <- tumor[, samples, drop = FALSE]
  u <- as.vector(observed)
  v <- as.vector(deconvolved)
  shown <- is.finite(u) & is.finite(v)
  points <- sum(shown)
  few <- length(samples) <= kManyColours
  dense <- !few && points >= kDensityPoints
  palette <- grDevices::hcl.colors(max(2L, length(samples)), "Dark 3")
  # Overlapping points are drawn faint enough that their density shows.
  alpha <- min(0.7, max(0.04, 25 / sqrt(points)))
  colours <- if (few) {
    grDevices::adjustcolor(palette[col(observed)], alpha.f = alpha)
  } else {
    grDevices::adjustcolor("navy", alpha.f = alpha)
  }
  graphics::par(mar = c(4.1, 4.1, 3.1, 1.1))
  draw(graphics::plot, list(
    x = u[shown], y = v[shown], type = if (dense) "n" else "p", col = colours, pch = 16,
    cex = 0.6, xlab = "observed log2 expression", ylab = "deconvolved tumor log2 expression",
    main = main
  ), ...)
  if (dense) binned_density(u[shown], v[shown])
  graphics::abline(0, 1, lty = 2, col = "grey40")
  names <- colnames(tumor)[samples]
  if (few && !is.null(names)) {
    graphics::legend("bottomright", legend = names, col = palette[seq_along(samples)],
                     pch = 16, bty = "n", cex = 0.8)
  } else {
    graphics::legend("topleft", bty = "n", cex = 0.8, legend = sprintf(
      "%d tumor samples x %d genes%s", length(samples), nrow(tumor),
      if (dense) "\n(darker: more points)" else ""))
  }
}

# Counts of the points in a grid of 120 x 120 cells over the plot region, drawn
# on a logarithmic scale of colour from light grey to navy; empty cells stay
# blank.
binned_density <- function(u, v, cells = 120L) {
  usr <- graphics::par("usr")
  bx <- seq(usr[1], usr[2], length.out = cells + 1L)
  by <- seq(usr[3], usr[4], length.out = cells + 1L)
  i <- findInterval(u, bx, all.inside = TRUE)
  j <- findInterval(v, by, all.inside = TRUE)
  counts <- matrix(tabulate(i + (j - 1L) * cells, cells * cells), cells, cells)
  counts[counts == 0L] <- NA
  ramp <- grDevices::colorRampPalette(c("grey85", "steelblue", "navy"))(64)
  graphics::image(bx, by, log1p(counts), col = ramp, add = TRUE, useRaster = TRUE)
  graphics::box()
}

starts_panel <- function(x, order, main, ...) {
  purity <- x$fit$start_purity[order, , drop = FALSE]
  starts <- x$fit$starts
  k <- nrow(starts)
  n <- nrow(purity)
  labels <- rownames(purity)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  cex_names <- min(1, max(0.5, 30 / n))
  colours <- grDevices::hcl.colors(max(2L, k), "Dark 3")[seq_len(k)]
  # The starts of one sample stand side by side within its slot.
  offset <- if (k > 1L) (seq_len(k) - (k + 1) / 2) * min(0.6 / (k - 1), 0.15) else 0
  graphics::par(mar = c(label_margin(labels, cex_names), 4.1, 3.1, 1.1))
  draw(graphics::plot, list(
    x = NA, xlim = c(0.5, n + 0.5), ylim = c(0, 1.25), xaxt = "n", yaxt = "n",
    xlab = "", ylab = "tumor proportion", main = main
  ), ...)
  graphics::axis(1, at = seq_len(n), labels = labels, las = 2, cex.axis = cex_names)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(v = seq_len(n - 1L) + 0.5, col = "grey90")
  for (s in seq_len(k)) {
    chosen <- starts$chosen[s]
    graphics::points(seq_len(n) + offset[s], purity[, s], col = colours[s],
                     pch = if (chosen) 19 else 1, cex = if (chosen) 1.1 else 0.9)
  }
  legend <- sprintf("%d: %s%s", starts$start, format(starts$normalised_loglik, digits = 3),
                    ifelse(starts$capped, "*", ""))
  graphics::legend("top", legend = legend, col = colours, pch = ifelse(starts$chosen, 19, 1),
                   bty = "n", cex = 0.75, horiz = k <= 5L, ncol = if (k > 5L) 5L else 1L,
                   title = paste0("start: normalised log-likelihood (filled: chosen",
                                  if (any(starts$capped)) "; *: stopped at the step cap", ")"))
}
