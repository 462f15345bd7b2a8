# The table of cases that R and the command-line tool both run
# (fixtures/front-ends/cases.tsv, described there): the same starts, the same
# warnings, the same kind of interval and the same refusals, by the rules the
# library holds for both; and, when the tool is at hand (KORVEL_CLI, the path
# of a korvel built from the same sources, as CTest gives it), the same
# purities, bootstrap replicates and interval bounds to the bit.

front_end_path <- function(...) test_path("fixtures", "front-ends", ...)

front_end_cases <- function() {
  utils::read.delim(front_end_path("cases.tsv"), comment.char = "#", colClasses = "character")
}

# A data set of the table as korvel() takes it: the matrix with its names,
# the groups by label, and the reference of the folder, if any. The values
# are multiples of 2^-10 written exactly, so R reads the doubles korvel reads.
# A folder of counts holds counts.tsv in place of expression.tsv, and one of
# genes given genes.txt.
front_end_data <- function(name) {
  counts <- file.exists(front_end_path(name, "counts.tsv"))
  e <- utils::read.delim(front_end_path(name, if (counts) "counts.tsv" else "expression.tsv"),
                         row.names = 1L, check.names = FALSE)
  g <- utils::read.delim(front_end_path(name, "groups.tsv"), colClasses = "character")
  ref_file <- front_end_path(name, "reference.tsv")
  reference <- if (file.exists(ref_file)) as.matrix(utils::read.delim(ref_file, row.names = 1L))
  genes_file <- front_end_path(name, "genes.txt")
  list(expr = as.matrix(e), groups = g$group[match(colnames(e), g$sample)],
       reference = reference, genes = if (file.exists(genes_file)) readLines(genes_file))
}

# The kinds of problem that warnings tell of, in the table's words; each
# front end's wording of each kind.
kFrontEndKinds <- list(
  few_replicates = c(r = "bootstrap replicates are few for",
                     cli = "bootstrap replicates? (is|are) few for"),
  outside_bootstrap = c(r = "lies outside its", cli = "lies outside its bootstrap interval"),
  at_bound = c(r = "at a bound of the", cli = "lies at a bound of the fit's range"),
  starts_disagree = c(r = "purities differ by up to|ended at another optimum",
                      cli = "differs by up to|converged to a lower maximum"),
  step_cap = c(r = "stopped at the minimiser's step cap",
               cli = "stopped at the minimiser's step cap"),
  not_converged = c(r = "did not converge", cli = "stopped before it converged"),
  few_informative = c(r = "cells are informative \\(",
                      cli = "mixed cells \\(.*\\) were informative"),
  one_direction = c(r = "lie in one direction", cli = "lie in one direction"),
  natural_log = c(r = "looks like natural-log expression",
                  cli = "look like natural-log expression"),
  large = c(r = "unusually large for log2 expression", cli = "unusually large for log2 expression"),
  no_information = c(r = "no information interval for", cli = "no information interval \\(lower"),
  singular = c(r = "is not positive definite at the fit",
               cli = "is not positive definite at the result"),
  replicate_nan = c(r = "gave no purity for", cli = "replicate purit(y is|ies are) NaN"),
  too_few_genes = c(r = "the purities rest on [0-9]+ informative genes? ",
                    cli = "the purities rest on [0-9]+ informative genes? "),
  ratio_at_bound = c(r = "variance ratio .* stopped at its (lower|upper) bound",
                     cli = "variance ratio .* stopped at its (lower|upper) bound"),
  eb_limits = c(r = "empirical-Bayes fit has [0-9]+ tumor samples?, fewer|priors of the genes' tumor parameters to [0-9]+ genes?, fewer",
                cli = "empirical-Bayes fit has [0-9]+ tumor samples?, fewer|priors of the genes' tumor parameters to [0-9]+ genes?, fewer"),
  wide_intervals = c(r = "intervals of [0-9]+ purit(y is|ies are) wider than",
                     cli = "intervals of [0-9]+ purit(y is|ies are) wider than"),
  eb_not_positive = c(r = "curvature at the empirical-Bayes fit's result is not positive",
                      cli = "curvature at the empirical-Bayes fit's result is not positive"),
  eb_not_finite = c(r = "the empirical-Bayes fit could not start",
                    cli = "the empirical-Bayes fit could not start"),
  degenerate = c(r = "indistinguishable from the normal samples|do not determine the purities",
                 cli = "indistinguishable from the normal samples|do not determine the purities")
)
kFrontEndRefusals <- list(
  unpaired = c(r = "does not directly follow a normal sample|is a tumor sample;",
               cli = "which is not a normal sample|is the first sample"),
  log10 = c(r = "looks like log10 expression", cli = "look like log10 expression"),
  tiny = c(r = "lies beyond -1 to 1", cli = "lies beyond -1 to 1"),
  z_scored = c(r = "looks z-scored", cli = "look z-scored"),
  centred = c(r = "looks centred", cli = "look centred"),
  linear = c(r = "looks like linear-scale expression", cli = "look like linear-scale expression")
)

