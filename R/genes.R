# The data of a whole experiment as korvel() takes them: RNA-seq counts as
# log2 counts per million, the genes too low to count, and the genes that set
# the purities (korvel_select_genes()), by the library's rules (its header's
# "Inputs the front ends share"), which the command-line tool applies too;
# and the estimates of the other genes, fitted with the purities held.

# KORVEL_COUNTS_* and KORVEL_SELECTION_* of the header, in their order.
kCountsProblems <- c("ok", "not_finite", "negative", "empty_sample", "logged")
kSelectionOutcomes <- c("balanced", "one_direction", "too_few")

# --- The library's rules ---------------------------------------------------

# The first fault of a counts matrix (genes x samples): the problem and the
# value (or, for "empty_sample", the sample) it is at, 1-based.
counts_problem <- function(x) {
  r <- .Call(C_korvel_r_counts_problem, x)
  list(problem = kCountsProblems[r$problem + 1L], at = r$at + 1L)
}

library_sizes <- function(x) .Call(C_korvel_r_library_sizes, x)

# The trimmed mean of M-values' factors of the library sizes sizes.
tmm_factors <- function(x, sizes) .Call(C_korvel_r_tmm_factors, x, as.double(sizes))

# Log2 counts per million (prior count 0.5), with x's dimnames.
log_cpm <- function(x, sizes) .Call(C_korvel_r_log_cpm, x, as.double(sizes))

low_count_genes <- function(x, codes, sizes) {
  .Call(C_korvel_r_low_count_genes, x, as.integer(codes), as.double(sizes))
}

# korvel_select_genes on x (genes x samples, the library's layout of the
# samples) among the genes eligible (logical).
select_genes_native <- function(x, codes, matched, eligible) {
  r <- .Call(C_korvel_r_select_genes, x, as.integer(codes), matched, eligible)
  if (r$count < 0L) stop("korvel: out of memory choosing the genes", call. = FALSE)
  list(statistic = r$statistic, p_value = r$p_value, direction = r$direction,
       selected = r$selected, outcome = kSelectionOutcomes[r$outcome + 1L],
       informative = c(up = r$informative_up, down = r$informative_down),
       chosen = c(up = r$selected_up, down = r$selected_down))
}

# The gene estimates of the exact fit's model at the purities purity (all
# samples of data, the tumor samples' read) and, matched, the variance ratio
# (korvel_ml_genes_at_purity): per gene the normal and tumor estimates, per
# cell the posterior moments (samples x genes), and how the fit went.
genes_at_purity_native <- function(data, codes, matched, purity, ratio, options, threads,
                                   call = sys.call(-1)) {
  library_call(threads, FALSE, call, function() {
    .Call(C_korvel_r_ml_genes_at_purity, data, as.integer(codes), as.integer(matched), options,
          as.double(purity), as.double(ratio))
  }, failure = ml_failure)
}

# --- The data: log2 expression or counts -------------------------------------

# A DGEList of edgeR, or a list like it: counts, and optionally samples (with
# lib.size and norm.factors) and genes.
is_dgelist <- function(x) {
  is.list(x) && !is.data.frame(x) && !is.null(x[["counts"]]) &&
    (is.matrix(x[["counts"]]) || methods::is(x[["counts"]], "Matrix") ||
       is.data.frame(x[["counts"]]))
}

