# The plots: every panel for every method, every sample labelled however
# many there are, bound marks that show, legends inside the device, and the
# ggplot2 versions.

# What a drawing put on the device: the display list's calls, by the name of
# their graphics routine, with their arguments.
drawn <- function(code) {
  grDevices::dev.control("enable")
  force(code)
  calls <- grDevices::recordPlot()[[1]]
  lapply(calls, function(e) list(name = e[[2]][[1]]$name, args = e[[2]][-1]))
}
of <- function(calls, name) Filter(function(e) identical(e$name, name), calls)

# A fit on n tumor samples with long names, the first at the lower bound.
many_samples <- function(n) {
  d <- model_data(40, 4, c(0.0005, seq(0.2, 0.9, length.out = n - 1)), 8)
  colnames(d$expr)[d$groups == 1L] <- sprintf("TCGA-%02d-%04d-01A", seq_len(n), seq_len(n))
  suppressWarnings(korvel(d$expr, d$groups, method = "ml", threads = 2))
}

test_that("every sample is labelled, without overlap, at 30 and 200 samples", {
  grDevices::pdf(NULL, width = 7, height = 4.5)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (n in c(30, 200)) {
    fit <- many_samples(n)
    for (which in c("purity", "starts")) {
      if (which == "starts") fit <- suppressWarnings(korvel(fit$observed, fit$groups,
                                                            method = "joint", starts = 2))
      calls <- drawn(plot(fit, which = c(which, "expression")))
      labels <- Filter(function(e) identical(e$args[[1]], names(fit$purity)), of(calls, "C_mtext"))
      expect_length(labels, 1L)
      # Standing side by side across the half of the device this panel has,
      # the labels' heights must fit.
      cex <- labels[[1]]$args[[8]]
      height <- graphics::strheight("M", units = "inches", cex = cex)
      expect_lt(n * height, 7 / 2, label = paste(n, which))
    }
  }
})

test_that("a purity at a bound is marked where it shows, and legends stay on the device", {
  fit <- many_samples(30)
  expect_identical(unname(fit$at_bound[1]), "lower")
  grDevices::pdf(NULL, width = 5, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  by <- sprintf("a rather long group name %d", rep_len(1:6, 30))
  calls <- drawn({
    korvelv1:::purity_panel(fit, seq_along(fit$purity), korvelv1:::sample_groups(fit, by),
                            "stage", "Tumor purity")
    usr_right <- graphics::grconvertX(1, "ndc", "user")
  })
  marks <- Filter(function(e) identical(e$args[[3]], 25), of(calls, "C_plotXY"))
  expect_length(marks, 1L)
  expect_gte(marks[[1]]$args[[1]]$y, 0.04)
  texts <- of(calls, "C_text")
  shown <- unlist(lapply(texts, function(e) e$args[[2]]))
  expect_true(all(c("stage", unique(by), "at a bound of the fit") %in% shown))
  # Every legend text ends inside the device.
  for (e in texts) {
    right <- e$args[[1]]$x + graphics::strwidth(e$args[[2]], cex = 0.8)
    expect_true(all(right <= usr_right), label = paste(e$args[[2]], collapse = ", "))
  }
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
         "not a column of the input's sample annotation \\(the input had none\\)")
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
                    list(joint, "starts"), list(bound, "purity"))) {
    p <- ggplot2::autoplot(case[[1]], which = case[[2]], by = if (case[[2]] == "purity")
      rep(c("x", "y"), length.out = length(case[[1]]$purity)))
    expect_s3_class(p, "ggplot")
    expect_silent(ggplot2::ggplot_build(p))
  }
  layers <- vapply(ggplot2::autoplot(bound)$layers, function(l) class(l$geom)[1], "")
  expect_true(all(c("GeomCol", "GeomErrorbar", "GeomPoint") %in% layers))
  expect_error(ggplot2::autoplot(korvel_fixture(read_fixture("unmatched-reference")),
                                 which = "starts"), "the reference fit has no starts")
})
