# Measuring rendered figures: every text a figure puts on a PNG device, with
# its size and its box, read from grid's grob tree (a base graphics figure
# through gridGraphics' echo of it, a ggplot as drawn), and the checks that a
# figure for a paper passes.

# Every text of the figure on the current device, as grid holds it: a base
# graphics figure through gridGraphics' echo, a ggplot as drawn. One row per
# label: its text, its size in points and its box on the device (inches,
# from the bottom left), from its anchor, its justification, its rotation
# and the size of its string in its font.
figure_texts <- function() {
  listing <- grid::grid.ls(viewports = TRUE, fullNames = FALSE, print = FALSE)
  pick <- function(v, i) v[(i - 1L) %% length(v) + 1L]
  rows <- list()
  for (k in which(listing$type == "grobListing")) {
    path <- listing$gPath[k]
    names <- c(if (nzchar(path)) strsplit(path, "::", fixed = TRUE)[[1]], listing$name[k])
    grob <- grid::grid.get(grid::gPath(names), strict = TRUE)
    if (!inherits(grob, "text") || !length(grob$label)) next
    vp <- sub("^ROOT(::)?", "", listing$vpPath[k])
    depth <- 0L
    if (nzchar(vp)) {
      parts <- strsplit(vp, "::", fixed = TRUE)[[1]]
      grid::downViewport(grid::vpPath(parts))
      depth <- length(parts)
    }
    if (!is.null(grob$vp)) {
      grid::pushViewport(grob$vp)
      depth <- depth + grid::depth(grob$vp)
    }
    # The font: the graphical parameters of the gTrees above the grob, then
    # its own.
    parents <- lapply(seq_len(length(names) - 1L), function(j)
      grid::grid.get(grid::gPath(names[seq_len(j)]), strict = TRUE)$gp)
    parents <- Filter(function(gp) inherits(gp, "gpar"), c(parents, list(grob$gp)))
    for (gp in parents) grid::pushViewport(grid::viewport(gp = gp))
    size <- grid::convertHeight(grid::unit(1, "char"), "points", valueOnly = TRUE)
    lineheight <- grid::get.gpar("lineheight")$lineheight
    labels <- as.character(grob$label)
    widths <- vapply(labels, function(l) grid::convertWidth(grid::stringWidth(l), "inches",
                                                            valueOnly = TRUE), 0)
    if (length(parents)) grid::upViewport(length(parents))
    just <- grid::valid.just(grob$just)
    hjust <- if (is.null(grob$hjust)) just[1] else grob$hjust
    vjust <- if (is.null(grob$vjust)) just[2] else grob$vjust
    for (i in seq_along(labels)) {
      if (is.na(labels[i]) || !nzchar(trimws(labels[i]))) next
      at <- grid::deviceLoc(pick(grob$x, i), pick(grob$y, i), valueOnly = TRUE)
      lines <- length(strsplit(labels[i], "\n", fixed = TRUE)[[1]])
      w <- widths[i]
      h <- size / 72 * (1 + (lines - 1) * lineheight)
      hj <- pick(hjust, i)
      vj <- pick(vjust, i)
      if (is.na(hj)) hj <- 0.5
      if (is.na(vj)) vj <- 0.5
      theta <- pick(grob$rot, i) * pi / 180
      cx <- c(-hj, 1 - hj, 1 - hj, -hj) * w
      cy <- c(-vj, -vj, 1 - vj, 1 - vj) * h
      px <- at$x + cx * cos(theta) - cy * sin(theta)
      py <- at$y + cx * sin(theta) + cy * cos(theta)
      rows[[length(rows) + 1L]] <- data.frame(
        label = labels[i], size = size, left = min(px), bottom = min(py), right = max(px),
        top = max(py), stringsAsFactors = FALSE)
    }
    grid::upViewport(depth)
  }
  do.call(rbind, rows)
}

# Draws a figure (code: base graphics, or an expression giving a ggplot) on a
# PNG device of width x height inches and gives its texts.
render <- function(code, width = 7, height = 4.5) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = width, height = height, units = "in", res = 72)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  grDevices::dev.control("enable")
  p <- code
  if (inherits(p, "ggplot")) {
    print(p)
  } else {
    gridGraphics::grid.echo()
  }
  grid::grid.force()
  figure_texts()
}

# The problems of a figure's texts on a device of width x height inches:
# texts below kMinPoints, texts beyond the device, and pairs of texts whose
# boxes overlap (by more than 0.01 inch each way), one line each.
kMinPoints <- 6
figure_problems <- function(texts, width, height) {
  tol <- 0.01
  line <- function(r) sprintf("\"%s\" (%.1f pt)", r$label, r$size)
  small <- texts[texts$size < kMinPoints - tol, , drop = FALSE]
  outside <- texts[texts$left < -tol | texts$bottom < -tol | texts$right > width + tol |
                     texts$top > height + tol, , drop = FALSE]
  problems <- c(sprintf("smaller than %g pt: %s", kMinPoints, line(small))[nrow(small) > 0],
                sprintf("beyond the device: %s", line(outside))[nrow(outside) > 0])
  n <- nrow(texts)
  for (i in seq_len(n - 1L)) {
    a <- texts[i, ]
    b <- texts[(i + 1L):n, , drop = FALSE]
    hit <- pmin(a$right, b$right) - pmax(a$left, b$left) > tol &
      pmin(a$top, b$top) - pmax(a$bottom, b$bottom) > tol
    if (any(hit)) problems <- c(problems, paste("overlap:", line(a), "and", line(b[hit, ])))
  }
  problems
}
