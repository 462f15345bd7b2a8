# What a user does next with a result: print and summary, the accessors, the
# log-likelihood, the data frames and the round trip through a
# SummarizedExperiment.

test_that("print and summary show the settings, the log-likelihood and the purities", {
  f <- read_fixture("unmatched-joint")
  fit <- korvel_fixture(f)
  shown <- capture.output(print(fit))
  expect_identical(shown[1:3], c(
    "korvel fit: 12 genes; 4 normal and 4 tumor samples",
    "  unmatched design, joint fit (2 starts, fixed integration)",
    sprintf(paste("  log-likelihood %s at these purities; normalised log-likelihood %s",
                  "(start 2 of 2; %d evaluations)"),
            format(fit$fit$loglik, digits = 5), format(fit$fit$normalised_loglik, digits = 5),
            fit$fit$evaluations)
  ))
  expect_true(any(grepl("T1", shown)))
  s <- summary(fit)
  expect_s3_class(s, "summary.korvel")
  expect_identical(rownames(s$estimates),
                   c("normal_mean", "normal_var", "tumor_mean", "tumor_var"))
  expect_equal(unname(s$purity[["Max."]]), max(fit$purity))
  printed <- capture.output(print(s))
  expect_true(any(grepl("^log-likelihood .*; normalised log-likelihood ", printed)))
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
  samples <- as.data.frame(fit)
  expect_identical(samples, data.frame(
    sample = names(fit$purity), purity = unname(fit$purity), lower = NA_real_,
    upper = NA_real_, at_bound = unname(fit$at_bound), spread = unname(fit$fit$spread),
    stringsAsFactors = FALSE
  ))
  # The spread between starts is the joint fit's alone.
  ml <- suppressWarnings(korvel(f$expr, f$groups, method = "ml", threads = 1))
  expect_identical(names(as.data.frame(ml)), c("sample", "purity", "lower", "upper", "at_bound"))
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

test_that("as.data.frame(annotation = TRUE) joins the input's annotation as it was", {
  skip_if_not_installed("SummarizedExperiment")
  f <- read_fixture("unmatched-joint")
  samples <- colnames(f$expr)
  col_data <- S4Vectors::DataFrame(
    `Tumor stage` = paste0("stage ", seq_along(samples)), purity = seq_along(samples) / 10,
    tissue = ifelse(f$groups == 1L, "tumor", "normal"), row.names = samples,
    check.names = FALSE)
  row_data <- S4Vectors::DataFrame(symbol = paste0("S", seq_len(nrow(f$expr))))
  se <- SummarizedExperiment::SummarizedExperiment(list(exprs = f$expr), colData = col_data,
                                                   rowData = row_data)
  fit <- suppressWarnings(korvel(se, "tissue", method = "ml", threads = 1))
  expect_message(joined <- as.data.frame(fit, annotation = TRUE),
                 "colData has columns named purity; korvel's are korvel_purity")
  tumor <- f$groups == 1L
  expect_identical(names(joined), c("sample", "korvel_purity", "lower", "upper", "at_bound",
                                    "Tumor stage", "purity", "tissue"))
  expect_identical(joined$korvel_purity, unname(fit$purity))
  expect_identical(joined$`Tumor stage`, col_data$`Tumor stage`[tumor])
  expect_identical(joined$purity, col_data$purity[tumor])
  genes <- as.data.frame(fit, what = "genes", annotation = TRUE)
  expect_identical(genes$symbol, row_data$symbol)
  # A plain matrix has no annotation to join.
  plain <- suppressWarnings(korvel(f$expr, f$groups, method = "ml", threads = 1))
  expect_identical(as.data.frame(plain, annotation = TRUE), as.data.frame(plain))
  expect_error(as.data.frame(plain, annotation = NA), "annotation must be TRUE or FALSE")
})

test_that("a SummarizedExperiment goes in and comes back with the results", {
  skip_if_not_installed("SummarizedExperiment")
  SE <- asNamespace("SummarizedExperiment")
  f <- read_fixture("unmatched-joint")
  tumor <- f$groups == 1L
  # The user's own columns, one of them named like one of korvel's results.
  se <- SE$SummarizedExperiment(
    assays = list(exprs = f$expr),
    colData = S4Vectors::DataFrame(tissue = ifelse(tumor, "Primary", "Normal"),
                                   purity = seq(0.1, 0.8, 0.1), row.names = colnames(f$expr)),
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
  # The input's columns stay as they were; the results are one nested column.
  cd <- SE$colData(out)
  expect_identical(colnames(cd), c("tissue", "purity", "korvel"))
  expect_identical(cd[, c("tissue", "purity")], SE$colData(se))
  k <- cd$korvel
  expect_identical(colnames(k), c("group", "purity", "lower", "upper", "at_bound", "spread"))
  expect_identical(k$group, ifelse(tumor, "tumor", "normal"))
  # A normal sample is pure normal: purity 0, so that formulas and subsets
  # need no NA handling; what the fit did not estimate of it is NA.
  expect_identical(k$purity[tumor], unname(fit$purity))
  expect_identical(k$purity[!tumor], rep(0, 4))
  expect_true(all(is.na(k$at_bound[!tumor])))
  expect_identical(k$at_bound[tumor], unname(fit$at_bound))
  expect_identical(nrow(stats::model.matrix(~ group + purity, as.data.frame(k))), 8L)
  expect_identical(ncol(out[, out$korvel$purity > 0.5]), sum(fit$purity > 0.5))
  rd <- SE$rowData(out)
  expect_identical(colnames(rd), c("symbol", "korvel"))
  expect_identical(colnames(rd$korvel), c("normal_mean", "normal_var", "tumor_mean",
                                          "tumor_var"))
  expect_identical(rd$korvel$tumor_mean, unname(fit$tumor_mean))
  meta <- S4Vectors::metadata(out)$korvel
  expect_identical(meta$settings, fit$settings)
  expect_identical(meta$fit, fit$fit)

  # The result fits again as it stands, to the same bits; the earlier results
  # stay, and the new ones take the next free name, which a message gives.
  again <- korvel_fixture(f, expr = out, groups = "tissue", normal = "Normal",
                          assay = "observed")
  expect_same_bits(again$purity, as.vector(fit$purity), "round trip")
  expect_message(back <- as_summarized_experiment(again),
                 paste("already has a column named korvel; the results are in",
                       "colData\\$korvel.2 and rowData\\$korvel.2"))
  expect_identical(colnames(SE$colData(back)), c("tissue", "purity", "korvel", "korvel.2"))
  expect_identical(SE$colData(back)$korvel, k)

  # A plain matrix gives an experiment with korvel's column alone.
  plain <- as_summarized_experiment(korvel_fixture(f))
  expect_identical(colnames(SE$colData(plain)), "korvel")
  expect_error(as_summarized_experiment(list()), "needs a korvel result")

  # The exact fits add their posterior standard deviations and fill lower and
  # upper; the replicates go into the metadata.
  d <- small_draw()
  ml <- suppressWarnings(korvel(d$expr, d$groups, method = "ml", bootstrap = 2, threads = 1))
  out <- as_summarized_experiment(ml)
  expect_identical(SE$assayNames(out), c("observed", "tumor", "tumor_sd"))
  expect_identical(SE$assay(out, "tumor_sd")[, d$groups == 1L], ml$tumor_sd)
  expect_true(all(is.na(SE$assay(out, "tumor_sd")[, d$groups == 0L])))
  k <- SE$colData(out)$korvel
  expect_identical(cbind(k$lower, k$upper)[d$groups == 1L, ], unname(confint(ml)))
  expect_true(all(is.na(k$lower[d$groups == 0L])))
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
  expect_identical(cd$korvel$group, ifelse(f$groups == 1L, "tumor", "normal"))
})
