# What a user does next with a result: print and summary, the accessors, the
# data frames, the round trip through a SummarizedExperiment, and the plots.

test_that("print and summary show the settings, the log-likelihood and the purities", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  shown <- capture.output(print(fit))
  expect_identical(shown[1:3], c(
    "korvel fit: 12 genes; 4 normal and 4 tumor samples",
    "  unmatched design, joint fit (2 starts, fixed integration)",
    sprintf("  normalised log-likelihood %s (start 2 of 2; %d evaluations)",
            format(fit$fit$loglik, digits = 5), fit$fit$evaluations)
  ))
  expect_true(any(grepl("T1", shown)))
  s <- summary(fit)
  expect_s3_class(s, "summary.korvel")
  expect_identical(rownames(s$estimates),
                   c("normal_mean", "normal_var", "tumor_mean", "tumor_var"))
  expect_equal(unname(s$purity[["Max."]]), max(fit$purity))
  printed <- capture.output(print(s))
  expect_true(any(grepl("^normalised log-likelihood ", printed)))
  expect_true(paste("problem:", fit$fit$problems[[1]]) %in% printed)
  expect_true("Per-gene estimates (log2 scale):" %in% printed)

  # A fit with intervals shows them beside the purities.
  d <- small_draw()
  ml <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 2, threads = 1))
  shown <- capture.output(print(ml))
  expect_identical(shown[2:3], c(
    "  unmatched design, maximum-likelihood fit (3 starts); 2 bootstrap replicates",
    sprintf("  log-likelihood %s (start %d of 3; %d iterations, converged)",
            format(ml$fit$loglik, digits = 5), ml$fit$chosen, ml$fit$iterations)
  ))
  # Two replicates are few for the 95% bootstrap interval: one problem line.
  expect_identical(shown[4], paste("  problem:", ml$fit$problems[["replicates"]]))
  expect_identical(shown[5:6], c("Purity with 95% information interval (Wald, logit scale):",
                                 "   purity 2.5 % 97.5 %"))
  expect_match(shown[7], "^T1 +0\\.[0-9]+ +0\\.[0-9]+ +0\\.[0-9]+$")
  expect_match(shown[length(shown)], "tumor \\(30 x 4\\), tumor_sd, .*, bootstrap \\(2 x 4\\)$")
  s <- summary(ml)
  expect_identical(s$samples[, -1], confint(ml))
  printed <- capture.output(print(s))
  expect_true("Purity with 95% information interval (Wald, logit scale):" %in% printed)
  expect_true(any(grepl("^Normal variances moderated towards a prior of ", printed)))
})

test_that("purity, coef, logLik and as.data.frame give the results", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  expect_identical(purity(fit), fit$purity)
  expect_identical(coef(fit), fit$purity)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), fit$fit$loglik)
  samples <- as.data.frame(fit)
  expect_identical(samples, data.frame(
    sample = names(fit$purity), purity = unname(fit$purity), lower = NA_real_,
    upper = NA_real_, at_bound = unname(fit$at_bound), spread = unname(fit$fit$spread),
    stringsAsFactors = FALSE
  ))
  # lower and upper: the fit's default interval, where it has one.
  boot <- korvel_fixture(read_fixture("unmatched-reference"), bootstrap = 3)
  samples <- as.data.frame(boot)
  expect_identical(cbind(samples$lower, samples$upper), unname(suppressWarnings(confint(boot))))
  genes <- as.data.frame(fit, what = "genes")
  expect_identical(names(genes), c("gene", "normal_mean", "normal_var", "tumor_mean",
                                   "tumor_var"))
  expect_identical(genes$gene, rownames(f$expr))
  expect_identical(genes$tumor_var, unname(fit$tumor_var))
  expect_error(as.data.frame(fit, what = "cells"), "should be one of")
})

