// The checks of the R routines' arguments and the lists they return
// (r_glue.h's Args and List), and the exact fits' settings as R holds them.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "r_glue.h"

namespace korvel_r {

namespace {

// What an R object is, for the errors: "a double vector of length 12", "a
// double matrix of 3 x 4", "a list of length 2", "NULL", "an object of type
// closure".
void describe(SEXP x, char* out, std::size_t size) {
  // The text is cut to size, so a long type name shortens the message and cannot overrun out.
  const int type = TYPEOF(x);
  if (x == R_NilValue) {
    std::snprintf(out, size, "NULL");
  } else if (type == VECSXP) {
    // Lists are tested before the matrix case, so a list with dimensions is still described by its
    // length alone.
    std::snprintf(out, size, "a list of length %lld", static_cast<long long>(XLENGTH(x)));
  } else if (Rf_isVectorAtomic(x) && Rf_isMatrix(x)) {
    std::snprintf(out, size, "%s %s matrix of %d x %d", type == INTSXP ? "an" : "a",
                  Rf_type2char(type), Rf_nrows(x), Rf_ncols(x));
  } else if (Rf_isVectorAtomic(x)) {
    std::snprintf(out, size, "%s %s vector of length %lld", type == INTSXP ? "an" : "a",
                  Rf_type2char(type), static_cast<long long>(XLENGTH(x)));
  } else {
    std::snprintf(out, size, "an object of type %s", Rf_type2char(type));
  }
}

const char* not_finite(double v) {
  // R's NA for doubles is itself a NaN with a special payload, so it has to be tested before
  // std::isnan, which would answer "NaN" for it too. The last line takes v to be infinite: callers
  // pass only values that std::isfinite refused.
  if (ISNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Inf" : "-Inf";
}

// A setting of KorvelMlOptions, by the field's name: the one table that both
// the defaults' list and the reading of R's list go through, in the record's
// order (?korvel's). start_purity and starts are read apart.
struct Setting {
  // The name serves three ends: the key looked up in R's list, the key written to the defaults'
  // list, and the part after the $ in error messages.
  const char* name;
  // The kind must match the C type at offset, since the field is reached by a cast that checks
  // nothing: kDouble needs a double, kInteger and kFlag an int.
  enum Kind { kDouble, kInteger, kFlag } kind;
  std::size_t offset;
};

// A row added here is both written by korvel_r_ml_defaults and demanded by Args::ml_options, so a
// settings list built without the new entry is refused from then on.
constexpr Setting kSettings[] = {
    {"purity_lower", Setting::kDouble, offsetof(KorvelMlOptions, purity_lower)},
    {"purity_upper", Setting::kDouble, offsetof(KorvelMlOptions, purity_upper)},
    {"normal_var_floor", Setting::kDouble, offsetof(KorvelMlOptions, normal_var_floor)},
    {"tumor_var_floor", Setting::kDouble, offsetof(KorvelMlOptions, tumor_var_floor)},
    {"moderate", Setting::kFlag, offsetof(KorvelMlOptions, moderate)},
    {"ratio_lower", Setting::kDouble, offsetof(KorvelMlOptions, ratio_lower)},
    {"ratio_upper", Setting::kDouble, offsetof(KorvelMlOptions, ratio_upper)},
    {"ratio_start", Setting::kDouble, offsetof(KorvelMlOptions, ratio_start)},
    {"alternations", Setting::kInteger, offsetof(KorvelMlOptions, alternations)},
    {"max_newton", Setting::kInteger, offsetof(KorvelMlOptions, max_newton)},
    {"tolerance", Setting::kDouble, offsetof(KorvelMlOptions, tolerance)},
    {"screen_genes", Setting::kInteger, offsetof(KorvelMlOptions, screen_genes)},
    {"screen_steps", Setting::kInteger, offsetof(KorvelMlOptions, screen_steps)},
};

// Valid only for a row of kind kDouble; both callers switch on the kind first.
double* double_field(KorvelMlOptions& o, const Setting& s) {
  return reinterpret_cast<double*>(reinterpret_cast<char*>(&o) + s.offset);
}
int* int_field(KorvelMlOptions& o, const Setting& s) {
  return reinterpret_cast<int*>(reinterpret_cast<char*>(&o) + s.offset);
}

// The entry of a named list, or R_NilValue.
SEXP entry(SEXP list, const char* name) {
  // A list without names has no names attribute at all, so reading names[i] without the test below
  // would fail.
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    // The match is exact, unlike R's own $, which accepts partial names. Of duplicate names the
    // first wins. An absent entry and one holding NULL look the same to the caller.
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// A new vector of n zeros, unprotected.
SEXP zeros(SEXPTYPE type, R_xlen_t n) {
  // R leaves the contents of a new numeric vector undefined, hence the clearing. The type must be
  // REALSXP, INTSXP or LGLSXP: the last two share the int branch, as R stores logicals as ints.
  SEXP v = Rf_allocVector(type, n);
  if (type == REALSXP) {
    if (n > 0) std::memset(REAL(v), 0, static_cast<std::size_t>(n) * sizeof(double));
  } else if (n > 0) {
    std::memset(INTEGER(v), 0, static_cast<std::size_t>(n) * sizeof(int));
  }
  return v;
}

}  // namespace

// --- Args ----------------------------------------------------------------------

void Args::fail(const char* name, const char* expected, SEXP got) const {
  // Rf_error leaves by a long jump, which runs no destructors, so the text lives in a plain array
  // and not in a std::string. The callers rely on this method not returning: they go on to read x
  // as if the check had passed.
  char shape[128];
  describe(got, shape, sizeof shape);
  Rf_error("%s: %s must be %s, not %s", routine_, name, expected, shape);
}

Matrix Args::matrix(SEXP x, const char* name, Values values) const {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) fail(name, "a double matrix", x);
  // The length passed is x's own, so this call can fail only on the values.
  doubles(x, name, XLENGTH(x), values);
  // The record points into R's memory and holds no copy, so it is good only as long as x is.
  // Values lie column by column: row g of column s is at s * rows + g.
  return Matrix{REAL(x), Rf_nrows(x), Rf_ncols(x)};
}

void Args::vector_of(SEXP x, const char* name, SEXPTYPE type, R_xlen_t length) const {
  // The type must match exactly and nothing is coerced, so 1:3 is refused where doubles are
  // wanted. Dimensions are not looked at: a 5 x 2 double matrix passes as a double vector of
  // length 10.
  if (TYPEOF(x) == static_cast<int>(type) && (length == kAnyLength || XLENGTH(x) == length)) {
    return;
  }
  char expected[96];
  const char* article = type == INTSXP ? "an" : "a";
  if (length == kAnyLength) {
    std::snprintf(expected, sizeof expected, "%s %s vector", article, Rf_type2char(type));
  } else {
    std::snprintf(expected, sizeof expected, "%s %s vector of length %lld", article,
                  Rf_type2char(type), static_cast<long long>(length));
  }
  fail(name, expected, x);
}

// The first NA of an integer or logical vector, refused.
void Args::no_na(SEXP x, const char* name, const int* v, int na) const {
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    if (v[i] == na) {
      Rf_error("%s: %s must hold no NA; value %lld is NA", routine_, name,
               static_cast<long long>(i + 1));
    }
  }
}

const double* Args::doubles(SEXP x, const char* name, R_xlen_t length, Values values) const {
  vector_of(x, name, REALSXP, length);
  const double* v = REAL(x);
  // With kAnyValue the condition is false at once and no value is looked at. Positions are
  // reported 1-based, as R counts.
  for (R_xlen_t i = 0; values == kFinite && i < XLENGTH(x); ++i) {
    if (!std::isfinite(v[i])) {
      Rf_error("%s: %s must hold finite numbers only; value %lld is %s", routine_, name,
               static_cast<long long>(i + 1), not_finite(v[i]));
    }
  }
  return v;
}

const int* Args::integers(SEXP x, const char* name, R_xlen_t length) const {
  vector_of(x, name, INTSXP, length);
  no_na(x, name, INTEGER(x), NA_INTEGER);
  return INTEGER(x);
}

const int* Args::flags(SEXP x, const char* name, R_xlen_t length) const {
  vector_of(x, name, LGLSXP, length);
  no_na(x, name, LOGICAL(x), NA_LOGICAL);
  return LOGICAL(x);
}

int Args::integer(SEXP x, const char* name) const {
  // The order of the tests matters: the element is read only once the type and the length are
  // known to be right.
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER) {
    fail(name, "one integer (not NA)", x);
  }
  return INTEGER(x)[0];
}

