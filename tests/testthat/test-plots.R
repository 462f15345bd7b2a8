# The figures: measured as rendered at 12, 30, 200 and 1,000 samples (text
# sizes, overlaps, the device's edges, the axes' ranges), what each panel
# draws, every panel for every method, and the ggplot2 versions.

# What a drawing put on the device: the display list's calls, by the name of
# their graphics routine, with their arguments.
drawn <- function(code) {
  grDevices::dev.control("enable")
  force(code)
  calls <- grDevices::recordPlot()[[1]]
  lapply(calls, function(e) list(name = e[[2]][[1]]$name, args = e[[2]][-1]))
}
of <- function(calls, name) Filter(function(e) identical(e$name, name), calls)

# A fit on n tumor samples with long names, the first at the lower bound, by
# the exact fit (one per size, made once).
many_samples <- local({
  fits <- list()
  function(n) {
    key <- as.character(n)
    if (is.null(fits[[key]])) {
      d <- model_data(30, 4, c(0.0005, seq(0.2, 0.9, length.out = n - 1)), 8)
      colnames(d$expr)[d$groups == 1L] <- sprintf("TCGA-%02d-%04d-01A", seq_len(n) %% 100,
                                                 seq_len(n))
      fits[[key]] <<- suppressWarnings(korvel(d$expr, d$groups, method = "ml", threads = 2))
    }
    fits[[key]]
  }
})

test_that("every figure stays legible at 12, 30, 200 and 1,000 samples", {
  skip_if_not_installed("gridGraphics")
  skip_if_not_installed("ggplot2")
  eb <- suppressWarnings(korvel(model_data(60, 4, seq(0.2, 0.9, length.out = 12), 3)$expr,
                                rep(0:1, c(4, 12)), threads = 2))
  for (n in c(12, 30, 200, 1000)) {
    fit <- many_samples(n)
    site <- rep(c("site A", "site B", "site C"), length.out = n)
    estimate <- pmin(1, fit$purity + 0.05)
    figures <- list(
      "purity and expression" = quote(plot(fit)),
      "purity by site" = quote(plot(fit, which = "purity", by = site)),
      "covariate and diagnostics" = quote(plot(fit, which = c("covariate", "diagnostics"),
                                               covariate = estimate)),
      "covariate levels" = quote(plot(fit, which = "covariate", covariate = site)),
      "autoplot purity" = quote(ggplot2::autoplot(fit, by = site)),
      "autoplot expression" = quote(ggplot2::autoplot(fit, which = "expression")),
      "autoplot covariate" = quote(ggplot2::autoplot(fit, which = "covariate",
                                                     covariate = estimate)),
      "autoplot diagnostics" = quote(ggplot2::autoplot(fit, which = "diagnostics"))
    )
    for (what in names(figures)) {
      texts <- render(eval(figures[[what]]), 7, 4.5)
      expect_identical(figure_problems(texts, 7, 4.5), character(),
                       label = paste(what, "at", n, "samples"))
    }
    # Sample names stand under the purities while they are 6 pt or more;
    # beyond that none stands, and a note says how the samples are ordered.
    for (what in c("purity and expression", "autoplot purity")) {
      texts <- render(eval(figures[[what]]), 7, 4.5)
      named <- sum(names(fit$purity) %in% texts$label)
      ordered <- any(grepl(paste(n, "tumor samples ordered by purity"), texts$label))
      expect_true(named == n && !ordered || named == 0L && ordered,
                  label = paste(what, "at", n, "samples:", named, "names"))
      if (n == 12) expect_identical(named, 12L, label = what)
      if (n >= 200) expect_true(ordered, label = paste(what, "at", n))
    }
  }
  # The empirical-Bayes fit's diagnostics: its departures, the effective-genes
  # factor and how its steps ended.
  for (figure in list(quote(plot(eb, which = "diagnostics")),
                      quote(ggplot2::autoplot(eb, which = "diagnostics")))) {
    texts <- render(eval(figure), 7, 4.5)
    expect_identical(figure_problems(texts, 7, 4.5), character())
    factor <- format(eb$fit$eb$variance_factor, digits = 3)
    expect_true(any(grepl(paste("effective-genes factor", factor), texts$label, fixed = TRUE)))
    expect_true(any(grepl("tumor offset", texts$label)))
  }
})

