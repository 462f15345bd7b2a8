# korvel_cohorts(): korvel() over many cohorts, in parallel through
# BiocParallel (suggested), so that a cluster back end (BatchtoolsParam on
# Slurm or SGE) runs a pan-cancer set as well as the cores of one machine do.
# Each cohort is one call of korvel() in a worker; a failure is kept as its
# condition and reported by name, the other cohorts' results stand.

korvel_cohorts <- function(cohorts, ..., BPPARAM = BiocParallel::bpparam()) {
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    stop("korvel_cohorts() runs the cohorts through BiocParallel; install it from ",
         "Bioconductor", call. = FALSE)
  }
  args <- list(...)
  inputs <- cohort_inputs(cohorts, args)
  workers <- min(BiocParallel::bpnworkers(BPPARAM), length(inputs))
  if (is.null(args$threads)) args$threads <- cohort_threads(BPPARAM, workers)
  args$groups <- NULL
  args$reference <- NULL

  runs <- BiocParallel::bplapply(inputs, run_cohort, args = args, BPPARAM = BPPARAM)

  failed <- character()
  for (name in names(runs)) {
    for (w in runs[[name]]$warnings) {
      warning("korvel_cohorts(): cohort '", name, "': ", w, call. = FALSE)
    }
    if (inherits(runs[[name]]$fit, "error")) {
      failed[[name]] <- conditionMessage(runs[[name]]$fit)
    }
  }
  if (length(failed)) {
    warning("korvel_cohorts(): ", length(failed), " of ", plural(length(runs), "cohort"),
            " failed, the others are kept: ",
            paste0("'", names(failed), "': ", failed, collapse = "; "), call. = FALSE)
  }
  lapply(runs, `[[`, "fit")
}

# The cohorts as korvel()'s inputs: a named list of lists with expr, groups
# and reference. Checked here, before any worker starts.
cohort_inputs <- function(cohorts, args) {
  bad <- function(...) {
    stop(structure(class = c("korvel_error", "error", "condition"),
                   list(message = paste0("korvel_cohorts(): ", ...), call = NULL)))
  }
  if (!is.list(cohorts) || is.data.frame(cohorts) || length(cohorts) == 0L) {
    bad("cohorts must be a named list of cohorts, each a list with expr and groups or a ",
        "SummarizedExperiment or ExpressionSet")
  }
  labels <- names(cohorts)
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels))) {
    bad("every cohort needs a name (names(cohorts))")
  }
  if (anyDuplicated(labels)) {
    bad("the cohort name '", labels[anyDuplicated(labels)], "' stands twice")
  }
  if ("expr" %in% names(args)) {
    bad("the data come with each cohort; expr = cannot be given for all of them")
  }
  out <- lapply(labels, function(name) {
    cohort <- cohorts[[name]]
    if (is_summarized_experiment(cohort) || is_expression_set(cohort)) {
      if (is.null(args$groups)) {
        bad("cohort '", name, "' is a ", class(cohort)[1], ": give groups = , the name ",
            "of the colData column that holds the groups")
      }
      return(list(expr = cohort, groups = args$groups, reference = args$reference))
    }
    if (!is.list(cohort) || is.data.frame(cohort)) {
      bad("cohort '", name, "' is a ", class(cohort)[1], "; each cohort is a list with ",
          "expr and groups (and reference for method = \"reference\"), or a ",
          "SummarizedExperiment or ExpressionSet")
    }
    extra <- setdiff(names(cohort), c("expr", "groups", "reference"))
    if (length(extra) || is.null(names(cohort)) || any(!nzchar(names(cohort)))) {
      bad("cohort '", name, "' may hold only expr, groups and reference",
          if (length(extra)) paste0(", not ", extra[1]))
    }
    if (is.null(cohort$expr)) bad("cohort '", name, "' has no expr")
    groups <- if (is.null(cohort$groups)) args$groups else cohort$groups
    if (is.null(groups)) bad("cohort '", name, "' has no groups")
    reference <- if (is.null(cohort$reference)) args$reference else cohort$reference
    list(expr = cohort$expr, groups = groups, reference = reference)
  })
  names(out) <- labels
  out
}

# Threads of the library per worker, so that workers x threads stays within
# the cores that korvel() would use on its own (threads = NULL). A cluster
# back end runs each worker on a node of its own, where threads = NULL
# resolves on that node.
cohort_threads <- function(BPPARAM, workers) {
  if (methods::is(BPPARAM, "BatchtoolsParam")) return(NULL)
  cores <- default_threads()
  if (cores == 0L) cores <- .C(C_korvel_set_threads, n = 0L)$n
  max(1L, cores %/% max(1L, workers))
}

# One cohort in a worker: korvel() called with symbols, so that the result's
# call names the arguments instead of holding the data; its warnings kept to
# be given again by name; an error kept as the result.
run_cohort <- function(input, args) {
  old <- options(korvel.progress = FALSE)
  on.exit(options(old))
  values <- c(input[!vapply(input, is.null, logical(1))], args)
  env <- list2env(values, parent = asNamespace("korvelv1"))
  call <- as.call(c(quote(korvel), sapply(names(values), as.name, simplify = FALSE)))
  warnings <- character()
  fit <- tryCatch(
    withCallingHandlers(eval(call, env), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) e
  )
  list(fit = fit, warnings = warnings)
}