int Args::count(SEXP x, const char* name) const {
  // Zero passes. NA_INTEGER is the smallest int, so the sign test would catch it too; both end in
  // the same message.
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < 0) {
    fail(name, "one integer of at least 0", x);
  }
  return INTEGER(x)[0];
}

int Args::flag(SEXP x, const char* name) const {
  if (TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] != NA_LOGICAL) {
    return LOGICAL(x)[0] != 0 ? 1 : 0;
  }
  // An integer NA is neither 0 nor 1 and falls through to the error, as do 2L and the double 1.
  if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && (INTEGER(x)[0] == 0 || INTEGER(x)[0] == 1)) {
    return INTEGER(x)[0];
  }
  fail(name, "TRUE or FALSE (or the integer 1 or 0)", x);
}

double Args::number(SEXP x, const char* name) const {
  // Only the shape is checked: NA, NaN and infinite values pass through to the caller.
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) fail(name, "one double", x);
  return REAL(x)[0];
}

const char* const* Args::strings(SEXP x, const char* name, R_xlen_t length) const {
  vector_of(x, name, STRSXP, length);
  const R_xlen_t n = XLENGTH(x);
  // R_alloc's memory is reclaimed by R when the .Call ends, also after an error, so nobody frees
  // it. The characters stay R's own; only the pointers are new.
  const char** out = reinterpret_cast<const char**>(
      R_alloc(static_cast<std::size_t>(n > 0 ? n : 1), sizeof(const char*)));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(x, i);
    // NA becomes a null pointer, which keeps it apart from the string "NA".
    out[i] = s == NA_STRING ? nullptr : CHAR(s);
  }
  return out;
}

