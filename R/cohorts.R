# korvel_cohorts(): korvel() over many cohorts, in parallel through
# BiocParallel (suggested): on the cores of one machine (MulticoreParam,
# SnowParam, local batchtools) or as jobs of a batch scheduler
# (BatchtoolsParam on Slurm, SGE, LSF and others; the package ships a Slurm
# template in inst/batchtools). Each cohort is one call of korvel() in a
# worker, on a thread count fixed here and passed to the worker, so that a
# scheduler's job asks for exactly the cores its fits use. A cohort that
# fails, in its fit or because its job was cancelled or killed, comes back
# as a condition that bpok() reports FALSE and one warning names it; the
# other cohorts' results stand, and when none is left the call is an error.

korvel_cohorts <- function(cohorts, ..., BPPARAM = BiocParallel::bpparam()) {
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    stop("korvel_cohorts() runs the cohorts through BiocParallel; install it from ",
         "Bioconductor", call. = FALSE)
  }
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    cohorts_fail("BPPARAM must be a BiocParallel param, such as BiocParallel::MulticoreParam(4), ",
                 "not a ", class(BPPARAM)[1])
  }
  args <- list(...)
  inputs <- cohort_inputs(cohorts, args)
  plan <- cohort_plan(BPPARAM, args$threads, length(inputs))
  args$threads <- plan$threads
  args$groups <- NULL
  args$reference <- NULL

  # A BatchtoolsParam carries the job's cores in its resources: they are set
  # for this call only, and so is stop.on.error = FALSE, which lets the other
  # jobs finish when one is cancelled (a fit's own error never stops a job).
  if (length(plan$fields)) {
    old <- lapply(names(plan$fields), function(f) BPPARAM$field(f))
    names(old) <- names(plan$fields)
    on.exit(for (f in names(old)) BPPARAM$field(f, old[[f]]), add = TRUE)
    for (f in names(plan$fields)) BPPARAM$field(f, plan$fields[[f]])
  }
  runs <- run_cohorts(inputs, args, BPPARAM)

  out <- lapply(names(runs), function(name) {
    run <- runs[[name]]
    if (inherits(run, "condition")) return(cohort_failure(name, run, "worker_comm_error"))
    for (w in run$warnings) {
      warning("korvel_cohorts(): cohort '", name, "': ", w, call. = FALSE)
    }
    if (inherits(run$fit, "error")) cohort_failure(name, run$fit, "remote_error") else run$fit
  })
  names(out) <- names(runs)
  failed <- Filter(function(x) inherits(x, "korvel_cohort_error"), out)
  if (length(failed)) {
    what <- paste0("'", names(failed), "': ", vapply(failed, conditionMessage, ""),
                   collapse = "; ")
    if (length(failed) == length(out)) {
      text <- paste0("korvel_cohorts(): every cohort failed (", length(out), " of ",
                     length(out), "): ", what)
      stop(korvel_condition(text, failures = failed))
    }
    warning("korvel_cohorts(): ", length(failed), " of ", plural(length(out), "cohort"),
            " failed, the others are kept: ", what, call. = FALSE)
  }
  out
}

# The cohorts as korvel()'s inputs: a named list of lists with expr, groups
# and reference. Checked here, before any worker starts.
cohort_inputs <- function(cohorts, args) {
  if (!is.list(cohorts) || is.data.frame(cohorts) || length(cohorts) == 0L) {
    cohorts_fail("cohorts must be a named list of cohorts, each a list with expr and groups ",
                 "or a SummarizedExperiment or ExpressionSet")
  }
  labels <- names(cohorts)
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels))) {
    cohorts_fail("every cohort needs a name (names(cohorts))")
  }
  if (anyDuplicated(labels)) {
    cohorts_fail("the cohort name '", labels[anyDuplicated(labels)], "' stands twice")
  }
  if ("expr" %in% names(args)) {
    cohorts_fail("the data come with each cohort; expr = cannot be given for all of them")
  }
  out <- lapply(labels, function(name) {
    cohort <- cohorts[[name]]
    if (is_summarized_experiment(cohort) || is_expression_set(cohort)) {
      if (is.null(args$groups)) {
        cohorts_fail("cohort '", name, "' is a ", class(cohort)[1], ": give groups = , the ",
                     "name of the colData column that holds the groups")
      }
      return(list(expr = cohort, groups = args$groups, reference = args$reference))
    }
    if (!is.list(cohort) || is.data.frame(cohort)) {
      cohorts_fail("cohort '", name, "' is a ", class(cohort)[1], "; each cohort is a list ",
                   "with expr and groups (and reference for method = \"reference\"), or a ",
                   "SummarizedExperiment or ExpressionSet")
    }
    extra <- setdiff(names(cohort), c("expr", "groups", "reference"))
    if (length(extra) || is.null(names(cohort)) || any(!nzchar(names(cohort)))) {
      cohorts_fail("cohort '", name, "' may hold only expr, groups and reference",
                   if (length(extra)) paste0(", not ", extra[1]))
    }
    if (is.null(cohort$expr)) cohorts_fail("cohort '", name, "' has no expr")
    groups <- if (is.null(cohort$groups)) args$groups else cohort$groups
    if (is.null(groups)) cohorts_fail("cohort '", name, "' has no groups")
    reference <- if (is.null(cohort$reference)) args$reference else cohort$reference
    list(expr = cohort$expr, groups = groups, reference = reference)
  })
  names(out) <- labels
  out
}

