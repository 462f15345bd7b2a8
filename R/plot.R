# plot() of a korvel result: five panels, drawn side by side when more than
# one is asked for.
#   purity       one point per tumor sample with a thin range of the fit's
#                default 95% interval (see confint.korvel), ordered by purity,
#                optionally grouped by a sample annotation (by =: the groups
#                side by side, each ordered by purity, coloured, named above
#                where the names fit); purities at a bound of their fit drawn
#                as triangles;
#   expression   deconvolved against observed log2 expression of the tumor
#                samples, every gene; one colour per sample with a legend for
#                a few samples, transparent points for more, and a binned
#                density with a colour key of its counts when the points are
#                too many to see one by one. The axes span the observed values
#                and the bulk of the deconvolved ones (axis_limits()): the few
#                beyond are drawn at the axes' edge, and counted;
#   starts       the starts of the fit: for the joint fit each start's
#                purities side by side per sample, the chosen start filled;
#                for the exact fits each start's log-likelihood below the
#                best, with the gap beyond which another optimum counts; the
#                reference fit, which has no starts, says so;
#   covariate    the purities with their intervals against a covariate of the
#                user's (covariate =: a pathologist's estimate, a batch):
#                a scatter for numbers, with the identity line when they lie
#                in [0, 1] and their correlation, or the purities of each
#                level side by side with its median;
#   diagnostics  how the fit went: for the empirical-Bayes fit every tumor
#                sample's fitted departures (tumor offset, tumor strength,
#                normal offset) with their fitted sizes, the effective-genes
#                factor and the convergence of both steps; for the other
#                methods the starts panel with how the chosen fit stopped.
# Sample labels are drawn at a size of at least 6 points on the device as it
# is (kMinTextPoints), shrunk to the room of their slots; where that room is
# smaller, as for 200 samples on a page's width, they are left out and a note
# under the panel says that the samples stand ordered by purity. Legends
# carry titles and stand in the right margin, which is made wide enough for
# them. The usual graphics arguments (main =, xlab =, cex =, ylim =, ...) go
# to each panel's main plotting call and override its defaults.

kPanels <- c("purity", "expression", "starts", "covariate", "diagnostics")
kManyColours <- 8L      # samples up to which the expression panel colours each
kDensityPoints <- 20000L  # points from which it draws a binned density
kLegendCex <- 0.8
kMinTextPoints <- 6     # no text of a figure is smaller (at the device's size)

plot.korvel <- function(x, which = c("purity", "expression"), by = NULL, samples = NULL,
                        covariate = NULL, main = NULL, ...) {
  which <- panel_names(which)
  exact <- kMethods[[x$settings$method]]$exact
  titles <- c(purity = "Tumor purity", expression = "Deconvolved expression",
              starts = if (exact) "Log-likelihood of every start" else "Purity of every start",
              covariate = "Purity against a covariate", diagnostics = "How the fit went")
  main <- if (is.null(main)) titles[which] else rep_len(as.character(main), length(which))
  groups <- sample_groups(x, by)
  order <- purity_order(x, groups)
  if ("covariate" %in% which && is.null(covariate)) {
    stop("which = \"covariate\" needs covariate =, a column of the sample annotation or ",
         "one value per sample or per tumor sample", call. = FALSE)
  }

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # Titles at the size of the axis titles: a paper's figure has its caption.
  graphics::par(cex.main = 1)
  if (length(which) > 1L) graphics::par(mfrow = c(1L, length(which)))
  for (k in seq_along(which)) {
    switch(which[k],
      purity = purity_panel(x, order, groups, by_title(by), main[k], ...),
      expression = expression_panel(x, samples, main[k], ...),
      starts = starts_panel(x, order, main[k], ...),
      covariate = covariate_panel(x, sample_values(x, covariate, "covariate"),
                                  by_title(covariate, "covariate"), main[k], ...),
      diagnostics = diagnostics_panel(x, order, main[k], ...)
    )
  }
  invisible(x)
}

