# korvel(): the R interface of korvelv1.
#
# korvel() checks and converts its arguments (check.R, and ml.R for the
# maximum-likelihood fit's control list), runs the library through .C with the
# generator state given directly (native.R), reads how the fit went
# (report.R, ml.R), optionally bootstraps the purities, and returns the
# results with the input's names.

korvel <- function(expr, groups, design = c("unmatched", "matched"),
                   method = c("joint", "reference", "ml"), reference = NULL, starts = 3,
                   integration = c("fixed", "adaptive"),
                   seed = c(123456789, 362436069, 521288629), threads = NULL,
                   verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL,
                   control = list(), bootstrap = 0) {
  call <- match.call()
  starts_given <- !missing(starts)
  design <- match.arg(design)
  method <- match.arg(method)
  integration <- match.arg(integration)

  input <- korvel_input(expr, assay)
  x <- input$x
  codes <- group_codes(group_values(groups, input), x, normal, tumor)
  check_method(method, design)
  check_design(codes, design, x)
  check_scale(x, method, input$what)
  starts <- whole_number(starts, "starts", 1)
  threads <- if (is.null(threads)) default_threads() else whole_number(threads, "threads", 0)
  words <- seed_words(seed)
  verbose <- flag(verbose, "verbose")
  bootstrap <- whole_number(bootstrap, "bootstrap", 0)
  options <- NULL
  if (method == "ml") {
    options <- ml_control(control, starts, starts_given)
    starts <- length(options$start_purity)
  } else if (length(control)) {
    warning("control is used only with method = \"ml\"; the ", kMethods[[method]]$label,
            " ignores it", call. = FALSE)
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

  run <- list(
    data = x, codes = codes, n_samples = ncol(x), n_genes = nrow(x),
    matched = as.integer(design == "matched"), method_code = as.integer(method == "reference"),
    ref = ref, starts = starts, human = if (integration == "fixed") 1L else 2L,
    words = words, options = options
  )
  tumor_cols <- which(codes == 1L)
  fitted <- with_progress_bar(
    show_progress(verbose), {
      out <- if (method == "ml") {
        fit_ml(run, threads, verbose, call, tumor_cols)
      } else {
        fit_specified(run, method, threads, verbose, call, tumor_cols)
      }
      if (bootstrap > 0L) {
        replicates <- bootstrap_native(run, bootstrap, threads, verbose, call)
        out$bootstrap <- replicates[, tumor_cols, drop = FALSE]
        dimnames(out$bootstrap) <- list(NULL, colnames(x)[tumor_cols])
      }
      out
    },
    starts = if (method == "reference") 0L else starts, replicates = bootstrap,
    unit = if (method == "ml") "passes" else "evaluations"
  )

  genes <- rownames(x)
  tumor_names <- colnames(x)[tumor_cols]
  names(fitted$purity) <- tumor_names
  names(fitted$at_bound) <- tumor_names
  dimnames(fitted$tumor) <- list(genes, tumor_names)
  if (!is.null(fitted$tumor_sd)) dimnames(fitted$tumor_sd) <- list(genes, tumor_names)
  per_gene <- function(v) {
    names(v) <- genes
    v
  }
  names(codes) <- colnames(x)
  fit <- fitted$fit
  fit$problems <- c(fit_problems(fit, design, fitted$at_bound, fitted$purity),
                    bootstrap_problems(fitted$bootstrap, fitted$purity))

  warn_problems(fit$problems, method)
  warn_not_numbers(fitted$purity, fitted$tumor, fitted$estimates[c(
    "normal_mean", "normal_var", "tumor_mean", "tumor_var"
  )], genes)
  flat <- which(fitted$estimates$normal_var == 0 | fitted$estimates$tumor_var == 0)
  if (length(flat)) {
    warning("korvel(): ", length(flat), if (length(flat) == 1L) " gene has" else " genes have",
            " a normal or tumor variance of 0 (all values equal), so their deconvolved ",
            "values are no estimates: ", name_list(genes, flat), call. = FALSE)
  }

  structure(
    c(
      list(
        purity = fitted$purity,
        tumor = fitted$tumor
      ),
      if (method == "ml") list(tumor_sd = fitted$tumor_sd),
      list(
        normal_mean = per_gene(fitted$estimates$normal_mean),
        normal_var = per_gene(fitted$estimates$normal_var),
        tumor_mean = per_gene(fitted$estimates$tumor_mean),
        tumor_var = per_gene(fitted$estimates$tumor_var),
        observed = x,
        groups = codes,
        at_bound = fitted$at_bound,
        fit = fit,
        bootstrap = fitted$bootstrap,
        settings = c(
          list(design = design, method = method, starts = starts, integration = integration),
          if (method == "ml") list(control = options),
          list(bootstrap = bootstrap, seed = words, threads = fitted$threads,
               assay = input$assay)
        ),
        col_data = input$col_data,
        row_data = input$row_data,
        call = call
      )
    ),
    class = "korvel"
  )
}

# The joint or the reference fit: one run of the library's entry point. The
# result matrix comes back samples x genes; korvel() returns genes x tumor
# samples, like the input.
fit_specified <- function(run, method, threads, verbose, call, tumor_cols) {
  out <- korvel_native(
    data = run$data, codes = run$codes, n_samples = run$n_samples, n_genes = run$n_genes,
    matched = run$matched, method_code = run$method_code, ref = run$ref,
    starts = run$starts, human = run$human, words = run$words, threads = threads,
    verbose = verbose, call = call
  )
  if (method == "joint") refuse_unfitted(out$report)
  result <- matrix(out$result, nrow = run$n_samples, ncol = run$n_genes)
  list(
    purity = out$purity[tumor_cols],
    tumor = t(result[tumor_cols, , drop = FALSE]),
    estimates = out[c("normal_mean", "normal_var", "tumor_mean", "tumor_var")],
    at_bound = out$report$at_bound[tumor_cols],
    fit = fit_element(out$report, method, tumor_cols, colnames(run$data)[tumor_cols]),
    threads = out$threads
  )
}

# The maximum-likelihood fit: one call of korvel_ml_fit. Its per-cell
# posterior moments come in korvelft's samples x genes layout too.
fit_ml <- function(run, threads, verbose, call, tumor_cols) {
  out <- ml_native(
    data = run$data, codes = run$codes, n_samples = run$n_samples, n_genes = run$n_genes,
    matched = run$matched, options = run$options, threads = threads, verbose = verbose,
    call = call
  )
  cells <- function(v) t(matrix(v, nrow = run$n_samples, ncol = run$n_genes)[tumor_cols, ,
                                                                            drop = FALSE])
  list(
    purity = out$purity[tumor_cols],
    tumor = cells(out$post_mean),
    tumor_sd = cells(out$post_sd),
    estimates = out[c("normal_mean", "normal_var", "tumor_mean", "tumor_var")],
    at_bound = kBoundNames[out$at_bound[tumor_cols] + 1L],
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
  if (length(x) > 5L) paste0(paste(x[1:5], collapse = ", "), " and ", length(x) - 5L, " more")
  else paste(x, collapse = ", ")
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