cohorts_fail <- function(...) {
  condition <- korvel_condition(paste0("korvel_cohorts(): ", ...))
  stop(condition)
}

# The batchtools back ends that run their jobs on this machine; every other
# one submits them to a scheduler.
kLocalBatchtools <- c("multicore", "socket", "interactive")

# The library's threads in every worker, and the fields of a BatchtoolsParam
# to set for the call. On a scheduler a job's threads are its cores
# (resources$ncpus, which the shipped template gives as --cpus-per-task),
# taken from ncpus or from threads =, and 1 when neither is given: a job
# never takes the whole node. Elsewhere the workers share this machine's
# cores: threads = , or ncpus of a local BatchtoolsParam, or the cores that
# korvel() would use alone split evenly between the workers.
cohort_plan <- function(BPPARAM, threads, n_cohorts) {
  if (!is.null(threads)) threads <- cohort_count(threads, "threads", 0L)
  fields <- list()
  ncpus <- NULL
  if (methods::is(BPPARAM, "BatchtoolsParam")) {
    resources <- BPPARAM$resources
    if (!is.null(resources$ncpus)) {
      ncpus <- cohort_count(resources$ncpus, "the BatchtoolsParam's resources$ncpus", 1L)
      if (!is.null(threads) && threads != ncpus) {
        cohorts_fail("threads = ", threads, " and the BatchtoolsParam's resources$ncpus = ",
                     ncpus, " differ: every job asks for ncpus cores and its fits run on as ",
                     "many threads; give one of them")
      }
    }
    fields$stop.on.error <- FALSE
    if (!(BiocParallel::bpbackend(BPPARAM) %in% kLocalBatchtools)) {
      if (identical(threads, 0L)) {
        cohorts_fail("threads = 0 (every core) cannot be a scheduler job's request: give ",
                     "the number of cores of every job, as threads = or resources = ",
                     "list(ncpus = )")
      }
      threads <- if (!is.null(ncpus)) ncpus else if (!is.null(threads)) threads else 1L
      resources$ncpus <- threads
      fields$resources <- resources
      return(list(threads = threads, fields = fields))
    }
  }
  if (is.null(threads)) threads <- ncpus
  if (is.null(threads)) {
    workers <- min(BiocParallel::bpnworkers(BPPARAM), n_cohorts)
    cores <- default_threads()
    if (cores == 0L) cores <- available_cores()
    threads <- as.integer(max(1L, cores %/% max(1L, workers)))
  }
  list(threads = threads, fields = fields)
}

cohort_count <- function(value, name, min) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value != round(value) ||
      value < min || value > .Machine$integer.max) {
    cohorts_fail(name, " must be one whole number from ", min, " to ", .Machine$integer.max)
  }
  as.integer(value)
}

# The cohorts through bplapply, each element run_cohort()'s list or a
# condition of a failure outside the fit. A batchtools job that ended
# without a result (cancelled, or killed over a time or memory limit) makes
# bplapply stop for all; the results of the other jobs are then read from
# the registry, which stays until this call stops the param. Any other
# failure of the back end leaves no result to keep.
run_cohorts <- function(inputs, args, BPPARAM) {
  batch <- methods::is(BPPARAM, "BatchtoolsParam")
  if (batch) {
    if (!BiocParallel::bpisup(BPPARAM)) {
      BiocParallel::bpstart(BPPARAM)
      on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
    }
    earlier <- batchtools::findJobs(reg = BPPARAM$registry)$job.id
  }
  runs <- tryCatch(
    BiocParallel::bptry(BiocParallel::bplapply(inputs, run_cohort, args = args,
                                               BPPARAM = BPPARAM)),
    error = function(e) e
  )
  if (!inherits(runs, "condition")) return(runs)
  if (batch) {
    ids <- setdiff(batchtools::findJobs(reg = BPPARAM$registry)$job.id, earlier)
    if (length(ids) == length(inputs)) {
      out <- job_results(BPPARAM$registry, ids, runs, BiocParallel::bpbackend(BPPARAM))
      names(out) <- names(inputs)
      return(out)
    }
  }
  cohorts_fail("the ", class(BPPARAM)[1], " back end failed, so no cohort's result came ",
               "back (a worker may have died): ", conditionMessage(runs))
}