test_that("a few extreme deconvolved values do not stretch the expression axis", {
  skip_if_not_installed("gridGraphics")
  fit <- many_samples(30)
  fit$tumor[1:3, 1] <- c(-15, -12, 30)
  # The axes reach at most 4 log2 units (the library's far reach) beyond the
  # observed values, whatever lies further out.
  observed <- range(fit$observed[, fit$groups == 1L]) + c(-4, 4)
  within <- function(texts) {
    v <- suppressWarnings(as.numeric(texts$label))
    v <- v[is.finite(v)]
    length(v) > 0L && all(v >= observed[1] & v <= observed[2])
  }
  base <- render(plot(fit, which = "expression"), 7, 4.5)
  expect_true(within(base))
  beyond <- "^triangles: [0-9]+ deconvolved values beyond the axis, drawn at its edge$"
  expect_true(any(grepl(beyond, base$label)))
  skip_if_not_installed("ggplot2")
  # Five samples, coloured by sample: no colour key of counts among the numbers.
  gg <- render(ggplot2::autoplot(fit, which = "expression", samples = 1:5), 7, 4.5)
  expect_true(within(gg))
  expect_true(any(grepl(beyond, gg$label)))
})

test_that("the purities are points with ranges, ordered by purity, grouped by an annotation", {
  fit <- many_samples(30)
  expect_identical(unname(fit$at_bound[1]), "lower")
  grDevices::pdf(NULL, width = 7, height = 4.5)
  on.exit(grDevices::dev.off(), add = TRUE)
  site <- rep(c("b", "a", "c"), length.out = 30)
  calls <- drawn(plot(fit, which = "purity", by = site))
  points <- Filter(function(e) length(e$args[[1]]$y) == 30L, of(calls, "C_plotXY"))
  expect_length(points, 1L)
  xy <- points[[1]]$args[[1]]
  groups <- factor(site)
  order <- order(groups, fit$purity)
  expect_identical(xy$y, unname(fit$purity)[order])
  # Each group's slots in a run of its own, a gap of one slot between runs.
  expect_identical(diff(xy$x)[diff(as.integer(groups[order])) != 0], c(2, 2))
  # A triangle marks the purity at its bound; the ranges are the intervals.
  expect_identical(unname(points[[1]]$args[[3]]),
                   ifelse(unname(fit$at_bound)[order] != "none", 17, 19))
  ranges <- of(calls, "C_segments")[[1]]$args
  bounds <- confint(fit)[order, ]
  shown <- is.finite(bounds[, 1])
  expect_identical(unname(ranges[[2]]), unname(bounds[shown, 1]))
  expect_identical(unname(ranges[[4]]), unname(bounds[shown, 2]))
  # The legend names the groups in the right margin.
  texts <- unlist(lapply(of(calls, "C_text"), function(e) e$args[[2]]))
  expect_true(all(c("site", "a", "b", "c") %in% texts) || all(c("a", "b", "c") %in% texts))
})

test_that("the covariate panel plots the purities against a number or by level", {
  fit <- many_samples(30)
  grDevices::pdf(NULL, width = 7, height = 4.5)
  on.exit(grDevices::dev.off(), add = TRUE)
  estimate <- seq(0.1, 0.9, length.out = 30)
  calls <- drawn(plot(fit, which = "covariate", covariate = estimate))
  xy <- Filter(function(e) length(e$args[[1]]$y) == 30L, of(calls, "C_plotXY"))[[1]]$args[[1]]
  expect_identical(xy$x, estimate)
  expect_identical(xy$y, unname(fit$purity))
  notes <- unlist(lapply(of(calls, "C_mtext"), function(e) e$args[[1]]))
  r <- sprintf("r = %.2f (Spearman %.2f)", cor(estimate, fit$purity),
               cor(estimate, fit$purity, method = "spearman"))
  expect_true(any(startsWith(notes, r)))
  # A factor: the medians of its levels as bars.
  batch <- rep(c("x", "y"), each = 15)
  calls <- drawn(plot(fit, which = "covariate", covariate = batch))
  bars <- of(calls, "C_segments")
  medians <- bars[[length(bars)]]$args
  expect_identical(as.vector(medians[[2]]), as.vector(tapply(fit$purity, batch, median)))
})

