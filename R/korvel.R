# korvel(): the R interface of korvelv1.
#
# korvel() checks and converts its arguments (check.R), runs the library's
# entry point through .C with the generator state given directly (native.R),
# reads how the fit went (report.R) and returns the results with the input's
# names.

korvel <- function(expr, groups, design = c("unmatched", "matched"),
                   method = c("joint", "reference"), reference = NULL, starts = 3,
                   integration = c("fixed", "adaptive"),
                   seed = c(123456789, 362436069, 521288629), threads = NULL,
                   verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL) {
  call <- match.call()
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
  if (method == "reference") {
    ref <- reference_vector(reference, x)
  } else {
    if (!is.null(reference)) {
      warning("reference is used only with method = \"reference\"; ",
              "the joint fit ignores it", call. = FALSE)
    }
    ref <- double(2 * nrow(x))
  }

  n_genes <- nrow(x)
  n_samples <- ncol(x)
  run <- korvel_native(
    data = x, codes = codes, n_samples = n_samples, n_genes = n_genes,
    matched = as.integer(design == "matched"), method_code = as.integer(method == "reference"),
    ref = ref, starts = starts,
    human = if (integration == "fixed") 1L else 2L,
    words = words, threads = threads, verbose = verbose,
    progress = show_progress(verbose), call = call
  )
  if (method == "joint") refuse_unfitted(run$report)

  # The result matrix comes back samples x genes; korvel() returns genes x
  # tumor samples, like the input.
  tumor_cols <- which(codes == 1L)
  genes <- rownames(x)
  tumor_names <- colnames(x)[tumor_cols]
  result <- matrix(run$result, nrow = n_samples, ncol = n_genes)
  tumor <- t(result[tumor_cols, , drop = FALSE])
  dimnames(tumor) <- list(genes, tumor_names)
  purity <- run$purity[tumor_cols]
  names(purity) <- tumor_names
  at_bound <- run$report$at_bound[tumor_cols]
  names(at_bound) <- tumor_names
  per_gene <- function(v) {
    names(v) <- genes
    v
  }
  names(codes) <- colnames(x)
  fit <- fit_element(run$report, method, tumor_cols, tumor_names)
  fit$problems <- fit_problems(fit, design, at_bound, purity)

  warn_problems(fit$problems)
  warn_not_numbers(purity, tumor, list(
    normal_mean = run$normal_mean, normal_var = run$normal_var,
    tumor_mean = run$tumor_mean, tumor_var = run$tumor_var
  ), genes)
  flat <- which(run$normal_var == 0 | run$tumor_var == 0)
  if (length(flat)) {
    warning("korvel(): ", length(flat), if (length(flat) == 1L) " gene has" else " genes have",
            " a normal or tumor variance of 0 (all values equal), so their deconvolved ",
            "values are no estimates: ", name_list(genes, flat), call. = FALSE)
  }

  structure(
    list(
      purity = purity,
      tumor = tumor,
      normal_mean = per_gene(run$normal_mean),
      normal_var = per_gene(run$normal_var),
      tumor_mean = per_gene(run$tumor_mean),
      tumor_var = per_gene(run$tumor_var),
      observed = x,
      groups = codes,
      at_bound = at_bound,
      fit = fit,
      settings = list(
        design = design, method = method, starts = starts, integration = integration,
        seed = words, threads = run$threads, assay = input$assay
      ),
      col_data = input$col_data,
      row_data = input$row_data,
      call = call
    ),
    class = "korvel"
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
