# The maximum-likelihood fit's side of korvel(): its control list, checked
# and completed from the library's defaults, and its result record as the
# result's `fit` element.

# The settings that control = list(...) may hold, in the order of ?korvel.
kMlControl <- c("start_purity", "purity_lower", "purity_upper", "normal_var_floor",
                "tumor_var_floor", "moderate", "ratio_lower", "ratio_upper", "ratio_start",
                "alternations", "max_newton", "tolerance", "screen_genes", "screen_steps")

# control = list(...) with the library's defaults for what it leaves out, as
# ml_native() takes it (every setting, start_purity the starts' purities).
# starts: korvel()'s argument; given: whether the caller gave it. Without
# control$start_purity, the starts are the library's own when their number is
# the library's, and otherwise spread evenly over the range of the library's
# (their midpoint for one start), kept inside the purity bounds.
ml_control <- function(control, starts, starts_given) {
  settings <- paste(kMlControl, collapse = ", ")
  if (is.null(control)) control <- list()
  if (!is.list(control) || is.data.frame(control) || is.object(control)) {
    fail("control must be a list of settings of the maximum-likelihood fit, such as ",
         "list(max_newton = 200); the settings: ", settings)
  }
  given <- names(control)
  if (length(control) && (is.null(given) || anyNA(given) || any(!nzchar(given)))) {
    fail("control: every setting needs a name, such as list(max_newton = 200); the ",
         "settings: ", settings)
  }
  if (anyDuplicated(given)) fail("control names '", given[anyDuplicated(given)], "' twice")
  unknown <- setdiff(given, kMlControl)
  if (length(unknown)) {
    fail("control: '", unknown[1], "' is not a setting of the maximum-likelihood fit; the ",
         "settings: ", settings)
  }
  o <- ml_defaults()
  for (name in given) o[[name]] <- control[[name]]

  number <- function(name, ok, range) {
    v <- o[[name]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || !ok(v)) {
      fail("control$", name, " must be one number ", range)
    }
    as.double(v)
  }
  positive <- function(v) v > 0
  open_unit <- function(v) v > 0 && v < 1
  o$purity_lower <- number("purity_lower", open_unit, "inside (0, 1)")
  o$purity_upper <- number("purity_upper", open_unit, "inside (0, 1)")
  if (o$purity_lower >= o$purity_upper) {
    fail("control: purity_lower (", o$purity_lower, ") must be below purity_upper (",
         o$purity_upper, ")")
  }
  o$normal_var_floor <- number("normal_var_floor", positive, "above 0")
  o$tumor_var_floor <- number("tumor_var_floor", positive, "above 0")
  o$ratio_lower <- number("ratio_lower", positive, "above 0")
  o$ratio_upper <- number("ratio_upper", function(v) v >= o$ratio_lower,
                          paste0("of at least ratio_lower (", o$ratio_lower, ")"))
  o$ratio_start <- number("ratio_start", function(v) v >= o$ratio_lower && v <= o$ratio_upper,
                          sprintf("from ratio_lower to ratio_upper (%g to %g)", o$ratio_lower,
                                  o$ratio_upper))
  o$tolerance <- number("tolerance", positive, "above 0")
  o$moderate <- flag(o$moderate, "control$moderate")
  for (name in c("alternations", "max_newton", "screen_genes", "screen_steps")) {
    o[[name]] <- whole_number(o[[name]], paste0("control$", name), 0)
  }

  if ("start_purity" %in% given) {
    s <- o$start_purity
    if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(s < o$purity_lower) ||
        any(s > o$purity_upper)) {
      fail("control$start_purity must be one or more purities from purity_lower to ",
           "purity_upper (", o$purity_lower, " to ", o$purity_upper, "), one per start")
    }
    if (starts_given && starts != length(s)) {
      fail("starts = ", starts, " but control$start_purity gives ",
           plural(length(s), "start"), "; give one of them, or both alike")
    }
    o$start_purity <- as.double(s)
  } else {
    library_starts <- o$start_purity
    s <- if (starts == length(library_starts)) library_starts
         else if (starts == 1L) mean(range(library_starts))
         else seq(min(library_starts), max(library_starts), length.out = starts)
    o$start_purity <- pmin(pmax(s, o$purity_lower), o$purity_upper)
  }
  o$starts <- length(o$start_purity)
  o[c("start_purity", setdiff(kMlControl, "start_purity"), "starts")]
}

# The result's `fit` element from the maximum-likelihood fit's record (out,
# from ml_native()); run: korvel()'s settings of the run; tumor: the columns
# of the tumor samples.
ml_fit_element <- function(out, run, tumor) {
  names <- colnames(run$data)[tumor]
  k <- length(out$start_loglik)
  chosen <- out$fit_ints[["chosen"]] + 1L
  per_sample <- function(v) stats::setNames(v, names)
  list(
    method = "ml",
    loglik = out$fit_doubles[["loglik"]],
    starts = data.frame(
      start = seq_len(k), purity = run$options$start_purity, loglik = out$start_loglik,
      iterations = out$start_iterations, evaluations = out$start_evaluations,
      gradient = out$start_gradient, converged = out$start_converged == 1L,
      stopped = kMlStops[out$start_stop + 1L], chosen = seq_len(k) == chosen,
      stringsAsFactors = FALSE
    ),
    spread = per_sample(rep(NA_real_, length(tumor))),
    chosen = chosen,
    iterations = out$fit_ints[["iterations"]],
    evaluations = out$fit_ints[["evaluations"]],
    gradient = out$fit_doubles[["gradient"]],
    converged = out$fit_ints[["converged"]] == 1L,
    stopped = kMlStops[out$fit_ints[["stop"]] + 1L],
    screened_genes = out$fit_ints[["screened_genes"]],
    singular_genes = out$fit_ints[["singular_genes"]],
    genes = run$n_genes,
    purity_se = per_sample(out$purity_se[tumor]),
    prior = c(df = out$fit_doubles[["prior_df"]], var = out$fit_doubles[["prior_var"]]),
    matched_ratio = out$fit_doubles[["matched_ratio"]],
    parameters = length(tumor) + 2L * run$n_genes + run$matched,
    cells = length(tumor) * run$n_genes
  )
}