# What each job left: its result, or a condition saying why it has none.
# Jobs still queued or running (the param's timeout has passed) are cancelled
# so that none is left behind.
job_results <- function(registry, ids, e, backend) {
  batchtools::syncRegistry(reg = registry)
  running <- batchtools::findOnSystem(ids, reg = registry)$job.id
  if (length(running)) suppressMessages(batchtools::killJobs(running, reg = registry))
  jobs <- as.data.frame(batchtools::getJobTable(ids, reg = registry))
  lapply(seq_along(ids), function(i) {
    id <- ids[i]
    job <- jobs[jobs$job.id == id, ]
    if (!is.na(job$done) && is.na(job$error)) return(batchtools::loadResult(id, reg = registry))
    batch <- if (is.na(job$batch.id)) "" else paste0(" (batch job ", job$batch.id, ")")
    reason <- if (!is.na(job$error)) {
      paste0("its job failed", batch, ": ", job$error)
    } else if (is.na(job$submitted)) {
      paste0("its job was not submitted: ", conditionMessage(e))
    } else if (id %in% running) {
      paste0("its job had not finished within the param's timeout and was cancelled", batch)
    } else {
      paste0("its job ended without a result", batch, ": ",
             lost_job_cause(registry, id, job$batch.id, backend))
    }
    structure(class = c("error", "condition"), list(message = reason, call = NULL))
  })
}

# Why a job ended without a result: Slurm's final state of it (sacct where
# accounting is on, else scontrol while the controller still knows the job),
# or the scheduler's own line in the job's log, such as Slurm's
# "*** JOB 12 ON node1 CANCELLED AT 2024-05-01T10:00:00 ***".
lost_job_cause <- function(registry, id, batch_id, backend) {
  run <- function(command, args) {
    out <- suppressWarnings(tryCatch(system2(command, args, stdout = TRUE, stderr = FALSE),
                                     error = function(e) character()))
    out[nzchar(trimws(out))]
  }
  if (identical(backend, "slurm") && !is.na(batch_id)) {
    state <- run("sacct", c("-n", "-X", "-P", "-o", "State", "-j", batch_id))
    if (!length(state)) {
      state <- run("scontrol", c("-o", "show", "job", batch_id))
      state <- sub("^.*\\bJobState=([A-Z_]+).*$", "\\1", grep("JobState=", state, value = TRUE))
    }
    state <- sub(" .*$", "", trimws(state[1]))
    if (length(state) && !is.na(state) && nzchar(state)) {
      return(paste0("Slurm reports it ", state))
    }
  }
  log <- tryCatch(batchtools::getLog(id, reg = registry), error = function(e) character())
  notice <- grep("[*]{3} .* [*]{3}", log, value = TRUE)
  if (length(notice)) return(sub("^.*([*]{3} .* [*]{3}).*$", "\\1", notice[1]))
  "it was cancelled, or stopped by the scheduler (a time or memory limit, a failed node)"
}

# A failed cohort as bptry() gives failed elements: a condition of class
# "bperror" (remote_error for the fit's own error, worker_comm_error where
# the worker or job was lost), so that bpok() reports it FALSE; the fit's
# own classes (korvel_error, korvel_unfitted_error) stay.
cohort_failure <- function(name, condition, type) {
  own <- setdiff(class(condition), c("korvel_cohort_error", "bperror", "error", "condition"))
  if (!any(own %in% BiocParallel::bperrorTypes())) own <- c(own, type)
  structure(class = c("korvel_cohort_error", own, "bperror", "error", "condition"),
            list(message = conditionMessage(condition), call = conditionCall(condition),
                 cohort = name))
}

purity.korvel_cohort_error <- function(object, ...) {
  text <- paste0("purity(): cohort '", object$cohort, "' failed, so it has no purities: ",
                 conditionMessage(object))
  stop(korvel_condition(text))
}

# One cohort in a worker: korvel() called with symbols, so that the result's
# call names the arguments instead of holding the data; its warnings kept to
# be given again by name; an error kept as the result.
run_cohort <- function(input, args) {
  old <- options(korvel.progress = FALSE)
  on.exit(options(old))
  values <- c(input[!vapply(input, is.null, logical(1))], args)
  env <- list2env(values, parent = asNamespace("korvelv1"))
  call <- as.call(c(quote(korvel), stats::setNames(lapply(names(values), as.name), names(values))))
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
