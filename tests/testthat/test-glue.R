# The package's calls into the library: registered .Call routines that check
# their arguments (an R error naming the routine and the argument, never a
# crash), beside korvelft, which stays a .C routine for hosts that call it as
# specified.

# Every .Call routine with valid arguments, each of a kind whose wrong forms
# spoil() makes; extra: spoilt arguments beyond those, with the argument
# their error names.
glue_cases <- function() {
  d <- small_draw()
  x <- d$expr
  g <- as.integer(d$groups)
  n <- ncol(x)
  o <- korvelv1:::ml_defaults()
  words <- c("123456789", "362436069", "521288629")
  counts <- round(2^x)
  sizes <- colSums(counts)
  arg <- function(kind, value) list(kind = kind, value = value)
  data <- arg("finite_matrix", x)
  data_any <- arg("matrix", x)
  groups <- arg("integers", g)
  matched <- arg("flag", FALSE)
  options <- arg("options", o)
  seed <- arg("words", words)
  per_sample <- arg("doubles", rep(0.5, n))
  four <- arg("doubles_any", c(0.2, 0.4, 0.6, 0.8))
  level <- arg("number", 0.9)
  list(
    korvel_r_progress = list(args = list(fn = arg("fn", NULL))),
    korvel_r_console = list(args = list(verbose = arg("flag", FALSE),
                                        capture = arg("flag", FALSE))),
    korvel_r_errors = list(args = list()),
    korvel_r_take_interrupt = list(args = list()),
    korvel_r_set_threads = list(args = list(n = arg("integer", 1L))),
    korvel_r_fit = list(args = list(
      data = data, groups = groups, matched = matched, method = arg("integer", 0L),
      ref = arg("finite_doubles", double(2 * nrow(x))), starts = arg("integer", 2L),
      human = arg("integer", 1L), seed = seed)),
    korvel_r_ml_defaults = list(args = list()),
    korvel_r_ml_fit = list(args = list(data = data_any, groups = groups, matched = matched,
                                       options = options)),
    korvel_r_eb_fit = list(args = list(data = data_any, groups = groups, matched = matched,
                                       options = options)),
    korvel_r_profile_loglik = list(args = list(data = data_any, groups = groups,
                                               matched = matched, options = options,
                                               purity = per_sample)),
    korvel_r_ml_genes_at_purity = list(args = list(
      data = data_any, groups = groups, matched = matched, options = options,
      purity = per_sample, ratio = arg("number", 1))),
    korvel_r_bootstrap = list(args = list(
      data = data, groups = groups, matched = matched, method = arg("integer", 0L),
      ref = arg("finite_doubles", double(2 * nrow(x))), starts = arg("integer", 1L),
      human = arg("integer", 1L), seed = seed, replicates = arg("count", 1L))),
    korvel_r_bootstrap_exact = list(args = list(
      data = data_any, groups = groups, matched = matched, options = options, seed = seed,
      replicates = arg("count", 1L), eb = arg("flag", FALSE))),
    korvel_r_percentile_intervals = list(args = list(
      values = arg("matrix", matrix(seq(0.05, 1, by = 0.05), 5)), level = level)),
    korvel_r_ml_start_purities = list(args = list(options = options, n = arg("count", 4L))),
    korvel_r_ml_bad_option = list(args = list(options = options)),
    korvel_r_chisq_quantile = list(args = list(p = arg("doubles_any", c(0.5, 0.9)),
                                               df = arg("doubles", c(1, 2)))),
    korvel_r_rule_threshold = list(args = list(rule = arg("integer", 0L))),
    korvel_r_joint_starts_disagree = list(args = list(
      start_purity = arg("matrix", matrix(0.5, 4, 2)),
      start_capped = arg("flags", c(FALSE, TRUE)),
      chosen = arg("integer", 0L), groups = arg("integers", rep(1L, 4)))),
    korvel_r_ml_starts_disagree = list(args = list(
      start_loglik = arg("doubles_any", c(-10, -12)), start_stop = arg("integers", c(0L, 0L)),
      chosen = arg("integer", 0L), tumors = arg("integer", 4L))),
    korvel_r_bootstrap_too_few = list(args = list(replicates = arg("integer", 10L),
                                                  level = level)),
    korvel_r_bootstrap_advised = list(args = list(level = level)),
    korvel_r_bootstrap_checks = list(args = list(
      replicate_purity = arg("matrix", matrix(0.5, 4, 3)), purity = four,
      lower = arg("doubles", rep(0.1, 4)), upper = arg("doubles", rep(0.9, 4)), level = level)),
    korvel_r_information_interval = list(args = list(purity = four,
                                                     se = arg("doubles", rep(0.2, 4)),
                                                     level = level,
                                                     at_bound = arg("integers", rep(0L, 4)))),
    korvel_r_wide_intervals = list(args = list(lower = arg("doubles_any", rep(0.1, 4)),
                                               upper = arg("doubles", rep(0.9, 4)),
                                               parts = arg("doubles", rep(0.01, 16)))),
    korvel_r_ratio_at_bound = list(args = list(ratio = arg("number", 0.05), options = options)),
    korvel_r_eb_limits = list(args = list(tumors = arg("count", 2L), genes = arg("count", 30L))),
    korvel_r_without_interval = list(args = list(purity = four, se = arg("doubles", rep(0.2, 4)),
                                                 at_bound = arg("integers", rep(0L, 4)))),
    korvel_r_zero_variance = list(args = list(normal_var = arg("doubles_any", c(1, 0)),
                                              tumor_var = arg("doubles", c(1, 1)))),
    korvel_r_unpaired_tumor = list(args = list(groups = arg("integers_any", g))),
    korvel_r_few_informative = list(args = list(informative = arg("integer", 3L),
                                                mixed_cells = arg("integer", 10L))),
    korvel_r_default_method = list(args = list(matched = matched)),
    korvel_r_ml_too_few_genes = list(args = list(data = data, groups = groups)),
    korvel_r_far_from_observed = list(
      args = list(deconvolved = arg("matrix", t(x)), data = data_any, groups = groups),
      extra = list(list("deconvolved", x[-1, ], "deconvolved must be samples x genes"))),
    korvel_r_pair_by_patient = list(args = list(
      groups = arg("integers_any", g), patient = arg("strings", rep(c("a", "b", "c", "d"), 2)))),
    korvel_r_reference_columns = list(args = list(names = arg("strings_any", c("mean", "var")))),
    korvel_r_constant_genes = list(args = list(data = data_any, groups = groups)),
    korvel_r_degenerate_data = list(args = list(data = data_any, groups = groups,
                                                matched = matched)),
    korvel_r_fit_problems = list(args = list(
      eb = arg("flag", TRUE), converged = arg("flag", TRUE), stop = arg("integer", 0L),
      eb_converged = arg("flag", FALSE), eb_problem = arg("integer", 0L))),
    korvel_r_expression_scale = list(args = list(data = data, groups = groups)),
    korvel_r_counts_problem = list(args = list(counts = arg("matrix", counts))),
    korvel_r_library_sizes = list(args = list(counts = arg("finite_matrix", counts))),
    korvel_r_tmm_factors = list(args = list(counts = arg("finite_matrix", counts),
                                            library_size = arg("finite_doubles", sizes))),
    korvel_r_log_cpm = list(args = list(counts = arg("finite_matrix", counts),
                                        library_size = arg("finite_doubles", sizes))),
    korvel_r_low_count_genes = list(args = list(counts = arg("finite_matrix", counts),
                                                groups = groups,
                                                library_size = arg("finite_doubles", sizes))),
    korvel_r_select_genes = list(args = list(data = data_any, groups = groups, matched = matched,
                                             eligible = arg("flags", rep(TRUE, nrow(x)))))
  )
}

