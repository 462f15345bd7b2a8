# korvel(): the R interface of korvelv1.
#
# korvel() checks and converts its arguments (check.R, input.R, groups.R,
# genes.R for counts and the genes that set the purities, and ml.R for the
# exact fits' control list), lays the samples out as the library reads them
# (each tumor sample after its patient's normal sample in the matched design)
# and the genes that enter the fit, runs the library through its .Call
# routines with the generator state given directly (native.R), fits the
# genes that did not set the purities with the purities held (genes.R), reads
# how the fit went (report.R, ml.R), optionally bootstraps the purities, and
# returns the results with the input's names, in the input's order.

korvel <- function(expr, groups, design = c("unmatched", "matched"), method = NULL,
                   reference = NULL, starts = 3, integration = c("fixed", "adaptive"),
                   seed = c(123456789, 362436069, 521288629), threads = NULL,
                   verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL,
                   control = list(), bootstrap = 0, pairs = NULL, genes = NULL,
                   select = NULL, counts = NULL, library_size = NULL, tmm = FALSE) {
  call <- match.call()
  starts_given <- !missing(starts)
  input <- korvel_data(if (missing(expr)) NULL else expr, counts, assay, library_size, tmm)
  x <- input$x
  codes <- group_codes(group_values(groups, input), x, normal, tumor)
  if (!is.null(pairs)) {
    if (!missing(design) && !identical(match.arg(design), "matched")) {
      fail("pairs = pairs each tumor sample with its patient's normal sample, the matched ",
           "design; design = \"unmatched\" says otherwise: leave one of them out")
    }
    design <- "matched"
  }
  design <- match.arg(design)
  method <- pick_method(method, design)
  integration <- match.arg(integration)
  # The library's layout of the samples: the input's, or with pairs = each
  # tumor sample directly after its patient's normal sample.
  order <- if (is.null(pairs)) seq_len(ncol(x))
           else pair_order(group_values(pairs, input, "pairs"), codes, x)
  check_method(method, design)
  check_design(codes[order], design, x[, order, drop = FALSE])
  exact <- kMethods[[method]]$exact
  if (is.null(input$counts)) {
    check_scale(x, method, input$what, codes)
  } else if (!exact) {
    fail("counts = takes the fits of the exact likelihood (method = \"eb\" or \"ml\"), ",
         "which take log2 counts per million of any level; the ", kMethods[[method]]$label,
         " needs log2 values of at least 0")
  }
  starts <- whole_number(starts, "starts", 1)
  threads <- if (is.null(threads)) default_threads() else whole_number(threads, "threads", 0)
  words <- seed_words(seed)
  verbose <- flag(verbose, "verbose")
  bootstrap <- whole_number(bootstrap, "bootstrap", 0)
  if (exact) {
    options <- ml_control(control, starts, starts_given)
    starts <- length(options$start_purity)
  } else if (length(control)) {
    warning("control is used only with method = \"eb\" or \"ml\"; the ",
            kMethods[[method]]$label, " ignores it", call. = FALSE)
  }
  if (method == "reference") {
    ref <- reference_vector(reference, x)
  } else {
    if (!is.null(reference)) {
      warning("reference is used only with method = \"reference\"; the ",
              kMethods[[method]]$label, " ignores it", call. = FALSE)
    }
    ref <- double(2 * nrow(x))
  }

  # Genes whose normal or tumor values are all equal carry nothing the exact
  # likelihood can fit (a variance of 0): the exact fits leave them out. Of
  # the others, the genes that set the purities (all, for the joint and the
  # reference fit) enter the fit, and every method's log-likelihood is
  # theirs; the exact fits' other genes are fitted with the purities held.
  left_out <- constant_genes(x, codes)
  constant <- left_out$constant
  if (exact && all(constant)) {
    fail("every gene of ", input$what, " has all its normal or all its tumor values equal, ",
         "so the ", kMethods[[method]]$label, " has nothing to fit")
  }
  low <- if (is.null(input$counts)) logical(nrow(x))
         else low_count_genes(input$counts, codes, input$library_size)
  if (any(low)) {
    message("korvel(): ", plural(sum(low), "gene"), " of ", nrow(x), " with too few counts ",
            "(fewer than about 15 reads in a sample) take no part in the purities")
  }
  chosen <- purity_genes(x[, order, drop = FALSE], codes[order], design == "matched", method,
                         genes, select, constant, low, input$what)
  fit_genes <- which(chosen$use)
  held_genes <- which(!chosen$use & !constant)
  if (!exact) held_genes <- integer()
  fit_codes <- codes[order]
  run <- list(
    data = x[fit_genes, order, drop = FALSE], codes = fit_codes, n_samples = ncol(x),
    n_genes = length(fit_genes), matched = as.integer(design == "matched"),
    method_code = as.integer(method == "reference"), ref = ref, starts = starts,
    human = if (integration == "fixed") 1L else 2L, words = words,
    options = if (exact) options, eb = method == "eb"
  )
  fit_tumors <- which(fit_codes == 1L)
  fitted <- with_progress_bar(
    show_progress(verbose), {
      out <- if (exact) {
        fit_exact(run, threads, verbose, call, fit_tumors)
      } else {
        fit_specified(run, method, threads, verbose, call, fit_tumors)
      }
      if (bootstrap > 0L) {
        replicates <- bootstrap_native(run, bootstrap, threads, verbose, call)
        out$bootstrap <- replicates[, fit_tumors, drop = FALSE]
        colnames(out$bootstrap) <- colnames(run$data)[fit_tumors]
      }
      out
    },
    starts = if (method == "reference") 0L else starts, replicates = bootstrap,
    unit = if (exact) "passes" else "evaluations", eb = method == "eb"
  )
  # The log-likelihood of every method: the exact one at its purities, the
  # gene parameters at their maximum there (the exact fit's own maximum).
  fit <- fitted$fit
  # The genes that did not set the purities, with the purities (and the
  # matched design's variance ratio) held; without a purity for every tumor
  # sample they have no estimates.
  held <- NULL
  if (length(held_genes) && all(is.finite(fitted$purity_all[fit_codes == 1L]))) {
    held <- fit_held_genes(x[, order, drop = FALSE], held_genes, run, fitted$purity_all,
                           fit$matched_ratio, threads, call)
    fit$held <- held$fit
  }
  # The log-likelihood of every method: the exact one of every gene fitted at
  # its purities, the genes' parameters at their maximum there (for those
  # that set the purities the exact fit's own maximum; the others' from their
  # fit at the purities), so that fits with and without a choice of genes,
  # and of every method, compare.
  if (method != "ml") {
    fit$loglik <- exact_loglik(x[fit_genes, order, drop = FALSE], fit_codes, run$matched,
                               fitted$purity, if (exact) options else NULL, threads, call)
  }
  if (!is.null(held)) fit$loglik <- fit$loglik + held$fit$loglik
  fitted_genes <- sort(c(fit_genes, held_genes))
  fit$parameters <- length(fit_tumors) + 2L * length(fitted_genes) + run$matched
  fit$cells <- length(fit_tumors) * length(fitted_genes)

  # The results in the input's order: the genes (those that set the purities
  # from the fit, the others from the fit at its purities; those left out
  # take NA, their normal mean and variance those of the normal samples) and
  # the tumor samples (back: each one's place among the fit's).
  gene_names <- rownames(x)
  back <- match(which(codes == 1L), order[fit_tumors])
  per_gene <- function(v, h = NULL) {
    out <- rep(NA_real_, nrow(x))
    out[fit_genes] <- v
    if (!is.null(held)) out[held_genes] <- h
    names(out) <- gene_names
    out
  }
  cells <- function(m, h = NULL) {
    if (is.null(m)) return(NULL)
    out <- matrix(NA_real_, nrow(x), ncol(m), dimnames = list(gene_names, colnames(m)))
    out[fit_genes, ] <- m
    if (!is.null(held)) out[held_genes, ] <- h
    out[, back, drop = FALSE]
  }
  estimates <- fitted$estimates
  for (name in names(estimates)) {
    estimates[[name]] <- per_gene(estimates[[name]], held$estimates[[name]])
  }
  if (exact && any(constant)) {
    estimates$normal_mean[constant] <- left_out$normal_mean[constant]
    estimates$normal_var[constant] <- left_out$normal_var[constant]
  }
  fitted$purity <- fitted$purity[back]
  fitted$at_bound <- fitted$at_bound[back]
  fitted$tumor <- cells(fitted$tumor, held$tumor)
  fitted$tumor_sd <- cells(fitted$tumor_sd, held$tumor_sd)
  if (!is.null(fitted$bootstrap)) fitted$bootstrap <- fitted$bootstrap[, back, drop = FALSE]
  fit <- tumors_in_order(fit, back)
  names(codes) <- colnames(x)

  if (exact) fit$genes_informing <- ml_too_few_genes(run$data, fit_codes)
  fit$problems <- c(degenerate_problem(run$data, fit_codes, run$matched == 1L),
                    selection_problems(chosen$selection),
                    fit_problems(fit, design, fitted$at_bound, fitted$purity,
                                 if (exact) options),
                    far_problems(fitted$tumor, x, codes),
                    bootstrap_problems(fitted$bootstrap, fitted$purity))
  warn_problems(fit$problems, method, if (exact) fit_convergence(fit) else list())
  warn_not_numbers(fitted$purity, fitted$tumor[fitted_genes, , drop = FALSE],
                   lapply(estimates, `[`, fitted_genes), gene_names[fitted_genes])
  warn_constant_genes(gene_names, which(constant), exact, estimates)

  structure(
    c(
      list(
        purity = fitted$purity,
        tumor = fitted$tumor
      ),
      if (exact) list(tumor_sd = fitted$tumor_sd),
      list(
        normal_mean = estimates$normal_mean,
        normal_var = estimates$normal_var,
        tumor_mean = estimates$tumor_mean,
        tumor_var = estimates$tumor_var,
        observed = x,
        groups = codes,
        purity_genes = stats::setNames(chosen$use, gene_names),
        selection = chosen$selection,
        at_bound = fitted$at_bound,
        fit = fit,
        bootstrap = fitted$bootstrap,
        settings = c(
          list(design = design, method = method, starts = starts, integration = integration),
          if (exact) list(control = options),
          list(bootstrap = bootstrap, seed = words, threads = fitted$threads,
               assay = input$assay, pairs = if (!is.null(pairs)) stats::setNames(
                 as.character(group_values(pairs, input, "pairs")), colnames(x)),
               genes = if (!is.null(genes)) "given"
                       else if (!is.null(chosen$selection)) "selected" else "all",
               counts = !is.null(input$counts), library_size = input$library_size,
               tmm = isTRUE(tmm))
        ),
        col_data = input$col_data,
        row_data = input$row_data,
        call = call
      )
    ),
    class = "korvel"
  )
}