test_that("a SummarizedExperiment goes in and comes back with the results", {
  skip_if_not_installed("SummarizedExperiment")
  SE <- asNamespace("SummarizedExperiment")
  f <- read_fixture("unmatched-joint")
  tumor <- f$groups == 1L
  se <- SE$SummarizedExperiment(
    assays = list(exprs = f$expr),
    colData = S4Vectors::DataFrame(tissue = ifelse(tumor, "Primary", "Normal"),
                                   site = rep(c("A", "B"), 4), row.names = colnames(f$expr)),
    rowData = S4Vectors::DataFrame(symbol = paste0("SYM", seq_len(nrow(f$expr))))
  )
  fit <- korvel_fixture(f, expr = se, groups = "tissue", normal = "Normal", assay = "exprs")
  out <- as(fit, "SummarizedExperiment")
  expect_identical(as_summarized_experiment(fit), out)
  expect_identical(dimnames(out), dimnames(se))
  expect_identical(SE$assayNames(out), c("observed", "tumor"))
  expect_identical(SE$assay(out, "observed"), f$expr)
  deconvolved <- SE$assay(out, "tumor")
  expect_true(all(is.na(deconvolved[, !tumor])))
  expect_identical(deconvolved[, tumor], fit$tumor)
  cd <- SE$colData(out)
  expect_identical(colnames(cd), c("tissue", "site", "group", "purity", "lower", "upper",
                                   "at_bound", "spread"))
  expect_identical(cd$group, ifelse(tumor, "tumor", "normal"))
  expect_identical(cd$purity[tumor], unname(fit$purity))
  expect_true(all(is.na(cd$purity[!tumor])))
  expect_identical(cd$at_bound[tumor], unname(fit$at_bound))
  rd <- SE$rowData(out)
  expect_identical(colnames(rd), c("symbol", "normal_mean", "normal_var", "tumor_mean",
                                   "tumor_var"))
  expect_identical(rd$tumor_mean, unname(fit$tumor_mean))
  meta <- S4Vectors::metadata(out)$korvel
  expect_identical(meta$settings, fit$settings)
  expect_identical(meta$fit, fit$fit)

  # The result fits again as it stands, to the same bits; its korvel columns
  # give way to the new ones.
  again <- korvel_fixture(f, expr = out, groups = "group", assay = "observed")
  expect_same_bits(again$purity, as.vector(fit$purity), "round trip")
  expect_message(back <- as_summarized_experiment(again), paste0(
    "the input's columns colData\\$group, colData\\$purity, colData\\$lower, ",
    "colData\\$upper, colData\\$at_bound, colData\\$spread, rowData\\$normal_mean, .* ",
    "are replaced"))
  expect_identical(colnames(SE$colData(back)), colnames(cd))

  # A plain matrix gives an experiment with korvel's columns alone.
  plain <- as_summarized_experiment(korvel_fixture(f))
  expect_identical(colnames(SE$colData(plain)), c("group", "purity", "lower", "upper",
                                                  "at_bound", "spread"))
  expect_error(as_summarized_experiment(list()), "needs a korvel result")

  # The maximum-likelihood fit adds its posterior standard deviations and
  # fills lower and upper; the replicates go into the metadata.
  d <- small_draw()
  ml <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 2, threads = 1))
  out <- as_summarized_experiment(ml)
  expect_identical(SE$assayNames(out), c("observed", "tumor", "tumor_sd"))
  expect_identical(SE$assay(out, "tumor_sd")[, d$groups == 1L], ml$tumor_sd)
  expect_true(all(is.na(SE$assay(out, "tumor_sd")[, d$groups == 0L])))
  cd <- SE$colData(out)
  expect_identical(cbind(cd$lower, cd$upper)[d$groups == 1L, ], unname(confint(ml)))
  expect_true(all(is.na(cd$lower[d$groups == 0L])))
  expect_identical(S4Vectors::metadata(out)$korvel$bootstrap, ml$bootstrap)
})

test_that("an ExpressionSet's phenoData and featureData come back as colData and rowData", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  f <- read_fixture("unmatched-reference")
  pheno <- data.frame(kind = ifelse(f$groups == 1L, "tumour", "Normal"),
                      row.names = colnames(f$expr))
  eset <- Biobase::ExpressionSet(f$expr, phenoData = Biobase::AnnotatedDataFrame(pheno))
  out <- as_summarized_experiment(korvel_fixture(f, expr = eset, groups = "kind"))
  cd <- SummarizedExperiment::colData(out)
  expect_identical(cd$kind, pheno$kind)
  expect_identical(cd$group, ifelse(f$groups == 1L, "tumor", "normal"))
})

test_that("every panel draws, at the sizes of the vignette, and bad requests are refused", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  reference <- korvel_fixture(read_fixture("unmatched-reference"))
  grDevices::pdf(NULL, width = 7, height = 4.5)
  on.exit(grDevices::dev.off(), add = TRUE)
  par_before <- graphics::par("mfrow", "mar")
  expect_identical(plot(fit), fit)
  expect_identical(graphics::par("mfrow", "mar"), par_before)
  site <- rep(c("A", "B"), 4)
  expect_silent(plot(fit, which = "purity", by = site, main = "Purity by site", cex.axis = 0.8))
  expect_silent(plot(fit, which = c("purity", "starts"), by = site[f$groups == 1L]))
  expect_silent(plot(fit, which = "expression", samples = "T2", xlim = c(0, 15)))
  expect_silent(plot(fit, which = "exp", samples = 2:3, main = "two samples"))
  expect_silent(plot(reference, which = "purity"))
  d <- small_draw()
  ml <- korvel(d$expr, d$groups, method = "ml", threads = 1)
  expect_silent(plot(ml, by = c("a", "b", "a", "b")))
  expect_error(plot(ml, which = "starts"),
               "maximum-likelihood fit reports no purities per start.*fit\\$starts")
  errors <- list(
    list(list(which = "density"), "no panel \"density\""),
    list(list(which = "expression", samples = "N1"), "no tumor sample named 'N1'"),
    list(list(which = "expression", samples = 9), "samples must name or number"),
    list(list(by = c("A", "B")), "one value per sample \\(8\\) or per tumor sample \\(4\\)"),
    list(list(by = "site"),
         "not a column of the input's sample annotation \\(the input had none\\)")
  )
  for (e in errors) expect_error(do.call(plot, c(list(fit), e[[1]])), e[[2]])
  expect_error(plot(reference, which = "starts"), "the reference fit has no starts to show")
})