# The wrong forms of an argument of a kind, by what they get wrong: another
# type, another length, a value that is not a number, NA.
spoil <- function(kind, v) {
  shorter <- function(v) v[-1]
  switch(kind,
    finite_matrix = c(spoil("matrix", v), list(not_finite = replace(v, 2, NaN))),
    matrix = list(not_a_matrix = as.vector(v), integer = array(1L, dim(v))),
    finite_doubles = c(spoil("doubles", v), list(not_finite = replace(v, 1, Inf))),
    doubles = list(integer = seq_along(v), length = shorter(v)),
    doubles_any = list(integer = seq_along(v), character = as.character(v)),
    integers = list(double = as.double(v), length = shorter(v), na = replace(v, 1, NA)),
    integers_any = list(double = as.double(v), na = replace(v, 1, NA)),
    integer = list(double = as.double(v), length = c(v, v), na = NA_integer_),
    count = list(negative = -1L, double = 1),
    flag = list(character = "yes", na = NA, length = c(TRUE, TRUE), two = 2L),
    flags = list(integer = as.integer(v), length = shorter(v), na = replace(v, 1, NA)),
    number = list(integer = 1L, length = c(1, 1)),
    strings = list(numeric = seq_along(v), length = shorter(v)),
    strings_any = list(numeric = seq_along(v)),
    words = list(length = v[1:2], digits = c(v[1:2], "12x"), sign = c(v[1:2], "-1"),
                 too_large = c(v[1:2], "18446744073709551616"), na = c(v[1:2], NA)),
    options = list(not_a_list = unlist(v), empty = list(),
                   double_steps = utils::modifyList(v, list(max_newton = 5)),
                   flag = utils::modifyList(v, list(moderate = 1.5)),
                   integer_starts = utils::modifyList(v, list(start_purity = 1L))),
    fn = list(number = 1)
  )
}