# The fit element's per-tumor-sample parts, in the input's order (back: each
# tumor sample's place among the fit's).
tumors_in_order <- function(fit, back) {
  for (part in c("spread", "purity_se")) {
    if (!is.null(fit[[part]])) fit[[part]] <- fit[[part]][back]
  }
  if (!is.null(fit$start_purity)) fit$start_purity <- fit$start_purity[back, , drop = FALSE]
  if (!is.null(fit$eb)) {
    fit$eb$departures <- fit$eb$departures[back, , drop = FALSE]
    fit$eb$laplace_se <- fit$eb$laplace_se[back]
    fit$eb$shared_share <- fit$eb$shared_share[back]
    fit$eb$variance_parts <- fit$eb$variance_parts[back, , drop = FALSE]
    fit$eb$vcov <- fit$eb$vcov[back, back, drop = FALSE]
  }
  fit
}

# The exact log-likelihood at the purities of a fit that does not maximise
# it (every method but the exact fit), on data (the genes that are not
# constant, in the library's layout), under the exact fits' settings options
# (NULL: the defaults); NA where a purity is not inside (0, 1) or no gene is
# left.
exact_loglik <- function(data, codes, matched, purity, options, threads, call) {
  if (!nrow(data) || !all(is.finite(purity) & purity > 0 & purity < 1)) return(NA_real_)
  if (is.null(options)) options <- ml_control(list(), 3L, FALSE)
  p <- double(ncol(data))
  p[codes == 1L] <- purity
  profile_loglik_native(data, codes, matched, p, options, threads, call)
}