# The tumor samples ordered by purity, within the groups of by where given
# (NA purities last).
purity_order <- function(x, groups) {
  purity <- unname(x$purity)
  if (is.null(groups)) order(purity) else order(groups, purity)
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

# A value per tumor sample from a sample annotation (what: the argument's
# name): a column of the input's sample annotation, or one value per sample
# or per tumor sample, as given.
sample_values <- function(x, values, what) {
  tumor_cols <- which(x$groups == 1L)
  if (is.character(values) && length(values) == 1L) {
    columns <- colnames(x$col_data)
    if (!values %in% columns) {
      stop(what, " = \"", values, "\" is not a column of the input's sample annotation",
           if (length(columns)) paste0(" (its columns: ", paste(columns, collapse = ", "), ")")
           else " (the input had none)", call. = FALSE)
    }
    values <- x$col_data[[values]]
  }
  if (length(values) == length(x$groups)) {
    values <- values[tumor_cols]
  } else if (length(values) != length(x$purity)) {
    stop(what, " must name a column of the sample annotation or give one value per sample (",
         length(x$groups), ") or per tumor sample (", length(x$purity), ")", call. = FALSE)
  }
  values
}

# by as a factor over the tumor samples.
sample_groups <- function(x, by) {
  if (is.null(by)) return(NULL)
  by <- as.factor(sample_values(x, by, "by"))
  if (anyNA(by)) by <- addNA(by, ifany = TRUE)
  droplevels(by)
}

# The title of an annotation's legend or axis: the column's name, or what.
by_title <- function(by, what = "group") if (is.character(by) && length(by) == 1L) by else what

draw <- function(f, defaults, ...) do.call(f, utils::modifyList(defaults, list(...)))

# The text size, in points, of text drawn at cex (relative to par("cex")).
points_at <- function(cex) graphics::par("ps") * graphics::par("cex") * cex

# The size of the sample labels under n slots of a panel whose plot region
# is width inches wide, relative to par("cex"): as large as 1 allows, as
# small as their slots need so that no two overlap (a label stands across
# its slot, its height taken as 0.9 of the line height); NA when that is
# below kMinTextPoints, and the labels are left out.
label_cex <- function(n, width) {
  slot <- width / max(n, 1L)
  cex <- min(1, 0.9 * slot / graphics::par("csi"))
  if (points_at(cex) < kMinTextPoints) NA_real_ else cex
}

# Margins of a panel, in lines: below for labels of that size turned to stand
# vertically (or a note where they are left out), on the right for a legend
# (legend_room()).
panel_margins <- function(labels, cex, right = 1.1) {
  if (is.na(cex)) return(c(4.1, 4.1, 3.1, right))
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

# A note in the margin on side (1 below, 3 above), at line: at cex (mtext's
# cex is absolute), shrunk to the panel's width but never below
# kMinTextPoints. Below the panel, what is still too wide goes on two lines,
# the second further out; the notes above are short, under the title.
margin_note <- function(text, side = 3, line = 0.3, cex = 0.75) {
  smallest <- kMinTextPoints / graphics::par("ps")
  # mtext centres the text over the plot region, which need not be centred
  # in the figure.
  centre <- graphics::par("mai")[2] + graphics::par("pin")[1] / 2
  room <- 2 * min(centre, graphics::par("fin")[1] - centre) * 0.96
  width <- function(t, cex) graphics::strwidth(t, units = "inches", cex = cex)
  fit <- max(smallest, min(cex, cex * room / width(text, cex)))
  if (width(text, fit) <= room || side == 3 || !grepl("; ", text)) {
    return(graphics::mtext(text, side = side, line = line, cex = fit))
  }
  parts <- strsplit(text, "; ", fixed = TRUE)[[1]]
  half <- ceiling(length(parts) / 2)
  lines <- c(paste(parts[seq_len(half)], collapse = "; "),
             paste(parts[-seq_len(half)], collapse = "; "))
  fit <- max(smallest, min(cex, cex * room / max(width(lines, cex))))
  for (k in seq_along(lines)) {
    graphics::mtext(lines[k], side = side, line = line + (k - 1) * 1.1 * fit, cex = fit)
  }
}

# Labels under the slots at positions at, standing vertically, at cex; with
# cex NA (too many slots for labels of kMinTextPoints) none, and a note says
# how the n samples stand. A further note goes under the labels.
slot_labels <- function(at, labels, cex, how = "ordered by purity", note = NULL) {
  if (is.na(cex)) {
    margin_note(paste(c(paste0(length(at), " tumor samples ", how),
                        "too many to name at this size", note), collapse = "; "),
                side = 1, line = 1)
  } else {
    graphics::mtext(labels, side = 1, at = at, line = 0.4, las = 2,
                    cex = cex * graphics::par("cex"), adj = 1)
    if (length(note)) margin_note(note, side = 1, line = graphics::par("mar")[1] - 1)
  }
}

# Slot positions of the samples in order, a gap of one slot between the
# groups of by; list(at, width of the axis, the groups' centres and levels).
slot_positions <- function(groups, order) {
  n <- length(order)
  if (is.null(groups)) return(list(at = seq_len(n), span = c(0.5, n + 0.5), centres = NULL))
  g <- as.integer(groups)[order]
  at <- seq_len(n) + (g - g[1L])
  centres <- tapply(at, factor(levels(groups)[g], levels = levels(groups)), mean)
  list(at = at, span = c(0.5, max(at) + 0.5), centres = centres[!is.na(centres)])
}

kSampleColour <- "grey20"

purity_panel <- function(x, order, groups, title, main, ...) {
  purity <- unname(x$purity)[order]
  labels <- names(x$purity)
  if (is.null(labels)) labels <- as.character(seq_along(x$purity))
  labels <- labels[order]
  bound <- x$at_bound[order] != "none"
  interval <- default_interval(x)
  n <- length(purity)
  slots <- slot_positions(groups, order)
  if (is.null(groups)) {
    colour <- rep(kSampleColour, n)
    keys <- character()
    colours <- character()
  } else {
    keys <- levels(groups)
    keys[is.na(keys)] <- "NA"
    colours <- grDevices::hcl.colors(max(2L, length(keys)), "Dark 3")[seq_along(keys)]
    colour <- colours[as.integer(groups)[order]]
  }
  room <- legend_room(keys, title)
  cex <- label_cex(diff(slots$span), region_width(4.1, room$lines))
  graphics::par(mar = panel_margins(labels, cex, room$lines))
  draw(graphics::plot, list(
    x = NA, xlim = slots$span, ylim = c(if (is.null(groups)) 0 else -0.1, 1), xaxs = "i",
    xaxt = "n", yaxt = "n", xlab = "", ylab = "tumor purity", main = main
  ), ...)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(h = seq(0, 1, 0.2), col = "grey92")
  thin <- range_width(n)
  size <- point_size(n)
  if (!is.null(interval)) {
    lower <- interval$lower[order]
    upper <- interval$upper[order]
    shown <- is.finite(lower) & is.finite(upper)
    graphics::segments(slots$at[shown], lower[shown], slots$at[shown], upper[shown],
                       col = grDevices::adjustcolor(colour[shown],
                                                    alpha.f = if (n > 200L) 0.25 else 0.6),
                       lwd = thin)
  }
  graphics::points(slots$at, purity, pch = ifelse(bound, 17, 19), col = colour, cex = size)
  slot_labels(slots$at, labels, cex,
              if (is.null(groups)) "ordered by purity" else "ordered by purity in each group",
              if (any(bound)) "triangles: at a bound of the fit")
  group_names(slots$centres, groups, order)
  if (!is.null(interval)) margin_note(ranges_title(interval))
  if (length(keys)) side_legend(room, title, legend = keys, col = colours, pch = 19)
}

# The names of the groups under their samples, in the room below purity 0,
# where each fits across its group's slots at kMinTextPoints or more; the
# legend names them all.
group_names <- function(centres, groups, order) {
  if (is.null(centres)) return(invisible())
  counts <- tabulate(as.integer(groups)[order], nlevels(groups))
  counts <- counts[counts > 0L]
  slot_inches <- graphics::par("pin")[1] / diff(graphics::par("usr")[c(1L, 2L)])
  labels <- names(centres)
  labels[is.na(labels)] <- "NA"
  cex <- min(0.8, min(counts * slot_inches * 0.9 /
                        graphics::strwidth(labels, units = "inches", cex = 1))) /
    graphics::par("cex")
  if (points_at(cex) < kMinTextPoints) return(invisible())
  graphics::text(centres, -0.055, labels, cex = cex)
}

# The axis limits of the expression panel: the observed values' range and the
# bulk of the deconvolved values (their 1% to 99% quantiles), but no further
# than the library's far reach (korvel_far_from_observed: 4 log2 units)
# beyond the observed range, so that a few extreme deconvolved values (-15
# log2 where a sample's tumor part is tiny) do not stretch the axes; the
# points beyond are drawn at the limit.
axis_limits <- function(observed, deconvolved) {
  seen <- range(observed)
  bulk <- stats::quantile(deconvolved, c(0.01, 0.99), names = FALSE, type = 7)
  reach <- rule_threshold("far_reach")
  c(max(min(seen[1], bulk[1]), seen[1] - reach), min(max(seen[2], bulk[2]), seen[2] + reach))
}

expression_panel <- function(x, samples, main, ...) {
  tumor <- x$tumor
  samples <- tumor_samples(tumor, samples)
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
  limits <- if (points) axis_limits(u[shown], v[shown]) else c(0, 1)
  beyond <- shown & (v < limits[1] | v > limits[2])
  room <- if (few) legend_room(names, "tumor sample")
          else if (dense) legend_room(c("10000", "points"), "points per cell")
          else list(lines = 1.1, ncol = 1L)
  graphics::par(mar = c(if (any(beyond)) 5.6 else 4.1, 4.1, 3.1, room$lines))
  draw(graphics::plot, list(
    x = u[shown], y = pmin(pmax(v[shown], limits[1]), limits[2]),
    type = if (dense) "n" else "p", col = if (few) colours[shown] else colours,
    pch = ifelse(beyond[shown], 2, 16), cex = 0.6, ylim = limits,
    xlab = "observed log2 expression", ylab = "deconvolved tumor log2 expression", main = main
  ), ...)
  if (dense) density_key(binned_density(u[shown], pmin(pmax(v[shown], limits[1]), limits[2])))
  graphics::abline(0, 1, lty = 2, col = "grey40")
  if (!few) margin_note(sprintf("%d tumor samples x %d genes", length(samples), nrow(tumor)))
  if (any(beyond)) {
    margin_note(sprintf("triangles: %d deconvolved %s beyond the axis, drawn at its edge",
                        sum(beyond), if (sum(beyond) == 1L) "value" else "values"),
                side = 1, line = 4.1)
  }
  if (few) {
    side_legend(room, "tumor sample", legend = names, col = palette[seq_along(samples)],
                pch = 16)
  }
}

# samples as given to plot() or autoplot(): the tumor samples by name or by
# number among them, all of them for NULL.
tumor_samples <- function(tumor, samples) {
  if (is.null(samples)) return(seq_len(ncol(tumor)))
  if (is.character(samples)) {
    unknown <- setdiff(samples, colnames(tumor))
    if (length(unknown) > 0L) stop("no tumor sample named '", unknown[1], "'", call. = FALSE)
    samples <- match(samples, colnames(tumor))
  }
  if (!is.numeric(samples) || anyNA(samples) || any(samples < 1) ||
      any(samples > ncol(tumor))) {
    stop("samples must name or number tumor samples (1 to ", ncol(tumor), ")", call. = FALSE)
  }
  samples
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

starts_panel <- function(x, order, main, ..., note = NULL) {
  fit <- x$fit
  if (x$settings$method == "reference") {
    graphics::par(mar = c(1.1, 1.1, 3.1, 1.1))
    draw(graphics::plot, list(x = NA, xlim = c(0, 1), ylim = c(0, 1), axes = FALSE,
                              xlab = "", ylab = "", main = main), ...)
    graphics::text(0.5, 0.5, paste("The reference fit has no starts:\nit fits each sample",
                                   "on its own\nby a golden-section search."))
    return(invisible())
  }
  if (kMethods[[x$settings$method]]$exact) return(exact_starts_panel(x, main, ..., note = note))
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
  slot_labels(seq_len(n), labels, cex, "ordered by the chosen start's purity", note)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  if (n <= 100L) graphics::abline(v = seq_len(n - 1L) + 0.5, col = "grey90")
  size <- point_size(n)
  for (s in seq_len(k)) {
    chosen <- starts$chosen[s]
    graphics::points(seq_len(n) + offset[s], purity[, s], col = colours[s],
                     pch = if (chosen) 19 else 1, cex = size * if (chosen) 1.1 else 0.9)
  }
  margin_note("filled: the chosen start")
  side_legend(room, title, legend = legend, col = colours, pch = ifelse(starts$chosen, 19, 1))
}

# The exact fits' starts: each start's log-likelihood below the best one's
# (where it stopped, on the genes the starts were compared on), by why it
# stopped, with the library's gap beyond which a converged start marks
# another optimum (qchisq(0.95, tumors) / 2).
exact_starts_panel <- function(x, main, ..., note = NULL) {
  starts <- x$fit$starts
  gap <- max(starts$loglik) - starts$loglik
  limit <- chisq_quantile(rule_threshold("start_level"), length(x$purity)) / 2
  reasons <- unique(starts$stopped)
  colours <- grDevices::hcl.colors(max(2L, length(kMlStops)), "Dark 3")[
    match(starts$stopped, kMlStops)]
  room <- legend_room(c(reasons, "another optimum"), "why it stopped")
  graphics::par(mar = c(if (length(note)) 5.6 else 5.1, 4.1, 3.1, room$lines))
  top <- max(gap, limit) * 1.15
  draw(graphics::plot, list(
    x = starts$start, y = gap, xlim = c(0.5, nrow(starts) + 0.5), ylim = c(top, 0),
    xaxt = "n", pch = ifelse(starts$chosen, 19, 1), col = colours, cex = 1.3,
    xlab = "start (its purity)", ylab = "log-likelihood below the best start", main = main
  ), ...)
  graphics::axis(1, at = starts$start, labels = sprintf("%d\n(%s)", starts$start,
                                                       format(starts$purity, digits = 3)),
                 padj = 0.5)
  graphics::abline(h = limit, lty = 2, col = "grey40")
  chosen <- if (x$settings$method == "eb") "the start the empirical-Bayes step began from"
            else "the chosen start"
  margin_note(paste("filled:", chosen))
  if (length(note)) margin_note(note, side = 1, line = 4.1)
  side_legend(room, "why it stopped", legend = c(reasons, "another optimum"),
              col = c(unique(colours), "grey40"), pch = c(rep(19, length(reasons)), NA),
              lty = c(rep(NA, length(reasons)), 2))
}

# The purities with their intervals against a covariate of the tumor samples:
# numbers on the x axis (with the identity line where they lie in [0, 1],
# as a pathologist's estimate of purity does, and their Pearson and Spearman
# correlation with the purities), or each level of a factor (a batch, a
# site) in its slot, its samples spread across the slot in the order of
# their purity, with the level's median purity as a bar.
covariate_panel <- function(x, covariate, title, main, ...) {
  interval <- default_interval(x)
  n <- length(x$purity)
  bounds <- default_bounds(x)
  view <- list(purity = unname(x$purity), lower = bounds[, 1], upper = bounds[, 2],
               size = point_size(n), thin = range_width(n),
               ranges = grDevices::adjustcolor(kSampleColour, alpha.f = 0.5),
               ranged = if (!is.null(interval)) ranges_title(interval))
  if (is.numeric(covariate)) numeric_covariate_panel(view, covariate, title, main, ...)
  else level_covariate_panel(view, covariate, title, main, ...)
}

numeric_covariate_panel <- function(v, covariate, title, main, ...) {
  graphics::par(mar = c(6.1, 4.1, 3.1, 1.1))
  known <- is.finite(covariate)
  unit <- any(known) && all(covariate[known] >= 0 & covariate[known] <= 1)
  xlim <- if (unit || !any(known)) c(0, 1) else range(covariate[known])
  draw(graphics::plot, list(x = covariate[known], y = v$purity[known], type = "n",
                            xlim = xlim, ylim = c(0, 1), xlab = title, ylab = "tumor purity",
                            main = main, las = 1), ...)
  if (unit) graphics::abline(0, 1, lty = 2, col = "grey40")
  shown <- known & is.finite(v$lower) & is.finite(v$upper)
  graphics::segments(covariate[shown], v$lower[shown], covariate[shown], v$upper[shown],
                     col = v$ranges, lwd = v$thin)
  graphics::points(covariate[known], v$purity[known], pch = 19, cex = v$size,
                   col = kSampleColour)
  pair <- known & is.finite(v$purity)
  r <- if (sum(pair) >= 3L) {
    sprintf("r = %.2f (Spearman %.2f)", stats::cor(covariate[pair], v$purity[pair]),
            stats::cor(covariate[pair], v$purity[pair], method = "spearman"))
  }
  margin_note(paste(c(r, v$ranged), collapse = "; "))
  margin_note(paste(c(sprintf("%d tumor samples", sum(known)),
                      if (any(!known)) sprintf("%d without a value left out", sum(!known))),
                    collapse = "; "), side = 1, line = 4.1)
}

level_covariate_panel <- function(v, covariate, title, main, ...) {
  level <- droplevels(addNA(as.factor(covariate), ifany = TRUE))
  keys <- levels(level)
  keys[is.na(keys)] <- "NA"
  k <- length(keys)
  # Each level's samples spread over 0.7 of its slot, by purity.
  at <- double(length(v$purity))
  for (j in seq_len(k)) {
    members <- which(as.integer(level) == j)
    members <- members[order(v$purity[members])]
    at[members] <- j + if (length(members) > 1L)
      seq(-0.35, 0.35, length.out = length(members)) else 0
  }
  cex <- label_cex(k, region_width(4.1, 1.1))
  graphics::par(mar = panel_margins(keys, cex) + c(1.6, 0, 0, 0))
  draw(graphics::plot, list(x = NA, xlim = c(0.5, k + 0.5), ylim = c(0, 1), xaxt = "n",
                            xlab = "", ylab = "tumor purity", main = main, las = 1), ...)
  graphics::axis(1, at = seq_len(k), labels = FALSE)
  if (is.finite(cex)) {
    graphics::mtext(keys, side = 1, at = seq_len(k), line = 1, las = 2,
                    cex = cex * graphics::par("cex"), adj = 1)
  }
  shown <- is.finite(v$lower) & is.finite(v$upper)
  graphics::segments(at[shown], v$lower[shown], at[shown], v$upper[shown], col = v$ranges,
                     lwd = v$thin)
  graphics::points(at, v$purity, pch = 19, cex = v$size, col = kSampleColour)
  medians <- tapply(v$purity, level, stats::median, na.rm = TRUE)
  graphics::segments(seq_len(k) - 0.4, medians, seq_len(k) + 0.4, medians, lwd = 2,
                     col = "firebrick")
  margin_note(paste(c("bars: medians", v$ranged), collapse = "; "))
  margin_note(paste(c(paste0(length(v$purity), " tumor samples in ", k,
                             if (k == 1L) " level" else " levels", " of ", title),
                      if (!is.finite(cex)) "too many levels to name at this size"),
                    collapse = "; "), side = 1, line = graphics::par("mar")[1] - 1.6)
}

# What the ranges of the purities are: "ranges: 95% information intervals".
ranges_title <- function(interval) {
  sprintf("ranges: %s%% %s intervals", format(100 * interval$level), interval$kind)
}

# The size of the points and the width of the ranges for n samples: smaller
# and thinner for more, so that 200 or 1000 of them stay apart.
point_size <- function(n) if (n <= 50L) 0.9 else if (n <= 200L) 0.6 else 0.35
range_width <- function(n) if (n > 100L) 0.5 else 1

# How the fit went. The empirical-Bayes fit: each tumor sample's fitted
# departures (ordered by purity), with their fitted standard deviations in
# the legend and, above, the effective-genes factor and how both steps ended.
# The other methods: their starts, with how the chosen fit stopped.
diagnostics_panel <- function(x, order, main, ...) {
  fit <- x$fit
  if (x$settings$method != "eb") {
    stopped <- if (kMethods[[x$settings$method]]$exact) {
      sprintf("it %s after %d iterations", gsub("_", " ", fit$stopped), fit$iterations)
    } else if (x$settings$method == "joint") {
      sprintf("%d of %d at the step cap", sum(fit$starts$capped), nrow(fit$starts))
    }
    return(starts_panel(x, order, main, ..., note = stopped))
  }
  eb <- fit$eb
  departures <- as.matrix(eb$departures)[order, , drop = FALSE]
  kinds <- colnames(departures)[colSums(is.finite(departures)) > 0L]
  departures <- departures[, kinds, drop = FALSE]
  n <- nrow(departures)
  labels <- rownames(departures)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  colours <- grDevices::hcl.colors(3L, "Dark 3")[seq_along(kinds)]
  legend <- sprintf("%s (%s)", gsub("_", " ", kinds),
                    format(eb$departures_sd[kinds], digits = 2))
  cex <- label_cex(n, region_width(4.1, 1.1))
  graphics::par(mar = panel_margins(labels, cex))
  # The legend stands in a band above the departures, inside the panel.
  span <- range(c(0, departures), finite = TRUE)
  span <- span + c(-0.05, 0.6) * max(diff(span), 0.01)
  draw(graphics::plot, list(x = NA, xlim = c(0.5, n + 0.5), ylim = span, xaxt = "n",
                            xlab = "", ylab = "fitted departure (log2)", main = main,
                            las = 1), ...)
  graphics::abline(h = 0, col = "grey60")
  offset <- (seq_along(kinds) - (length(kinds) + 1) / 2) * min(0.25, 0.6 / length(kinds))
  size <- point_size(n)
  for (j in seq_along(kinds)) {
    graphics::points(seq_len(n) + if (n <= 100L) offset[j] else 0, departures[, j],
                     pch = 19, cex = size, col = colours[j])
  }
  slot_labels(seq_len(n), labels, cex)
  margin_note(paste0("effective-genes factor ", format(eb$variance_factor, digits = 3), "; ",
                     fit_steps(fit)))
  graphics::legend("topleft", legend = legend, col = colours, pch = 19, bty = "n",
                   cex = kLegendCex, title = "departure (fitted sd)", title.adj = 0)
}

# How the empirical-Bayes fit's two steps ended, in a few words.
fit_steps <- function(fit) {
  eb <- fit$eb
  exact <- if (isTRUE(fit$converged)) "converged" else gsub("_", " ", fit$stopped)
  second <- if (!identical(eb$fallback, "none")) paste("kept the exact fit:", eb$fallback)
            else if (isTRUE(eb$converged)) "converged" else "did not converge"
  if (exact == "converged" && second == "converged") "both steps converged"
  else paste0("exact fit: ", exact, ", empirical-Bayes step: ", second)
}