test_that("every .Call routine refuses wrong types and lengths by name", {
  cases <- glue_cases()
  registered <- getDLLRegisteredRoutines("korvelv1")
  # Every routine the package registers has its row here.
  expect_setequal(names(cases), names(registered$.Call))
  call <- function(name, args) {
    do.call(.Call, c(list(get(paste0("C_", name), asNamespace("korvelv1"))), unname(args)))
  }
  previous <- .Call(korvelv1:::C_korvel_r_console, FALSE, FALSE)
  on.exit(.Call(korvelv1:::C_korvel_r_console, previous[[1]], previous[[2]]), add = TRUE)
  for (name in names(cases)) {
    values <- lapply(cases[[name]]$args, `[[`, "value")
    expect_error(call(name, values), NA, label = name)
    expect_identical(registered$.Call[[name]]$numParameters, length(values), label = name)
    for (a in names(values)) {
      spoilt <- spoil(cases[[name]]$args[[a]]$kind, values[[a]])
      for (how in names(spoilt)) {
        wrong <- values
        wrong[a] <- spoilt[how]
        expect_error(call(name, wrong), paste0(name, ": ", a), fixed = TRUE,
                     label = paste(name, a, how))
      }
    }
    for (e in cases[[name]]$extra) {
      wrong <- values
      wrong[e[[1]]] <- list(e[[2]])
      expect_error(call(name, wrong), paste0(name, ": ", e[[3]]), fixed = TRUE,
                   label = paste(name, e[[1]]))
    }
  }
  # The checks ran before anything changed: the console's switches are those
  # set above.
  expect_identical(.Call(korvelv1:::C_korvel_r_console, FALSE, FALSE), c(FALSE, FALSE))
})