void Args::words(SEXP x, const char* name, std::uint64_t* words) const {
  // The words travel as strings because an R double holds integers exactly only up to 2^53.
  const char* expected = "three strings of decimal digits, each at most 18446744073709551615";
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 3) fail(name, expected, x);
  for (int k = 0; k < 3; ++k) {
    SEXP s = STRING_ELT(x, k);
    const char* text = s == NA_STRING ? "NA" : CHAR(s);
    bool digits = s != NA_STRING && *text != '\0';
    // strtoull alone would be too lenient: it skips leading spaces and takes a sign, so "-1" would
    // turn into 18446744073709551615. An empty string is refused above, since it would read as 0.
    for (const char* c = text; digits && *c != '\0'; ++c) digits = *c >= '0' && *c <= '9';
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good word. With it cleared, 18446744073709551616 gives ERANGE
    // and is refused.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = digits ? std::strtoull(text, &end, 10) : 0;
    // When digits is false, end is still null; the order of the tests keeps it from being read.
    if (!digits || errno != 0 || *end != '\0') {
      Rf_error("%s: %s must be %s; word %d is \"%s\"", routine_, name, expected, k + 1, text);
    }
    words[k] = static_cast<std::uint64_t>(v);
  }
}

KorvelMlOptions Args::ml_options(SEXP x, const char* name) const {
  if (TYPEOF(x) != VECSXP) fail(name, "a named list of the exact fits' settings", x);
  KorvelMlOptions o;
  // The defaults cover only fields outside kSettings: each setting in the table must be in the
  // list. With tolerance missing, entry gives NULL and number stops with "options$tolerance must
  // be one double, not NULL". Entries with unknown names are ignored.
  korvel_ml_default_options(&o);
  char field[64];
  SEXP start = entry(x, "start_purity");
  std::snprintf(field, sizeof field, "%s$start_purity", name);
  // The options point into the list's own vector, so they must not outlive x. An empty vector is
  // accepted and gives starts = 0.
  o.start_purity = doubles(start, field, kAnyLength, kAnyValue);
  // R's vectors may be longer than an int can count, and starts is an int.
  if (XLENGTH(start) > INT_MAX) fail(field, "a double vector of at most 2^31 - 1 purities", start);
  o.starts = static_cast<int>(XLENGTH(start));
  for (const Setting& s : kSettings) {
    SEXP v = entry(x, s.name);
    std::snprintf(field, sizeof field, "%s$%s", name, s.name);
    switch (s.kind) {
      case Setting::kDouble: *double_field(o, s) = number(v, field); break;
      case Setting::kInteger: *int_field(o, s) = integer(v, field); break;
      case Setting::kFlag: *int_field(o, s) = flag(v, field); break;
    }
  }
  return o;
}