kinds_of <- function(lines, side, table = kFrontEndKinds) {
  hit <- vapply(table, function(p) any(grepl(p[[side]], lines)), logical(1))
  if (any(hit)) paste(sort(names(table)[hit]), collapse = ",") else "-"
}

# One case through korvel(): its fit (or error) and its warnings.
run_r_case <- function(case) {
  d <- front_end_data(case$data)
  args <- list(groups = d$groups, design = case$design, method = case$method,
               starts = as.integer(case$starts), bootstrap = as.integer(case$bootstrap),
               threads = 2)
  args[[if (case$input == "counts") "counts" else "expr"]] <- d$expr
  if (case$input == "genes") args$genes <- d$genes
  if (case$input == "no_select") args$select <- FALSE
  if (case$method == "reference") args$reference <- d$reference
  warnings <- character()
  fit <- tryCatch(
    withCallingHandlers(do.call(korvel, args), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    korvel_error = function(e) e)
  list(fit = fit, warnings = warnings)
}

# One case through korvel: its exit status, standard error and output folder.
run_cli_case <- function(cli, case, out) {
  dir <- front_end_path(case$data)
  data <- if (case$input == "counts") c("--counts", file.path(dir, "counts.tsv"))
          else c("--expr", file.path(dir, "expression.tsv"))
  args <- c(data, "--groups", file.path(dir, "groups.tsv"),
            "--out", out, "--design", case$design, "--method", case$method, "--quiet",
            "--threads", "2")
  if (case$input == "genes") args <- c(args, "--genes", file.path(dir, "genes.txt"))
  if (case$input == "no_select") args <- c(args, "--no-select")
  if (case$method != "reference") args <- c(args, "--starts", case$starts)
  if (case$method == "reference") args <- c(args, "--reference", file.path(dir, "reference.tsv"))
  if (case$bootstrap != "0") args <- c(args, "--bootstrap", case$bootstrap)
  err <- tempfile()
  on.exit(unlink(err))
  status <- system2(cli, args, stdout = FALSE, stderr = err)
  list(status = status, errors = readLines(err))
}

# A tab-separated output file as text, the numbers as written.
read_text_table <- function(path) {
  utils::read.delim(path, colClasses = "character", check.names = FALSE)
}

test_that("R and the command-line tool fit from the same starts, warn alike and refuse alike", {
  cli <- Sys.getenv("KORVEL_CLI")
  have_cli <- nzchar(cli) && file.exists(cli)
  for (i in seq_len(nrow(front_end_cases()))) {
    case <- front_end_cases()[i, ]
    label <- case$case
    r <- run_r_case(case)
    if (case$refusal != "-") {
      expect_s3_class(r$fit, "korvel_error")
      expect_identical(kinds_of(conditionMessage(r$fit), "r", kFrontEndRefusals), case$refusal,
                       label = label)
    } else {
      expect_s3_class(r$fit, "korvel")
      expect_identical(kinds_of(r$warnings, "r"), case$warnings, label = label)
      kind <- korvelv1:::default_interval_kind(r$fit)
      expect_identical(if (is.null(kind)) "-" else kind, case$interval, label = label)
      if (case$start_purity != "-") {
        expect_identical(paste(sprintf("%.17g", r$fit$fit$starts$purity), collapse = ","),
                         case$start_purity, label = label)
      }
    }
    if (!have_cli) next
    out <- tempfile("korvel-front-end-")
    on.exit(unlink(out, recursive = TRUE), add = TRUE)
    tool <- run_cli_case(cli, case, out)
    warned <- sub("^korvel: warning: ", "", grep("^korvel: warning: ", tool$errors, value = TRUE))
    if (case$refusal != "-") {
      expect_identical(tool$status, 2L, label = label)
      expect_identical(kinds_of(tool$errors, "cli", kFrontEndRefusals), case$refusal,
                       label = label)
      next
    }
    expect_identical(tool$status, 0L, label = label)
    expect_identical(kinds_of(warned, "cli"), case$warnings, label = label)
    # The same purities and replicates, to the bit: the tool's %.17g text.
    purity <- read_text_table(file.path(out, "purity.tsv"))
    expect_identical(purity$sample, names(r$fit$purity), label = label)
    expect_identical(purity$purity, sprintf("%.17g", r$fit$purity), label = label)
    if (case$start_purity != "-") {
      # The exact fit's rows (all of them, or those marked exact).
      starts <- read_text_table(file.path(out, "fit.tsv"))
      if (!is.null(starts$fit)) starts <- starts[starts$fit == "exact", ]
      expect_identical(paste(starts$start_purity, collapse = ","), case$start_purity,
                       label = label)
    }
    # The same intervals, to the bit: lower and upper the default interval,
    # bootstrap_lower and bootstrap_upper the bootstrap's beside an
    # information interval.
    text <- function(x) unname(ifelse(is.na(x), "NaN", sprintf("%.17g", x)))
    if (case$interval != "-") {
      bounds <- suppressWarnings(confint(r$fit))
      expect_identical(purity$lower, text(bounds[, 1]), label = label)
      expect_identical(purity$upper, text(bounds[, 2]), label = label)
    } else {
      expect_null(purity$lower, label = label)
    }
    if (case$interval == "information" && case$bootstrap != "0") {
      bounds <- suppressWarnings(confint(r$fit, method = "bootstrap"))
      expect_identical(purity$bootstrap_lower, text(bounds[, 1]), label = label)
      expect_identical(purity$bootstrap_upper, text(bounds[, 2]), label = label)
    }
    # The same genes set the purities, of those fitted (genes.tsv says which
    # where some did not).
    genes <- read_text_table(file.path(out, "genes.tsv"))
    fitted <- !is.na(r$fit$tumor_mean[genes$gene])
    sets <- if (is.null(genes$sets_purity)) rep(TRUE, nrow(genes)) else genes$sets_purity == "yes"
    expect_identical(sets[fitted], unname(r$fit$purity_genes[genes$gene][fitted]), label = label)
    if (case$bootstrap != "0") {
      replicates <- read_text_table(file.path(out, "bootstrap.tsv"))
      expect_identical(unname(as.matrix(replicates[, -1L])),
                       unname(matrix(sprintf("%.17g", r$fit$bootstrap),
                                     nrow(r$fit$bootstrap))), label = label)
    }
  }
})

test_that("the library's chi-square quantile is R's qchisq", {
  # The exact fit's starts disagree beyond half its 0.95 quantile with one
  # degree of freedom per tumor sample: 2 to some thousands of them.
  df <- c(2:200, seq(250, 5000, by = 50))
  relative <- function(a, b) max(abs(a / b - 1))
  expect_lt(relative(korvelv1:::chisq_quantile(0.95, df), stats::qchisq(0.95, df)), 1e-10)
  p <- c(1e-8, 0.01, 0.5, 0.9, 0.999)
  expect_lt(relative(korvelv1:::chisq_quantile(p, 12), stats::qchisq(p, 12)), 1e-10)
})

test_that("the library's lines reach R's console as the tool prints them, byte for byte", {
  cli <- Sys.getenv("KORVEL_CLI")
  skip_if_not(nzchar(cli) && file.exists(cli), "the command-line tool (KORVEL_CLI) is not at hand")
  dir <- front_end_path("model")
  d <- front_end_data("model")
  console <- capture.output(fit <- suppressWarnings(
    korvel(d$expr, d$groups, method = "joint", starts = 2, threads = 1, verbose = TRUE)))
  r_text <- paste0(paste(console, collapse = "\n"), "\n")
  out <- tempfile("korvel-lines-")
  printed <- tempfile()
  on.exit(unlink(c(out, printed), recursive = TRUE), add = TRUE)
  status <- system2(cli, c("--expr", file.path(dir, "expression.tsv"), "--groups",
                           file.path(dir, "groups.tsv"), "--out", out, "--method", "joint",
                           "--starts", "2", "--threads", "1", "--verbose"),
                    stdout = printed, stderr = FALSE)
  expect_identical(status, 0L)
  tool_text <- readChar(printed, file.size(printed), useBytes = TRUE)
  # The tool adds lines of its own before and after the library's.
  expect_gt(length(console), 10L)
  expect_true(grepl(r_text, tool_text, fixed = TRUE, useBytes = TRUE))
})