test_that("the errors say what the argument must be and what it was", {
  x <- small_draw()$expr
  cases <- list(
    list(quote(.Call(korvelv1:::C_korvel_r_ml_too_few_genes, x, rep(1, ncol(x)))),
         paste("korvel_r_ml_too_few_genes: groups must be an integer vector of length 8, not a",
               "double vector of length 8")),
    list(quote(.Call(korvelv1:::C_korvel_r_library_sizes, as.vector(x))),
         paste("korvel_r_library_sizes: counts must be a double matrix, not a double vector",
               "of length 240")),
    list(quote(.Call(korvelv1:::C_korvel_r_library_sizes, replace(x, 7, NA))),
         "korvel_r_library_sizes: counts must hold finite numbers only; value 7 is NA"),
    list(quote(.Call(korvelv1:::C_korvel_r_ml_bad_option, list())),
         "korvel_r_ml_bad_option: options$start_purity must be a double vector, not NULL"),
    list(quote(.Call(korvelv1:::C_korvel_r_bootstrap_too_few, 10L, "0.9")),
         paste("korvel_r_bootstrap_too_few: level must be one double, not a character vector",
               "of length 1")),
    list(quote(.Call(korvelv1:::C_korvel_r_fit, x, rep(0:1, each = 4), FALSE, 0L,
                     double(2 * nrow(x)), 2L, 1L, c("1", "2", "18446744073709551616"))),
         paste0("korvel_r_fit: seed must be three strings of decimal digits, each at most ",
                "18446744073709551615; word 3 is \"18446744073709551616\""))
  )
  for (case in cases) {
    expect_identical(tryCatch(eval(case[[1]]), error = conditionMessage), case[[2]])
  }
})

test_that("korvelft stays a .C routine with its seed file, results and readers", {
  registered <- getDLLRegisteredRoutines("korvelv1")
  expect_setequal(names(registered$.C),
                  c("korvelft", "korvel_estimates", "korvel_status", "korvel_fit_report"))
  f <- read_fixture("unmatched-joint")
  home <- tempfile("korvelft-")
  dir.create(home)
  old <- setwd(home)
  on.exit(setwd(old), add = TRUE)
  writeLines(paste(f$seed, collapse = " "), "seed.dat")
  n <- ncol(f$expr)
  genes <- nrow(f$expr)
  run <- NULL
  capture.output(run <- .C(korvelv1:::C_korvelft, f$expr, f$groups, n, genes, 64L,
                           f$native$matched, f$native$method_code, double(2 * genes),
                           f$native$starts, f$native$human, purity = double(n),
                           result = double(n * genes)))
  expect_identical(.C(korvelv1:::C_korvel_status, status = -1L)$status, 0L)
  estimates <- .C(korvelv1:::C_korvel_estimates, normal_mean = double(genes),
                  normal_var = double(genes), tumor_mean = double(genes),
                  tumor_var = double(genes))
  expect_fixture(run$purity, f$expected$purity, "purity")
  expect_fixture(run$result, f$expected$result, "result")
  for (part in names(estimates)) expect_fixture(estimates[[part]], f$expected[[part]], part)
})

test_that("percentile intervals leave out the replicates that are not numbers", {
  # A replicate that gave a sample no purity (NaN) leaves that sample's
  # interval to the others, as the library's rule says; the R glue passes it
  # through (.C refused it: "NA/NaN/Inf in foreign function call").
  x <- cbind(c(0.2, 0.4, NaN, 0.6, 0.8), c(0.1, 0.2, 0.3, 0.4, 0.5))
  got <- korvelv1:::percentile_intervals(x, 0.5)
  expected <- rbind(stats::quantile(x[-3, 1], c(0.25, 0.75), names = FALSE),
                    stats::quantile(x[, 2], c(0.25, 0.75), names = FALSE))
  expect_equal(got, expected, tolerance = 1e-15)
  # korvel()'s problems of a bootstrap then say which sample lacks replicates.
  colnames(x) <- c("T1", "T2")
  problems <- korvelv1:::bootstrap_problems(x, c(T1 = 0.5, T2 = 0.3), level = 0.5)
  expect_identical(problems[["bootstrap"]], "1 of 5 bootstrap replicates gave no purity for T1")
})