// The library's default settings of the exact fits as the named list that
// Args::ml_options reads.
SEXP korvel_r_ml_defaults() {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  List out;
  double* start = out.doubles("start_purity", o.starts);
  // Copied into the new R vector, so the result does not depend on the library's array.
  for (int k = 0; k < o.starts; ++k) start[k] = o.start_purity[k];
  for (const Setting& s : kSettings) {
    switch (s.kind) {
      case Setting::kDouble: out.number(s.name, *double_field(o, s)); break;
      case Setting::kInteger: out.integer(s.name, *int_field(o, s)); break;
      case Setting::kFlag: out.logical(s.name, *int_field(o, s) != 0); break;
    }
  }
  return out.done();
}

// --- List ----------------------------------------------------------------------

SEXP vector(SEXPTYPE type, R_xlen_t length) { return zeros(type, length); }

List::List() {
  // These two protections stay on R's stack until done() pops them. Each List must therefore end
  // in done(), and a List opened after another must finish first, as eb does inside
  // korvel_r_eb_fit.
  list_ = PROTECT(Rf_allocVector(VECSXP, kCapacity));
  names_ = PROTECT(Rf_allocVector(STRSXP, kCapacity));
}

SEXP List::add(const char* name, SEXP value) {
  if (size_ == kCapacity) Rf_error("korvelv1: a result list holds at most %d entries", kCapacity);
  // The value arrives unprotected, and storing it in the protected list_ keeps it alive. This must
  // come before Rf_mkChar, which allocates and could trigger a collection.
  SET_VECTOR_ELT(list_, size_, value);
  SET_STRING_ELT(names_, size_, Rf_mkChar(name));
  ++size_;
  return value;
}

double* List::doubles(const char* name, R_xlen_t length) {
  // The pointer stays valid while later entries are added, since list_ holds the vector and R's
  // collector does not move objects. Callers can thus hand it to the library and fill it
  // afterwards.
  return REAL(add(name, zeros(REALSXP, length)));
}
int* List::integers(const char* name, R_xlen_t length) {
  return INTEGER(add(name, zeros(INTSXP, length)));
}
int* List::logicals(const char* name, R_xlen_t length) {
  return LOGICAL(add(name, zeros(LGLSXP, length)));
}
double* List::matrix(const char* name, int rows, int columns) {
  SEXP m = add(name, Rf_allocMatrix(REALSXP, rows, columns));
  // Multiplied as size_t, since the product can exceed an int: 50000 x 50000 is 2500000000.
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  if (n > 0) std::memset(REAL(m), 0, n * sizeof(double));
  return REAL(m);
}
void List::number(const char* name, double value) { add(name, Rf_ScalarReal(value)); }
void List::integer(const char* name, int value) { add(name, Rf_ScalarInteger(value)); }
void List::logical(const char* name, bool value) { add(name, Rf_ScalarLogical(value ? 1 : 0)); }
void List::string(const char* name, const char* value) {
  // A null pointer becomes NA, the reverse of what Args::strings does.
  add(name, value != nullptr ? Rf_mkString(value) : Rf_ScalarString(NA_STRING));
}
void List::set(const char* name, SEXP value) { add(name, value); }

SEXP List::done() {
  // Shortened to the entries in use. Only references are copied, so pointers handed out earlier
  // still point at the returned data.
  SEXP out = PROTECT(Rf_allocVector(VECSXP, size_));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, size_));
  for (int i = 0; i < size_; ++i) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(list_, i));
    SET_STRING_ELT(names, i, STRING_ELT(names_, i));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  // The count is right only if the list's own two are directly beneath out and names on the stack,
  // so anything a caller protected after opening the List must be released by now. The result
  // leaves unprotected: return it or pass it straight to set().
  UNPROTECT(4);  // names, out, and the list's own two
  return out;
}

}  // namespace korvel_r
