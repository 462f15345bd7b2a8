# Shared helpers of the R tests: the bit-for-bit fixtures (inputs written by
# tools/r-fixture-inputs.R, expected outputs by tools/update-fixtures from the
# C++ build) and a comparison that holds only for identical bits.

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
  opt <- as.integer(take("opt"))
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
  if (opt == 1L) {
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
    method = if (opt == 1L) "reference" else "joint",
    starts = starts, integration = if (human == 1L) "fixed" else "adaptive",
    native = list(matched = matched, opt = opt, starts = starts, human = human),
    expected = expected
  )
}

fixture_names <- function() {
  sub("\\.in$", "", list.files(test_path("fixtures"), pattern = "\\.in$"))
}

# korvel() on a fixture, with its settings; ... overrides them.
korvel_fixture <- function(f, ...) {
  args <- list(
    expr = f$expr, groups = f$groups, design = f$design, method = f$method,
    reference = f$reference, starts = f$starts, integration = f$integration,
    seed = f$seed, verbose = FALSE
  )
  do.call(korvel, utils::modifyList(args, list(...)))
}

# Identical bits: equal values, equal signs of zeros, NaN where NaN is
# expected (the payload of a NaN is not compared).
expect_same_bits <- function(actual, expected, what) {
  actual <- as.vector(actual)
  expect_identical(actual, expected, label = what)
  keep <- !is.nan(expected)
  expect_true(identical(actual[keep], expected[keep], num.eq = FALSE),
              label = paste(what, "(signs of zeros)"))
}

# A small data set that passes every check: the unmatched fixture's data.
valid_input <- function() {
  f <- read_fixture("unmatched-joint")
  list(expr = f$expr, groups = f$groups)
}
