# Checks and conversions of korvel()'s arguments. The library trusts its
# caller, so every input is checked before the library is called, and a bad
# one ends in an R error (class "korvel_error") that names the argument and
# the first offending entry; the caller's objects are only read. This file
# holds what every check shares (the error, the wording of positions), the
# methods' needs, and the settings that are one number or flag; the input
# matrix and the reference are input.R's, the groups and the design
# groups.R's, the seed seed.R's.

# The call of korvel() that is being checked, for the errors' "Error in ...".
korvel_call <- function() {
  for (i in rev(seq_len(sys.nframe()))) {
    if (identical(sys.function(i), korvel)) return(sys.call(i))
  }
  NULL
}

# An error condition of class korvel_error (and the classes given before it),
# its message text; fields go into the condition as they are.
korvel_condition <- function(text, class = character(), call = NULL, ...) {
  structure(class = c(class, "korvel_error", "error", "condition"),
            list(message = text, call = call, ...))
}

fail <- function(...) {
  condition <- korvel_condition(paste0(...), call = korvel_call())
  stop(condition)
}

plural <- function(n, one, many = paste0(one, "s")) {
  paste(n, if (n == 1) one else many)
}

# "'name' (row 3)" when there are names, "row 3" when there are none.
position <- function(names, i, what) {
  if (is.null(names) || is.na(names[i]) || names[i] == "") {
    paste(what, i)
  } else {
    sprintf("'%s' (%s %d)", names[i], what, i)
  }
}

# What each method needs of the data and what it gives: its name in
# messages, whether it works in the matched design, the smallest log2 value
# it accepts (its model needs linear values of at least 2^min_log2; the exact
# likelihood's model has no floor, so any finite log2 value), whether it fits
# the exact likelihood's model (the exact and the empirical-Bayes fits, which
# take control = and leave constant genes out), and whether it gives
# information-based intervals of the purities.
kMethods <- list(
  eb = list(label = "empirical-Bayes fit", matched = TRUE, min_log2 = -Inf, exact = TRUE,
            information = TRUE),
  ml = list(label = "maximum-likelihood fit", matched = TRUE, min_log2 = -Inf, exact = TRUE,
            information = TRUE),
  joint = list(label = "joint fit", matched = FALSE, min_log2 = 0, exact = FALSE,
               information = FALSE),
  reference = list(label = "reference fit", matched = TRUE, min_log2 = 0, exact = FALSE,
                   information = FALSE)
)

# method = as given to korvel(): NULL takes the library's default for the
# design (korvel_default_method), else one of the methods by name (partial
# matching, as match.arg()).
pick_method <- function(method, design) {
  if (is.null(method)) return(default_method(design == "matched"))
  if (!is.character(method) || length(method) != 1L || is.na(method)) {
    fail("method must be one of ", paste0("\"", names(kMethods), "\"", collapse = ", "),
         ", or NULL for the default of the design")
  }
  k <- pmatch(method, names(kMethods))
  if (is.na(k)) {
    fail("method = \"", method, "\" is not a method; the methods: ",
         paste0("\"", names(kMethods), "\"", collapse = ", "))
  }
  names(kMethods)[k]
}

# threads = NULL: the option korvel.threads, else the OpenMP variables of the
# environment (OMP_NUM_THREADS, capped by OMP_THREAD_LIMIT), else half of the
# cores this process may use (at least 1), so that a session shared with
# other work keeps cores for it; 2, and at most 2, when _R_CHECK_LIMIT_CORES_
# is set, as the checks of CRAN and Bioconductor require. A number given as
# threads = is used as it is (0: every core).
default_threads <- function() {
  env_number <- function(name) {
    v <- strsplit(Sys.getenv(name), ",", fixed = TRUE)[[1]][1]
    if (length(v) == 1L && !is.na(v) && grepl("^[[:space:]]*[0-9]{1,9}[[:space:]]*$", v) &&
        as.integer(v) >= 1L) as.integer(v) else NA_integer_
  }
  n <- getOption("korvel.threads")
  n <- if (is.null(n)) env_number("OMP_NUM_THREADS")
       else whole_number(n, "getOption(\"korvel.threads\")", 0)
  limit <- env_number("OMP_THREAD_LIMIT")
  check <- toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(check) && check != "FALSE") {
    limit <- min(limit, 2L, na.rm = TRUE)
    if (is.na(n)) n <- 2L
  }
  if (is.na(n)) n <- max(1L, available_cores() %/% 2L)
  if (!is.na(limit) && (n == 0L || n > limit)) n <- limit
  as.integer(n)
}

# The cores this process may run on (its CPU affinity), as the library
# counts them: its thread count in effect for 0. Every call into the library
# sets its own count, so this one is not kept.
available_cores <- function() .Call(C_korvel_r_set_threads, 0L)

whole_number <- function(value, name, min) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value != round(value) || value < min || value > .Machine$integer.max) {
    fail(name, " must be one whole number from ", min, " to ", .Machine$integer.max)
  }
  as.integer(value)
}

flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    fail(name, " must be TRUE or FALSE")
  }
  value
}