# The joint or the reference fit: one run of the library's entry point. The
# result matrix comes back samples x genes; korvel() returns genes x tumor
# samples, like the input.
fit_specified <- function(run, method, threads, verbose, call, tumor_cols) {
  out <- korvel_native(
    data = run$data, codes = run$codes, matched = run$matched, method_code = run$method_code,
    ref = run$ref, starts = run$starts, human = run$human, words = run$words,
    threads = threads, verbose = verbose, call = call
  )
  if (method == "joint") refuse_unfitted(out$report)
  result <- matrix(out$result, nrow = run$n_samples, ncol = run$n_genes)
  names <- colnames(run$data)[tumor_cols]
  tumor <- t(result[tumor_cols, , drop = FALSE])
  colnames(tumor) <- names
  list(
    purity = stats::setNames(out$purity[tumor_cols], names),
    tumor = tumor,
    estimates = out[c("normal_mean", "normal_var", "tumor_mean", "tumor_var")],
    at_bound = stats::setNames(out$report$at_bound[tumor_cols], names),
    fit = fit_element(out$report, method, tumor_cols, names),
    threads = out$threads
  )
}

# The exact or the empirical-Bayes fit: one call of korvel_ml_fit or
# korvel_eb_fit. Its per-cell posterior moments come in korvelft's samples x
# genes layout too.
fit_exact <- function(run, threads, verbose, call, tumor_cols) {
  out <- ml_native(
    data = run$data, codes = run$codes, matched = run$matched, options = run$options,
    threads = threads, verbose = verbose, call = call, eb = run$eb
  )
  names <- colnames(run$data)[tumor_cols]
  cells <- function(v) {
    m <- t(matrix(v, nrow = run$n_samples, ncol = run$n_genes)[tumor_cols, , drop = FALSE])
    colnames(m) <- names
    m
  }
  list(
    purity = stats::setNames(out$purity[tumor_cols], names),
    purity_all = out$purity,
    tumor = cells(out$post_mean),
    tumor_sd = cells(out$post_sd),
    estimates = out[c("normal_mean", "normal_var", "tumor_mean", "tumor_var")],
    at_bound = stats::setNames(kBoundNames[out$at_bound[tumor_cols] + 1L], names),
    fit = ml_fit_element(out, run, tumor_cols),
    threads = out$threads
  )
}