# The data of korvel() and korvel_select_genes(): log2 expression (expr), or
# RNA-seq counts (counts, or a DGEList given as expr) made log2 counts per
# million with library sizes over all their genes (or those given, or a
# DGEList's lib.size), times their TMM factors with tmm = TRUE.
# korvel_input()'s list, with counts (the counts matrix, NULL for log2
# expression) and library_size (the effective sizes).
korvel_data <- function(expr, counts, assay, library_size, tmm = FALSE) {
  if (!is.null(expr) && is_dgelist(expr)) {
    if (!is.null(counts)) {
      fail("expr is a DGEList of counts, and counts = gives counts too: give one")
    }
    counts <- expr
    expr <- NULL
  }
  if (is.null(expr) == is.null(counts)) {
    fail(if (is.null(expr)) "give the log2 expression as expr, or RNA-seq counts as counts"
         else "give either expr (log2 expression) or counts (RNA-seq counts), not both")
  }
  tmm <- flag(tmm, "tmm")
  if (is.null(counts)) {
    if (!is.null(library_size)) fail("library_size = goes with counts = (RNA-seq counts)")
    if (tmm) fail("tmm = TRUE normalises the library sizes of counts = (RNA-seq counts)")
    return(c(korvel_input(expr, assay), list(counts = NULL, library_size = NULL)))
  }
  given <- library_size
  samples <- NULL
  genes <- NULL
  if (is_dgelist(counts)) {
    samples <- counts[["samples"]]
    if (is.null(given) && !is.null(samples[["lib.size"]])) given <- samples[["lib.size"]]
    factors <- samples[["norm.factors"]]
    if (!is.null(factors) && any(factors != 1, na.rm = TRUE)) {
      warning("korvel(): the DGEList's norm.factors are not applied: in mixtures of tumor ",
              "and normal cells the composition differences they correct are the purity ",
              "signal itself; korvel() divides by the library sizes (lib.size) alone",
              call. = FALSE)
    }
    genes <- counts[["genes"]]
    counts <- counts[["counts"]]
  }
  input <- korvel_input(counts, assay, counts = TRUE)
  if (!is.null(samples)) input$col_data <- samples
  if (!is.null(genes)) input$row_data <- genes
  y <- input$x
  problem <- counts_problem(y)
  what <- input$what
  switch(problem$problem,
    not_finite = fail(what, " has a value that is not a finite number (NA, NaN or Inf): ",
                      format(y[problem$at]), " at ", cell_at(y, problem$at)),
    negative = fail(what, " has a negative count: ", format(y[problem$at]), " at ",
                    cell_at(y, problem$at)),
    empty_sample = fail(what, ": sample ", position(colnames(y), problem$at, "column"),
                        " has no reads"),
    logged = fail(what, " looks like log values, not counts: its largest value is ",
                  format(max(y)), "; give log2 expression as expr = instead of counts =")
  )
  sizes <- library_sizes(y)
  if (!is.null(given)) {
    if (!is.numeric(given) || length(given) != ncol(y) || any(!is.finite(given)) ||
        any(given <= 0)) {
      fail("library_size must be one positive number per sample of ", what, " (",
           ncol(y), ")")
    }
    # Sizes given by name follow the samples' names.
    if (!is.null(names(given)) && !is.null(colnames(y)) &&
        setequal(names(given), colnames(y))) {
      given <- given[colnames(y)]
    }
    sizes <- as.double(given)
  }
  if (tmm) sizes <- sizes * tmm_factors(y, sizes)
  input$counts <- y
  input$library_size <- stats::setNames(sizes, colnames(y))
  input$x <- log_cpm(y, sizes)
  input
}

# --- The genes that set the purities ---------------------------------------

# The genes the user names (genes =): names of x's rows, their numbers, or a
# logical per gene; a logical per gene, TRUE for those named.
named_genes <- function(genes, x, what) {
  n <- nrow(x)
  if (is.logical(genes)) {
    if (length(genes) != n || anyNA(genes)) {
      fail("genes = as a logical needs one TRUE or FALSE per gene of ", what, " (", n, ")")
    }
    return(genes)
  }
  if (is.character(genes)) {
    if (is.null(rownames(x))) fail("genes = names genes, but ", what, " has no gene names")
    at <- match(genes, rownames(x))
    if (anyNA(at)) {
      missing <- genes[is.na(at)]
      fail("genes: ", plural(length(missing), "name is", "names are"), " not a gene of ", what,
           ", such as '", missing[1], "'")
    }
  } else if (is.numeric(genes) && all(is.finite(genes)) && all(genes == round(genes))) {
    at <- as.integer(genes)
    if (any(at < 1L | at > n)) {
      fail("genes: row ", at[at < 1L | at > n][1], " is not a gene of ", what, " (1 to ", n, ")")
    }
  } else {
    fail("genes = takes the names of genes, their row numbers, or a logical per gene")
  }
  out <- logical(n)
  out[at] <- TRUE
  out
}

