# The seed of korvel(): the three words of the generator state, checked and
# turned into the decimal strings that go to the library as they stand
# (korvel_r_fit in src/r_fits.cpp reads them). Each is a whole number from 0 to
# 2^64 - 1: a double (exact only up to 2^53), an integer, or a string of
# digits, which holds every value of the range exactly.
kMaxWord <- "18446744073709551615"

seed_words <- function(seed) {
  if (inherits(seed, "integer64")) seed <- as.character(seed)
  if (!(is.numeric(seed) || is.character(seed)) || length(seed) != 3L) {
    fail("seed must be three whole numbers from 0 to 2^64 - 1 (the words of the ",
         "generator state), as numbers or strings of digits")
  }
  bad_word <- function(k) {
    fail("seed: entry ", k, " (", if (is.character(seed)) sprintf("\"%s\"", seed[k])
         else format(seed[k], digits = 17), ") is not a whole number from 0 to 2^64 - 1")
  }
  if (is.character(seed)) {
    words <- character(3)
    for (k in seq_len(3L)) {
      s <- seed[k]
      if (is.na(s) || !grepl("^[0-9]+$", s)) bad_word(k)
      s <- sub("^0+(?=[0-9])", "", s, perl = TRUE)
      if (nchar(s) > nchar(kMaxWord) ||
          (nchar(s) == nchar(kMaxWord) && !digits_at_most(s, kMaxWord))) {
        bad_word(k)
      }
      words[k] <- s
    }
    return(words)
  }
  seed <- as.double(seed)
  for (k in seq_len(3L)) {
    # Every double below 2^64 is at most 2^64 - 1 (the largest is 2^64 - 2048).
    if (is.na(seed[k]) || !is.finite(seed[k]) || seed[k] != floor(seed[k]) ||
        seed[k] < 0 || seed[k] >= 2^64) {
      bad_word(k)
    }
  }
  big <- which(seed > 2^53)
  if (length(big) > 0L) {
    warning("seed: entry ", big[1], " is above 2^53, where doubles cannot hold every ",
            "whole number; it is used as ", sprintf("%.0f", seed[big[1]]),
            ". Give large seeds as strings of digits.", call. = FALSE)
  }
  # %.0f prints a whole double exactly; abs() turns -0 into 0.
  sprintf("%.0f", abs(seed))
}

# a <= b for two strings of decimal digits of the same length.
digits_at_most <- function(a, b) {
  da <- as.integer(strsplit(a, "")[[1]])
  db <- as.integer(strsplit(b, "")[[1]])
  differ <- which(da != db)
  length(differ) == 0L || da[differ[1]] < db[differ[1]]
}
