/* Computes the expected outputs of one fixture of the R package's tests with
 * the C++ build of korvelv1.so, so that the R tests can check that R gets the
 * same bits.
 *
 *   fixture-outputs INPUT OUTPUT
 *
 * INPUT is a fixture input (tests/testthat/fixtures/NAME.in, written by
 * tools/r-fixture-inputs.R): keywords followed by their values, '#' comments.
 * The program runs korvelft_seeded with the fixture's settings and generator
 * words (the keyword "opt" holds the method: 0 joint fit, 1 reference fit), and
 * writes OUTPUT: the purities, the result matrix and the per-gene estimates
 * (korvel_estimates), every double in C's exact hexadecimal form (%a), which R
 * reads back bit for bit. tools/update-fixtures runs it over every fixture.
 * Exit status: 0 written, 1 the run did not complete, 2 bad input or I/O. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvelv1.h"

static const char* input_name;

static void die(const char* what) {
  fprintf(stderr, "fixture-outputs: %s: %s\n", input_name, what);
  exit(2);
}

/* The input's tokens, comments removed. */
static char** tokens;
static size_t n_tokens, next_token;

static void tokenize(FILE* f) {
  size_t cap = 0;
  char word[128];
  int c;
  for (;;) {
    c = fgetc(f);
    if (c == EOF) break;
    if (c == '#') {
      while (c != EOF && c != '\n') c = fgetc(f);
      continue;
    }
    if (isspace(c)) continue;
    size_t len = 0;
    while (c != EOF && !isspace(c)) {
      if (len + 1 >= sizeof word) die("token too long");
      word[len++] = (char)c;
      c = fgetc(f);
    }
    word[len] = '\0';
    if (n_tokens == cap) {
      cap = cap ? 2 * cap : 1024;
      tokens = realloc(tokens, cap * sizeof *tokens);
      if (tokens == NULL) die("out of memory");
    }
    tokens[n_tokens] = malloc(len + 1);
    if (tokens[n_tokens] == NULL) die("out of memory");
    memcpy(tokens[n_tokens++], word, len + 1);
  }
}

static const char* take(void) {
  if (next_token >= n_tokens) die("unexpected end of input");
  return tokens[next_token++];
}

static void expect_keyword(const char* keyword) {
  const char* t = take();
  if (strcmp(t, keyword) != 0) {
    fprintf(stderr, "fixture-outputs: %s: expected '%s', found '%s'\n", input_name, keyword,
            t);
    exit(2);
  }
}

static int take_int(const char* keyword) {
  expect_keyword(keyword);
  const char* t = take();
  char* end;
  errno = 0;
  long v = strtol(t, &end, 10);
  if (*end != '\0' || errno != 0 || v < 0 || v > 1000000) die("bad integer");
  return (int)v;
}

static double take_double(void) {
  const char* t = take();
  char* end;
  double v = strtod(t, &end);
  if (*end != '\0') die("bad number");
  return v;
}

/* A double as R reads it back: %a, and NaN and the infinities by R's names. */
static void put(FILE* f, double v) {
  if (isnan(v)) {
    fputs("NaN", f);
  } else if (isinf(v)) {
    fputs(v > 0 ? "Inf" : "-Inf", f);
  } else {
    fprintf(f, "%a", v);
  }
}

static void put_vector(FILE* f, const char* keyword, const double* v, int n) {
  fprintf(f, "%s\n", keyword);
  for (int i = 0; i < n; ++i) {
    if (i > 0) fputc(' ', f);
    put(f, v[i]);
  }
  fputc('\n', f);
}

static void quiet(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_ERR) fputs(text, stderr);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fixture-outputs INPUT OUTPUT\n");
    return 2;
  }
  input_name = argv[1];
  FILE* in = fopen(argv[1], "r");
  if (in == NULL) die("cannot open");
  tokenize(in);
  fclose(in);

  const int samples = take_int("samples");
  const int genes = take_int("genes");
  const int matched = take_int("matched");
  const int method = take_int("opt");
  const int starts = take_int("starts");
  const int human = take_int("human");
  expect_keyword("seed");
  uint64_t words[3];
  for (int k = 0; k < 3; ++k) {
    const char* t = take();
    for (const char* c = t; *c; ++c) {
      if (!isdigit((unsigned char)*c)) die("bad seed word");
    }
    char* end;
    errno = 0;
    const unsigned long long w = strtoull(t, &end, 10);
    if (*end != '\0' || errno != 0) die("bad seed word");
    words[k] = (uint64_t)w;
  }
  expect_keyword("groups");
  int* groups = malloc(sizeof(int) * (size_t)samples);
  double* data = malloc(sizeof(double) * (size_t)samples * (size_t)genes);
  double* ref = calloc(2 * (size_t)genes, sizeof(double));
  double* purity = calloc((size_t)samples, sizeof(double));
  double* result = calloc((size_t)samples * (size_t)genes, sizeof(double));
  double* estimates = calloc(4 * (size_t)genes, sizeof(double));
  if (!groups || !data || !ref || !purity || !result || !estimates) die("out of memory");
  for (int s = 0; s < samples; ++s) groups[s] = (int)take_double();
  expect_keyword("expr");
  for (size_t i = 0; i < (size_t)samples * (size_t)genes; ++i) data[i] = take_double();
  if (method == 1) {
    expect_keyword("reference");
    for (int i = 0; i < 2 * genes; ++i) ref[i] = take_double();
  }
  if (next_token != n_tokens) die("unexpected text after the last value");

  FILE* out = fopen(argv[2], "w");
  if (out == NULL) die("cannot write the output");

  const int bits = 64;
  korvel_set_output(quiet, NULL);
  korvelft_seeded(data, groups, &samples, &genes, &bits, &matched, &method, ref, &starts,
                  &human, purity, result, words);
  int status = -1;
  korvel_status(&status);
  if (status == KORVEL_DONE) {
    korvel_estimates(estimates, estimates + genes, estimates + 2 * genes,
                     estimates + 3 * genes);
  }
  if (status != KORVEL_DONE) {
    fprintf(stderr, "fixture-outputs: %s: the run ended with status %d\n", input_name,
            status);
    fclose(out);
    return 1;
  }

  fprintf(out, "# Expected outputs of the fixture of the same name (.in), computed by the\n"
               "# C++ build's korvelv1.so (tools/fixture-outputs.c). Regenerate them with\n"
               "# tools/update-fixtures BUILDDIR. purity: all samples (0 where not written);\n"
               "# result: one line per gene, the samples in order; estimates per gene.\n");
  fprintf(out, "status %d\n", status);
  put_vector(out, "purity", purity, samples);
  fprintf(out, "result\n");
  for (int g = 0; g < genes; ++g) {
    for (int s = 0; s < samples; ++s) {
      if (s > 0) fputc(' ', out);
      put(out, result[(size_t)g * (size_t)samples + (size_t)s]);
    }
    fputc('\n', out);
  }
  put_vector(out, "normal_mean", estimates, genes);
  put_vector(out, "normal_var", estimates + genes, genes);
  put_vector(out, "tumor_mean", estimates + 2 * genes, genes);
  put_vector(out, "tumor_var", estimates + 3 * genes, genes);
  if (fclose(out) != 0) die("cannot write the output");
  free(groups);
  free(data);
  free(ref);
  free(purity);
  free(result);
  free(estimates);
  for (size_t i = 0; i < n_tokens; ++i) free(tokens[i]);
  free(tokens);
  return 0;
}