# Which genes set the purities. For the exact likelihood's fits: the genes
# named (genes =), or the library's choice (select, TRUE by default), or with
# select = FALSE every gene; never a constant gene (constant: the exact fits
# leave those out) nor one of low counts (low), unless named. The other
# methods fit every gene given and take neither argument. x, codes: the
# library's layout of the samples. Returns list(use: logical per gene;
# selection: korvel_select_genes()'s table, or NULL where none was made).
purity_genes <- function(x, codes, matched, method, genes, select, constant, low, what) {
  exact <- kMethods[[method]]$exact
  if (!exact) {
    if (!is.null(genes) || isTRUE(select)) {
      fail("genes = and select = choose the genes that set the purities of method = \"eb\" ",
           "and \"ml\"; the ", kMethods[[method]]$label, " fits every gene it is given: pass ",
           "those genes' rows of ", what)
    }
    return(list(use = rep(TRUE, nrow(x)), selection = NULL))
  }
  if (!is.null(genes)) {
    if (!is.null(select)) {
      fail("genes = names the genes that set the purities and select = has the package ",
           "choose them: give one")
    }
    use <- named_genes(genes, x, what) & !constant
    if (!any(use)) {
      fail("none of the genes named by genes = can set the purities: each has all its normal ",
           "or all its tumor values equal")
    }
    return(list(use = use, selection = NULL))
  }
  select <- if (is.null(select)) TRUE else flag(select, "select")
  eligible <- !constant & !low
  if (!any(eligible)) {
    fail("no gene of ", what, " can set the purities: every one has all its normal or all ",
         "its tumor values equal, or too few counts")
  }
  if (!select) return(list(use = eligible, selection = NULL))
  table <- selection_table(x, codes, matched, constant, low)
  list(use = table$selected, selection = table)
}

# korvel_select_genes()'s table of the genes of x (the library's layout of
# the samples), with its outcome and counts as attributes.
selection_table <- function(x, codes, matched, constant, low) {
  s <- select_genes_native(x, codes, matched, !constant & !low)
  out <- data.frame(
    statistic = s$statistic, p_value = s$p_value,
    direction = c("down", "none", "up")[s$direction + 2L],
    constant = constant, low_count = low, selected = s$selected,
    row.names = rownames(x), stringsAsFactors = FALSE
  )
  attr(out, "outcome") <- s$outcome
  attr(out, "informative") <- s$informative
  attr(out, "chosen") <- s$chosen
  out
}

# The problem of the choice that the warnings give: the genes that differ lie
# in one direction. (Where too few differ for a choice, every gene sets the
# purities, as without one: the result's selection says so.)
selection_problems <- function(selection) {
  if (is.null(selection) || attr(selection, "outcome") != "one_direction") return(character())
  found <- attr(selection, "informative")
  c(one_direction = sprintf(
    paste0("the genes that differ between the tumor and the normal samples lie in one ",
           "direction: %d with the tumor above, %d below; the purities' level then rests on ",
           "the model's tumor part rather than on the data"), found[["up"]], found[["down"]]))
}

korvel_select_genes <- function(expr, groups, design = c("unmatched", "matched"), normal = NULL,
                                tumor = NULL, assay = NULL, pairs = NULL, counts = NULL,
                                library_size = NULL, tmm = FALSE) {
  input <- korvel_data(if (missing(expr)) NULL else expr, counts, assay, library_size, tmm)
  x <- input$x
  codes <- group_codes(group_values(groups, input), x, normal, tumor)
  if (!is.null(pairs)) design <- "matched"
  design <- match.arg(design)
  order <- if (is.null(pairs)) seq_len(ncol(x))
           else pair_order(group_values(pairs, input, "pairs"), codes, x)
  check_design(codes[order], design, x[, order, drop = FALSE])
  if (is.null(input$counts)) check_scale(x, "eb", input$what, codes)
  constant <- constant_genes(x, codes)$constant
  low <- if (is.null(input$counts)) logical(nrow(x))
         else low_count_genes(input$counts, codes, input$library_size)
  out <- selection_table(x[, order, drop = FALSE], codes[order], design == "matched", constant,
                         low)
  for (p in selection_problems(out)) warning("korvel_select_genes(): ", p, call. = FALSE)
  out
}

# The genes that did not set the purities (held, their rows of x), fitted
# with the purities held (korvel_ml_genes_at_purity): fitted's estimates and
# deconvolved values for them, to stand beside the fit's. purity: every
# sample's, the library's layout (run$codes); ratio the matched design's.
fit_held_genes <- function(x, held, run, purity, ratio, threads, call) {
  out <- genes_at_purity_native(x[held, , drop = FALSE], run$codes, run$matched, purity,
                                if (is.finite(ratio)) ratio else 1, run$options, threads, call)
  tumors <- which(run$codes == 1L)
  cells <- function(v) {
    m <- t(matrix(v, nrow = run$n_samples, ncol = length(held))[tumors, , drop = FALSE])
    colnames(m) <- colnames(x)[tumors]
    m
  }
  list(estimates = out[c("normal_mean", "normal_var", "tumor_mean", "tumor_var")],
       tumor = cells(out$post_mean), tumor_sd = cells(out$post_sd),
       fit = list(genes = length(held), loglik = out$loglik, iterations = out$iterations,
                  evaluations = out$evaluations, converged = out$converged,
                  stopped = kMlStops[out$stop + 1L]))
}
