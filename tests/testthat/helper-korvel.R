# Shared helpers of the R tests: the fixtures (inputs written by
# tools/r-fixture-inputs.R, expected outputs by tools/update-fixtures from the
# C++ build), the comparisons with them, and small data sets drawn from the
# model.

fixture_tokens <- function(path) {
  lines <- sub("#.*$", "", readLines(path))
  scan(text = lines, what = "", quiet = TRUE)
}

# Exact hexadecimal doubles (C's %a). R's reader flushes subnormal hexadecimal
# values to zero, so those are read scaled by 2^600 and scaled back exactly.
hex_double <- function(s) {
  v <- suppressWarnings(as.numeric(s))
  parts <- regmatches(s, regexec("^(-?0x[0-9a-f.]+)p([-+][0-9]+)$", s))
  small <- which(lengths(parts) == 3L & v == 0 & !grepl("^-?0x0p", s))
  for (i in small) {
    v[i] <- as.numeric(paste0(parts[[i]][2], "p", as.integer(parts[[i]][3]) + 600L)) *
      2^-600
  }
  if (anyNA(v)) stop("not a hexadecimal double: ", s[is.na(v)][1])
  v
}

# A reader of "keyword value..." token streams.
token_reader <- function(tokens, what) {
  at <- 0L
  function(keyword, n = 1L) {
    if (at >= length(tokens) || tokens[at + 1L] != keyword) {
      stop(what, ": expected '", keyword, "' at token ", at + 1L)
    }
    values <- tokens[at + 1L + seq_len(n)]
    at <<- at + 1L + n
    values
  }
}

# A fixture: its inputs in korvel()'s terms and as the library's arguments,
# and the outputs that the C++ build computed from them.
read_fixture <- function(name) {
  take <- token_reader(fixture_tokens(test_path("fixtures", paste0(name, ".in"))), name)
  n_samples <- as.integer(take("samples"))
  n_genes <- as.integer(take("genes"))
  matched <- as.integer(take("matched"))
  # The fixture files name the method code "opt", as the library's argument was
  # once called; 1 is the reference fit.
  method_code <- as.integer(take("opt"))
  starts <- as.integer(take("starts"))
  human <- as.integer(take("human"))
  seed <- take("seed", 3L)
  groups <- as.integer(take("groups", n_samples))
  expr <- matrix(hex_double(take("expr", n_samples * n_genes)), n_genes, n_samples)
  dimnames(expr) <- list(
    sprintf("g%02d", seq_len(n_genes)),
    ifelse(groups == 1L, "T", "N")
  )
  colnames(expr) <- paste0(colnames(expr), ave(groups, groups, FUN = seq_along))
  reference <- NULL
  if (method_code == 1L) {
    reference <- matrix(hex_double(take("reference", 2L * n_genes)), n_genes, 2L,
                        dimnames = list(rownames(expr), c("mean", "var")))
  }

  take <- token_reader(fixture_tokens(test_path("fixtures", paste0(name, ".out"))),
                       paste0(name, ".out"))
  status <- as.integer(take("status"))
  expected <- list(
    status = status,
    purity = hex_double(take("purity", n_samples)),
    result = hex_double(take("result", n_samples * n_genes)),
    normal_mean = hex_double(take("normal_mean", n_genes)),
    normal_var = hex_double(take("normal_var", n_genes)),
    tumor_mean = hex_double(take("tumor_mean", n_genes)),
    tumor_var = hex_double(take("tumor_var", n_genes))
  )

  list(
    name = name, expr = expr, groups = groups, seed = seed, reference = reference,
    design = if (matched == 1L) "matched" else "unmatched",
    method = if (method_code == 1L) "reference" else "joint",
    starts = starts, integration = if (human == 1L) "fixed" else "adaptive",
    native = list(matched = matched, method_code = method_code, starts = starts, human = human),
    expected = expected
  )
}

fixture_names <- function() {
  sub("\\.in$", "", list.files(test_path("fixtures"), pattern = "\\.in$"))
}

# korvel() on a fixture, with its settings; ... overrides them. The fixtures
# are tiny, and some of their fits draw korvel()'s warnings about how the fit
# went; the tests of those warnings are in test-honest.R.
korvel_fixture <- function(f, ...) {
  args <- list(
    expr = f$expr, groups = f$groups, design = f$design, method = f$method,
    reference = f$reference, starts = f$starts, integration = f$integration,
    seed = f$seed
  )
  suppressWarnings(do.call(korvel, utils::modifyList(args, list(...))))
}