test_that("every panel draws for every method; bad requests are refused", {
  f <- read_fixture("unmatched-joint")
  joint <- korvel_fixture(f)
  reference <- korvel_fixture(read_fixture("unmatched-reference"))
  d <- small_draw()
  ml <- korvel(d$expr, d$groups, method = "ml", threads = 1)
  eb <- suppressWarnings(korvel(d$expr, d$groups, method = "eb", threads = 1))
  grDevices::pdf(NULL, width = 7, height = 4.5)
  on.exit(grDevices::dev.off(), add = TRUE)
  par_before <- graphics::par("mfrow", "mar")
  for (fit in list(joint, reference, ml, eb)) {
    expect_identical(plot(fit, which = c("purity", "expression", "starts")), fit)
    expect_identical(plot(fit, which = c("covariate", "diagnostics"),
                          covariate = seq_along(fit$purity)), fit)
    expect_identical(graphics::par("mfrow", "mar"), par_before)
  }
  site <- rep(c("A", "B"), 4)
  expect_silent(plot(joint, which = "purity", by = site, main = "Purity by site",
                     cex.axis = 0.8))
  expect_silent(plot(joint, which = c("purity", "starts"), by = site[f$groups == 1L]))
  expect_silent(plot(joint, which = "expression", samples = "T2", xlim = c(0, 15)))
  expect_silent(plot(joint, which = "exp", samples = 2:3, main = "two samples"))
  # The exact fits' starts: each start's log-likelihood below the best, and
  # the gap beyond which another optimum counts.
  calls <- drawn(plot(ml, which = "starts"))
  gaps <- of(calls, "C_plotXY")[[1]]$args[[1]]$y
  expect_equal(gaps, max(ml$fit$starts$loglik) - ml$fit$starts$loglik)
  # Many points: a binned density with its colour key.
  many <- suppressWarnings(korvel(model_data(2000, 4, seq(0.2, 0.9, length.out = 12), 9)$expr,
                                  rep(0:1, c(4, 12)), method = "ml", threads = 2))
  calls <- drawn(plot(many, which = "expression"))
  expect_length(c(of(calls, "C_image"), of(calls, "C_raster")), 1L)
  expect_true("points per cell" %in% unlist(lapply(of(calls, "C_text"), function(e) e$args[[2]])))
  errors <- list(
    list(list(which = "density"), "no panel \"density\""),
    list(list(which = "expression", samples = "N1"), "no tumor sample named 'N1'"),
    list(list(which = "expression", samples = 9), "samples must name or number"),
    list(list(by = c("A", "B")), "one value per sample \\(8\\) or per tumor sample \\(4\\)"),
    list(list(by = "site"),
         "not a column of the input's sample annotation \\(the input had none\\)"),
    list(list(which = "covariate"), "which = \"covariate\" needs covariate ="),
    list(list(which = "covariate", covariate = 1:3), "covariate must name a column")
  )
  for (e in errors) expect_error(do.call(plot, c(list(joint), e[[1]])), e[[2]])
})

test_that("autoplot gives every panel as a ggplot", {
  skip_if_not_installed("ggplot2")
  d <- small_draw()
  eb <- suppressWarnings(korvel(d$expr, d$groups, threads = 1))
  joint <- korvel_fixture(read_fixture("unmatched-joint"))
  bound <- many_samples(30)
  for (case in list(list(eb, "purity"), list(eb, "expression"), list(eb, "starts"),
                    list(eb, "diagnostics"), list(eb, "covariate"), list(joint, "starts"),
                    list(joint, "diagnostics"), list(bound, "purity"),
                    list(bound, "covariate"))) {
    fit <- case[[1]]
    p <- ggplot2::autoplot(fit, which = case[[2]],
                           by = if (case[[2]] == "purity")
                             rep(c("x", "y"), length.out = length(fit$purity)),
                           covariate = if (case[[2]] == "covariate")
                             rep(c("x", "y"), length.out = length(fit$purity)))
    expect_s3_class(p, "ggplot")
    expect_silent(ggplot2::ggplot_build(p))
  }
  layers <- vapply(ggplot2::autoplot(bound)$layers, function(l) class(l$geom)[1], "")
  expect_true(all(c("GeomLinerange", "GeomPoint") %in% layers))
  expect_error(ggplot2::autoplot(korvel_fixture(read_fixture("unmatched-reference")),
                                 which = "starts"), "the reference fit has no starts")
  expect_error(ggplot2::autoplot(eb, which = "covariate"), "needs covariate =")
})