# A run completes even where a value is not a number (a gene whose variance is
# 0, a value outside a logarithm's domain); one warning then names the tumor
# samples and genes affected, so that no NaN goes back unannounced.
# The names (or numbers) at positions i, at most five of them and a count.
name_list <- function(names, i) {
  x <- unique(if (is.null(names)) as.character(i) else names[i])
  if (length(x) > 5L) {
    paste0(paste(x[seq_len(5L)], collapse = ", "), " and ", length(x) - 5L, " more")
  } else {
    paste(x, collapse = ", ")
  }
}

warn_not_numbers <- function(purity, tumor, estimates, genes) {
  some <- function(x) name_list(x, seq_along(x))
  label <- function(i, names) if (is.null(names)) as.character(i) else names[i]
  parts <- character()
  bad <- which(is.na(purity))
  if (length(bad)) parts <- c(parts, paste0("the purity of ", some(label(bad, names(purity)))))
  cells <- which(is.na(tumor), arr.ind = TRUE)
  if (nrow(cells)) {
    parts <- c(parts, paste0(
      nrow(cells), " deconvolved value", if (nrow(cells) > 1L) "s" else "",
      " (tumor samples ", some(label(cells[, 2L], colnames(tumor))),
      "; genes ", some(label(cells[, 1L], genes)), ")"
    ))
  }
  for (name in names(estimates)) {
    bad <- which(is.na(estimates[[name]]))
    if (length(bad)) parts <- c(parts, paste0(name, " of genes ", some(label(bad, genes))))
  }
  if (length(parts)) {
    warning("korvel(): not a number: ", paste(parts, collapse = "; "),
            ". A gene whose normal or tumor variance is 0 (all values equal), or a value ",
            "the model cannot hold, gives such values.", call. = FALSE)
  }
  invisible(NULL)
}

# Genes whose normal or tumor values are all equal (a variance of 0): the
# joint and the reference fit fit them, but their deconvolved values are no
# estimates; the exact fits leave them out (constant, per gene). For the
# joint and the reference fit the fitted variances say it.
warn_constant_genes <- function(genes, constant, exact, estimates) {
  flat <- if (exact) constant else zero_variance(estimates$normal_var, estimates$tumor_var)
  if (!length(flat)) return(invisible())
  consequence <- if (exact) {
    paste0("the fit leaves ", if (length(flat) == 1L) "it" else "them", " out (its ",
           "tumor estimates and deconvolved values are NA)")
  } else {
    "their deconvolved values are no estimates"
  }
  warning("korvel(): ", length(flat), if (length(flat) == 1L) " gene has" else " genes have",
          " a normal or tumor variance of 0 (all values equal), so ", consequence,
          ": ", name_list(genes, flat), call. = FALSE)
}

# Deconvolved values that lie far outside everything observed of their gene
# (the library's rule, korvel_far_from_observed, as the command-line tool's):
# implausible as tumor expression; one problem with their number and samples.
far_problems <- function(tumor, x, codes) {
  far <- far_from_observed(tumor, x, codes)
  if (!sum(far)) return(character())
  one <- sum(far) == 1L
  c(far = paste0(
    plural(sum(far), "deconvolved value"), " of ", plural(sum(far > 0), "tumor sample"), " (",
    name_list(colnames(tumor), which(far > 0)), ") ", if (one) "lies" else "lie",
    " more than ", rule_threshold("far_reach"), " log2 units outside the range of ",
    if (one) "its" else "their", " gene's observed values"))
}