# The messages of the warnings that code gives, and its value.
warnings_of <- function(code) {
  messages <- character()
  value <- withCallingHandlers(code, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

# Identical bits: equal values, equal signs of zeros, NaN where NaN is
# expected (the payload of a NaN is not compared). For results of this build
# compared with each other.
expect_same_bits <- function(actual, expected, what) {
  actual <- as.vector(actual)
  expect_identical(actual, expected, label = what)
  keep <- !is.nan(expected)
  expect_true(identical(actual[keep], expected[keep], num.eq = FALSE),
              label = paste(what, "(signs of zeros)"))
}

# Results compared with the fixtures' expected outputs. Those were computed by
# the C++ build on the machine that made them, and the test command checks
# that its own C++ build still computes them (CTest's r_fixtures_current), so
# it sets KORVEL_EXACT_FIXTURES=true and R must give the same bits. Elsewhere
# (another compiler, C library or processor) last bits may differ, the
# minimiser may then take a slightly different path to the same optimum, and
# the values are compared within a relative tolerance of 1e-4 (as all.equal
# measures it), far below what a fault in the computation changes.
exact_fixtures <- function() identical(Sys.getenv("KORVEL_EXACT_FIXTURES"), "true")

expect_fixture <- function(actual, expected, what) {
  if (exact_fixtures()) {
    expect_same_bits(actual, expected, what)
  } else {
    expect_equal(as.vector(actual), expected, tolerance = 1e-4, label = what)
  }
}

# Log2 expression drawn from the model: normal cells N(muN, sd^2), tumor
# cells N(muT, sd^2) with muT = muN + N(0, shift^2), a tumor sample of purity
# p the log2 of p 2^T + (1 - p) 2^N. R's generator is the same on every
# platform, so a seed gives the same data everywhere. With matched = TRUE every
# tumor sample follows its patient's normal sample, and its normal part is
# N(that sample's value, ratio sd^2), the matched model of method = "ml";
# normals is then ignored.
# Besides the data: the true purities and the tumor cells' true log2 tumor
# expression (genes x tumor samples).
model_data <- function(genes, normals, purity, seed, sd = 0.25, matched = FALSE, ratio = 0.25,
                       shift = 1.2) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  mu_n <- runif(genes, 5, 11)
  mu_t <- mu_n + rnorm(genes, 0, shift)
  if (matched) normals <- length(purity)
  normal <- matrix(rnorm(genes * normals, mu_n, sd), genes)
  truth <- matrix(0, genes, length(purity))
  tumor <- vapply(seq_along(purity), function(j) {
    t <- rnorm(genes, mu_t, sd)
    truth[, j] <<- t
    n <- if (matched) rnorm(genes, normal[, j], sqrt(ratio) * sd) else rnorm(genes, mu_n, sd)
    log2(purity[j] * 2^t + (1 - purity[j]) * 2^n)
  }, numeric(genes))
  normal_names <- sprintf("N%d", seq_len(normals))
  tumor_names <- sprintf("T%d", seq_along(purity))
  if (matched) {
    expr <- rbind(normal, tumor)
    dim(expr) <- c(genes, 2L * normals)
    samples <- as.vector(rbind(normal_names, tumor_names))
    groups <- rep(0:1, normals)
  } else {
    expr <- cbind(normal, tumor)
    samples <- c(normal_names, tumor_names)
    groups <- rep(0:1, c(normals, length(purity)))
  }
  dimnames(expr) <- list(sprintf("g%02d", seq_len(genes)), samples)
  dimnames(truth) <- list(rownames(expr), tumor_names)
  reference <- cbind(mean = mu_t, var = sd^2)
  rownames(reference) <- rownames(expr)
  list(expr = expr, groups = groups, reference = reference,
       purity = stats::setNames(purity, tumor_names), tumor = truth)
}

# A small draw from the model, 4 normal and 4 tumor samples on 30 genes, that
# the maximum-likelihood fit fits in some milliseconds.
small_draw <- function() model_data(30, 4, c(0.3, 0.5, 0.7, 0.9), 4)

# A small data set that passes every check: the unmatched fixture's data.
valid_input <- function() {
  f <- read_fixture("unmatched-joint")
  list(expr = f$expr, groups = f$groups)
}

# code evaluated with the options opts (a list; NULL leaves them as they are).
with_options <- function(opts, code) {
  if (is.null(opts)) return(code)
  old <- options(opts)
  on.exit(options(old))
  code
}

# code evaluated with the environment variables vars set ("" unsets one).
with_envvars <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  set <- function(v) {
    for (name in names(v)) {
      if (is.na(v[[name]]) || !nzchar(v[[name]])) Sys.unsetenv(name)
      else do.call(Sys.setenv, as.list(v[name]))
    }
  }
  set(vars)
  on.exit(set(old))
  code
}
