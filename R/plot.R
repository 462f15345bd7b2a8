# plot() of a korvel result: three panels, drawn side by side when more than
# one is asked for.
#   purity      one bar per tumor sample, optionally ordered and coloured by a
#               sample annotation (by =), purities at a bound of their fit
#               hatched and marked by a triangle (visible however short the
#               bar), and error bars of the fit's default 95% interval (see
#               confint.korvel) where it has one;
#   expression  deconvolved against observed log2 expression of the tumor
#               samples, every gene; one colour per sample with a legend for
#               a few samples, transparent points for more, and a binned
#               density with a colour key of its counts when the points are
#               too many to see one by one;
#   starts      the starts of the fit: for the joint fit each start's
#               purities side by side per sample, the chosen start filled;
#               for the exact fits each start's log-likelihood below the
#               best, with the gap beyond which another optimum counts; the
#               reference fit, which has no starts, says so.
# Every sample is labelled: the labels shrink to the room of their bar, so
# that 200 samples stay labelled (a larger device makes them larger).
# Legends carry titles and stand in the right margin, which is made wide
# enough for them. The usual graphics arguments (main =, xlab =, cex =, ...)
# go to each panel's main plotting call and override its defaults.

kPanels <- c("purity", "expression", "starts")
kManyColours <- 8L      # samples up to which the expression panel colours each
kDensityPoints <- 20000L  # points from which it draws a binned density
kLegendCex <- 0.8

plot.korvel <- function(x, which = c("purity", "expression"), by = NULL, samples = NULL,
                        main = NULL, ...) {
  which <- panel_names(which)
  titles <- c(purity = "Tumor purity", expression = "Deconvolved expression",
              starts = if (kMethods[[x$settings$method]]$exact) "Log-likelihood of every start"
                       else "Purity of every start")
  main <- if (is.null(main)) titles[which] else rep_len(as.character(main), length(which))
  groups <- sample_groups(x, by)
  order <- if (is.null(groups)) seq_along(x$purity) else order(groups, -x$purity)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (length(which) > 1L) graphics::par(mfrow = c(1L, length(which)), cex.main = 1)
  for (k in seq_along(which)) {
    switch(which[k],
      purity = purity_panel(x, order, groups, by_title(by), main[k], ...),
      expression = expression_panel(x, samples, main[k], ...),
      starts = starts_panel(x, order, main[k], ...)
    )
  }
  invisible(x)
}

# which = as given to plot() or autoplot(): the panels, by unique prefix.
panel_names <- function(which) {
  if (!is.character(which) || length(which) == 0L || anyNA(which)) {
    stop("which must name panels: ", paste0("\"", kPanels, "\"", collapse = ", "),
         call. = FALSE)
  }
  vapply(which, function(w) {
    k <- pmatch(w, kPanels)
    if (is.na(k)) {
      stop("which: no panel \"", w, "\"; the panels are ",
           paste0("\"", kPanels, "\"", collapse = ", "), call. = FALSE)
    }
    kPanels[k]
  }, character(1), USE.NAMES = FALSE)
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

# The title of the legend of by: the column's name, or "group".
by_title <- function(by) if (is.character(by) && length(by) == 1L) by else "group"

draw <- function(f, defaults, ...) do.call(f, utils::modifyList(defaults, list(...)))

# The size of the sample labels under n slots of a panel whose plot region
# is width inches wide: as large as 1 allows, as small as their slots need
# so that no two overlap (a label stands across its slot, its height taken
# as 0.9 of the line height).
label_cex <- function(n, width) {
  slot <- width / max(n, 1L)
  min(1, 0.9 * slot / graphics::par("csi"))
}

# Margins of a panel, in lines: below for labels of that size turned to stand
# vertically, on the right for a legend (legend_room()).
panel_margins <- function(labels, cex, right = 1.1) {
  inches <- max(graphics::strwidth(labels, units = "inches", cex = cex), 0)
  c(max(4.1, inches / graphics::par("csi") + 1.5), 4.1, 3.1, right)
}

# The plot region's width in inches under these left and right margins.
region_width <- function(left, right) {
  graphics::par("fin")[1] - (left + right) * graphics::par("csi")
}

# The room a legend needs in the right margin, in lines, and its columns: as
# many rows as the figure's height holds, then more columns. entries: the
# labels; title: its title.
legend_room <- function(entries, title, cex = kLegendCex) {
  if (!length(entries)) return(list(lines = 1.1, ncol = 1L))
  line <- graphics::strheight("Mg", units = "inches", cex = cex) * 1.6
  rows <- max(1L, floor(graphics::par("fin")[2] * 0.8 / line) - 2L)
  ncol <- ceiling(length(entries) / rows)
  per_column <- max(graphics::strwidth(entries, units = "inches", cex = cex)) +
    3 * graphics::strwidth("M", units = "inches", cex = cex)
  inches <- max(ncol * per_column, graphics::strwidth(title, units = "inches", cex = cex)) + 0.15
  list(lines = inches / graphics::par("csi") + 0.5, ncol = as.integer(ncol))
}

# A legend in the right margin, from the top of the plot region, never
# clipped (xpd = NA).
side_legend <- function(room, title, ...) {
  usr <- graphics::par("usr")
  graphics::legend(x = usr[2] + graphics::xinch(0.1), y = usr[4], title = title,
                   title.adj = 0, ncol = room$ncol, bty = "n", cex = kLegendCex, xpd = NA,
                   ...)
}

# Labels under the slots at positions at, each drawn (none dropped for lack
# of room), standing vertically.
slot_labels <- function(at, labels, cex) {
  graphics::mtext(labels, side = 1, at = at, line = 0.4, las = 2, cex = cex, adj = 1)
}

purity_panel <- function(x, order, groups, title, main, ...) {
  purity <- unname(x$purity)[order]
  labels <- names(x$purity)
  if (is.null(labels)) labels <- as.character(seq_along(x$purity))
  labels <- labels[order]
  bound <- x$at_bound[order] != "none"
  interval <- default_interval(x)
  n <- length(purity)
  if (is.null(groups)) {
    fill <- rep("grey55", n)
    keys <- character()
    colours <- character()
  } else {
    keys <- levels(groups)
    keys[is.na(keys)] <- "NA"
    colours <- grDevices::hcl.colors(max(2L, length(keys)), "Dark 3")[seq_along(keys)]
    fill <- colours[as.integer(groups)[order]]
  }
  legend <- c(keys, if (any(bound)) "at a bound of the fit")
  room <- legend_room(legend, title)
  cex <- label_cex(n * 1.2 + 0.2, region_width(4.1, room$lines) / 1.2)
  graphics::par(mar = panel_margins(labels, cex, room$lines))
  mids <- draw(graphics::barplot, list(
    height = purity, names.arg = rep("", n), col = fill, border = NA, ylim = c(0, 1.08),
    ylab = "tumor proportion", main = main, axes = FALSE
  ), ...)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  slot_labels(mids, labels, cex)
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
  # A purity at a bound is marked above its bar, where it shows however short
  # the bar is (a purity of 0.001).
  if (any(bound)) {
    graphics::points(mids[bound], pmin(purity[bound], 1) + 0.04, pch = 25, bg = "black",
                     cex = min(1, max(0.4, 40 / n)))
  }
  if (length(legend)) {
    side_legend(room, if (length(keys)) title else "", legend = legend,
                fill = c(colours, if (any(bound)) NA), border = NA,
                pch = c(rep(NA, length(keys)), if (any(bound)) 25),
                pt.bg = "black")
  }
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
  names <- colnames(tumor)[samples]
  few <- length(samples) <= kManyColours && !is.null(names)
  dense <- !few && points >= kDensityPoints
  palette <- grDevices::hcl.colors(max(2L, length(samples)), "Dark 3")
  # Overlapping points are drawn faint enough that their density shows.
  alpha <- min(0.7, max(0.04, 25 / sqrt(points)))
  colours <- if (few) {
    grDevices::adjustcolor(palette[col(observed)], alpha.f = alpha)
  } else {
    grDevices::adjustcolor("navy", alpha.f = alpha)
  }
  room <- if (few) legend_room(names, "tumor sample")
          else if (dense) legend_room(c("10000", "points"), "points per cell")
          else list(lines = 1.1, ncol = 1L)
  graphics::par(mar = c(4.1, 4.1, 3.1, room$lines))
  draw(graphics::plot, list(
    x = u[shown], y = v[shown], type = if (dense) "n" else "p", col = colours, pch = 16,
    cex = 0.6, xlab = "observed log2 expression", ylab = "deconvolved tumor log2 expression",
    main = main
  ), ...)
  if (dense) density_key(binned_density(u[shown], v[shown]))
  graphics::abline(0, 1, lty = 2, col = "grey40")
  if (few) {
    side_legend(room, "tumor sample", legend = names, col = palette[seq_along(samples)],
                pch = 16)
  } else {
    graphics::mtext(sprintf("%d tumor samples x %d genes", length(samples), nrow(tumor)),
                    side = 3, line = 0.3, cex = 0.75)
  }
}

kDensityRamp <- c("grey85", "steelblue", "navy")

# Counts of the points in a grid of 120 x 120 cells over the plot region, drawn
# on a logarithmic scale of colour from light grey to navy; empty cells stay
# blank. Returns the largest count, for the key.
binned_density <- function(u, v, cells = 120L) {
  usr <- graphics::par("usr")
  bx <- seq(usr[1], usr[2], length.out = cells + 1L)
  by <- seq(usr[3], usr[4], length.out = cells + 1L)
  i <- findInterval(u, bx, all.inside = TRUE)
  j <- findInterval(v, by, all.inside = TRUE)
  counts <- matrix(tabulate(i + (j - 1L) * cells, cells * cells), cells, cells)
  counts[counts == 0L] <- NA
  ramp <- grDevices::colorRampPalette(kDensityRamp)(64)
  graphics::image(bx, by, log1p(counts), col = ramp, add = TRUE, useRaster = TRUE,
                  zlim = c(0, log1p(max(counts, na.rm = TRUE))))
  graphics::box()
  max(counts, na.rm = TRUE)
}

# The colour key of the binned density in the right margin: the ramp from 1
# point per cell to the most, on the same logarithmic scale, with its counts.
density_key <- function(most) {
  usr <- graphics::par("usr")
  ramp <- grDevices::colorRampPalette(kDensityRamp)(64)
  x0 <- usr[2] + graphics::xinch(0.15)
  x1 <- x0 + graphics::xinch(0.18)
  top <- usr[4] - graphics::yinch(0.35)
  bottom <- top - min(graphics::yinch(2), 0.7 * (top - usr[3]))
  z <- seq(0, log1p(most), length.out = 65L)
  y <- bottom + (top - bottom) * z / max(z)
  graphics::rect(x0, y[-65L], x1, y[-1L], col = ramp, border = NA, xpd = NA)
  graphics::rect(x0, bottom, x1, top, border = "grey40", xpd = NA)
  ticks <- as.vector(outer(c(1, 2, 5), 10^(0:9)))
  ticks <- ticks[ticks <= most]
  at <- bottom + (top - bottom) * log1p(ticks) / log1p(most)
  graphics::segments(x1, at, x1 + graphics::xinch(0.04), at, xpd = NA)
  graphics::text(x1 + graphics::xinch(0.06), at, ticks, adj = 0, cex = 0.7, xpd = NA)
  graphics::text(x0, top + graphics::yinch(0.12), "points per cell", adj = 0, cex = kLegendCex,
                 xpd = NA)
}

starts_panel <- function(x, order, main, ...) {
  fit <- x$fit
  if (x$settings$method == "reference") {
    graphics::par(mar = c(1.1, 1.1, 3.1, 1.1))
    draw(graphics::plot, list(x = NA, xlim = c(0, 1), ylim = c(0, 1), axes = FALSE,
                              xlab = "", ylab = "", main = main), ...)
    graphics::text(0.5, 0.5, paste("The reference fit has no starts:\nit fits each sample",
                                   "on its own\nby a golden-section search."))
    return(invisible())
  }
  if (kMethods[[x$settings$method]]$exact) return(exact_starts_panel(x, main, ...))
  purity <- fit$start_purity[order, , drop = FALSE]
  starts <- fit$starts
  k <- nrow(starts)
  n <- nrow(purity)
  labels <- rownames(purity)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  colours <- grDevices::hcl.colors(max(2L, k), "Dark 3")[seq_len(k)]
  # The starts of one sample stand side by side within its slot.
  offset <- if (k > 1L) (seq_len(k) - (k + 1) / 2) * min(0.6 / (k - 1), 0.15) else 0
  title <- paste0("start: normalised\nlog-likelihood", if (any(starts$capped)) "\n(*: step cap)")
  legend <- sprintf("%d: %s%s", starts$start, format(starts$normalised_loglik, digits = 3),
                    ifelse(starts$capped, "*", ""))
  room <- legend_room(legend, strsplit(title, "\n")[[1]])
  cex <- label_cex(n, region_width(4.1, room$lines))
  graphics::par(mar = panel_margins(labels, cex, room$lines))
  draw(graphics::plot, list(
    x = NA, xlim = c(0.5, n + 0.5), ylim = c(0, 1), xaxt = "n", yaxt = "n",
    xlab = "", ylab = "tumor proportion", main = main
  ), ...)
  slot_labels(seq_len(n), labels, cex)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(v = seq_len(n - 1L) + 0.5, col = "grey90")
  for (s in seq_len(k)) {
    chosen <- starts$chosen[s]
    graphics::points(seq_len(n) + offset[s], purity[, s], col = colours[s],
                     pch = if (chosen) 19 else 1, cex = if (chosen) 1.1 else 0.9)
  }
  graphics::mtext("filled: the chosen start", side = 3, line = 0.3, cex = 0.75)
  side_legend(room, title, legend = legend, col = colours, pch = ifelse(starts$chosen, 19, 1))
}

# The exact fits' starts: each start's log-likelihood below the best one's
# (where it stopped, on the genes the starts were compared on), by why it
# stopped, with the library's gap beyond which a converged start marks
# another optimum (qchisq(0.95, tumors) / 2).
exact_starts_panel <- function(x, main, ...) {
  starts <- x$fit$starts
  gap <- max(starts$loglik) - starts$loglik
  limit <- chisq_quantile(rule_threshold("start_level"), length(x$purity)) / 2
  reasons <- unique(starts$stopped)
  colours <- grDevices::hcl.colors(max(2L, length(kMlStops)), "Dark 3")[
    match(starts$stopped, kMlStops)]
  room <- legend_room(c(reasons, "another optimum"), "why it stopped")
  graphics::par(mar = c(5.1, 4.1, 3.1, room$lines))
  top <- max(gap, limit) * 1.15
  draw(graphics::plot, list(
    x = starts$start, y = gap, xlim = c(0.5, nrow(starts) + 0.5), ylim = c(top, 0),
    xaxt = "n", pch = ifelse(starts$chosen, 19, 1), col = colours, cex = 1.3,
    xlab = "start (its purity)", ylab = "log-likelihood below the best start", main = main
  ), ...)
  graphics::axis(1, at = starts$start, labels = sprintf("%d (%s)", starts$start,
                                                       format(starts$purity, digits = 3)))
  graphics::abline(h = limit, lty = 2, col = "grey40")
  chosen <- if (x$settings$method == "eb") "the start the empirical-Bayes step began from"
            else "the chosen start"
  graphics::mtext(paste("filled:", chosen), side = 3, line = 0.3, cex = 0.75)
  side_legend(room, "why it stopped", legend = c(reasons, "another optimum"),
              col = c(unique(colours), "grey40"), pch = c(rep(19, length(reasons)), NA),
              lty = c(rep(NA, length(reasons)), 2))
}
