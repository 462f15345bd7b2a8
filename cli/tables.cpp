// Readers of korvel's three input tables (see tables.h).
//
// Text conventions, as analysts' tab-separated files come (line ends, the
// byte-order mark and what is no text at all are the LineReader's): lines that
// are empty or hold only blanks and tabs are skipped (as R's read.table does);
// blanks around a field are dropped; a field in double quotes (as R's
// write.table quotes strings) loses its quotes, with "" standing for one quote
// inside.
//
// A line is cut into its fields in place, and only what a table keeps is
// copied out of it: the names, and the values as doubles.
#include "tables.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// One tab-separated field of a line, cleaned and NUL-terminated in the line.
struct Field {
  char* data;
  std::size_t size;
  std::string str() const { return std::string(data, size); }
};

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

// Cuts line into its fields: each loses the blanks around it and, when it is
// in double quotes, the quotes ("" inside stands for one quote); each ends in
// a NUL written over the tab after it.
void split_fields(std::string& line, std::vector<Field>& fields) {
  fields.clear();
  const std::size_t n = line.size();
  line.push_back('\0');
  char* base = &line[0];
  std::size_t start = 0;
  for (;;) {
    const void* tab = std::memchr(base + start, '\t', n - start);
    const std::size_t end = tab != nullptr ? static_cast<std::size_t>(
                                                 static_cast<const char*>(tab) - base)
                                           : n;
    std::size_t b = start;
    std::size_t e = end;
    while (b < e && base[b] == ' ') ++b;
    while (e > b && base[e - 1] == ' ') --e;
    char* f = base + b;
    std::size_t size = e - b;
    if (size >= 2 && f[0] == '"' && f[size - 1] == '"') {
      std::size_t w = 0;
      for (std::size_t i = 1; i + 1 < size; ++i) {
        f[w++] = f[i];
        if (f[i] == '"' && i + 2 < size && f[i + 1] == '"') ++i;
      }
      size = w;
    }
    f[size] = '\0';
    fields.push_back({f, size});
    if (end == n) return;
    start = end + 1;
  }
}

// The next line that is not blank, cut into fields; false at the end.
bool next_row(LineReader& in, std::vector<Field>& fields) {
  std::string* line = nullptr;
  while (in.next(line)) {
    if (blank_line(*line)) continue;
    split_fields(*line, fields);
    return true;
  }
  return false;
}

enum class Number { kFinite, kEmpty, kNotNumber, kNotFinite };

// Whether a field is written as a decimal number: a sign, digits with a
// decimal point among or around them, and an exponent (1, -2.5, .5, 3.,
// 1e-3), or one of the words inf, infinity and nan in any case, which are
// numbers that are not finite. strtod reads more: hexadecimal (0x1p3),
// leading white space, "nan(...)"; none of those is a value of a table.
bool decimal_syntax(const char* s, std::size_t n) {
  auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = (n > 0 && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i < n && !digit(i) && s[i] != '.') {
    std::string word(s + i, n - i);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return word == "inf" || word == "infinity" || word == "nan";
  }
  std::size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < n && s[i] == '.') {
    for (++i; digit(i); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Reads a whole field as a decimal number (strtod, in the C locale that
// korvel never changes, on what decimal_syntax accepts). Values too small
// for a double read as the nearest double (0 or subnormal); too large ones
// are not finite.
Number read_number(const Field& f, double& value) {
  if (f.size == 0) return Number::kEmpty;
  if (!decimal_syntax(f.data, f.size)) return Number::kNotNumber;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(f.data, &end);
  if (end != f.data + f.size) return Number::kNotNumber;
  if (!std::isfinite(value)) return Number::kNotFinite;
  return Number::kFinite;
}

// The library works on 2^value: a log2 value must keep that a positive finite
// double, so that the linear scale and its logarithm both exist.
bool log2_in_range(double value) {
  const double linear = std::exp2(value);
  return std::isfinite(linear) && linear > 0.0;
}

// Reads a number or throws the error that names what is wrong with it; what()
// says what the field is (built only for the message).
template <class What>
double number_field(const Field& f, const std::string& file, long long line, int column,
                    What what) {
  double v = 0.0;
  switch (read_number(f, v)) {
    case Number::kEmpty:
      throw InputError(locate(file, line, column, "empty value (" + what() + ")"));
    case Number::kNotNumber:
      throw InputError(
          locate(file, line, column, shown(f.str()) + " is not a number (" + what() + ")"));
    case Number::kNotFinite:
      throw InputError(locate(file, line, column,
                              shown(f.str()) + " is not a finite number (" + what() + ")"));
    case Number::kFinite:
      break;
  }
  return v;
}

// A log2 value, or the error that names what is wrong with it.
template <class What>
double log2_field(const Field& f, const std::string& file, long long line, int column,
                  What what) {
  const double v = number_field(f, file, line, column, what);
  if (!log2_in_range(v)) {
    throw InputError(locate(file, line, column,
                            shown(f.str()) + " is out of range for a log2 value: 2 to its power " +
                                "is not a positive finite double (" + what() + ")"));
  }
  return v;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool is_group_word(const Field& f, int& code) {
  std::string lower;
  for (std::size_t i = 0; i < f.size; ++i) {
    const char c = f.data[i];
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lower == "normal" || lower == "0") {
    code = kNormal;
    return true;
  }
  if (lower == "tumor" || lower == "1") {
    code = kTumor;
    return true;
  }
  return false;
}

// The values of the expression table in the order they are read (gene by
// gene), in blocks, so that growing never copies them and the blocks can be
// released one by one as they are put in the library's layout.
class ValueBlocks {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void push(double v) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(v);
  }
  std::size_t bytes() const { return blocks_.size() * kBlock * sizeof(double); }

  // Moves value k (gene g = k / samples, sample s = k % samples) to
  // out[s * genes + g], releasing each block when it is done.
  void transpose_into(std::vector<double>& out, std::size_t samples, std::size_t genes) {
    std::size_t k = 0;
    for (std::vector<double>& block : blocks_) {
      for (double v : block) {
        out[(k % samples) * genes + k / samples] = v;
        ++k;
      }
      std::vector<double>().swap(block);
    }
    blocks_.clear();
  }

 private:
  std::vector<std::vector<double>> blocks_;
};

// A count: a finite number of at least 0, or the error that names what is
// wrong with it.
template <class What>
double count_field(const Field& f, const std::string& file, long long line, int column,
                   What what) {
  const double v = number_field(f, file, line, column, what);
  if (v < 0.0) {
    throw InputError(locate(file, line, column,
                            shown(f.str()) + " is below 0, which no count is (" + what() + ")"));
  }
  return v;
}

Expression read_expression(LineReader& in, ValueBlocks& by_gene, Values kind) {
  const std::string& file = in.name();
  std::vector<Field> fields;
  if (!next_row(in, fields)) throw InputError(locate(file, 0, 0, "the file is empty"));
  Expression e;
  e.header_line = in.line_number();
  if (fields.size() < 2) {
    throw InputError(locate(file, e.header_line, 0,
                            "the header has one column; the file must be tab-separated, with "
                            "gene identifiers in the first column and one column per sample"));
  }
  std::vector<std::string> header;
  for (const Field& f : fields) header.push_back(f.str());
  if (!next_row(in, fields)) throw InputError(locate(file, 0, 0, "no gene rows after the header"));

  // A header one field shorter than the first row names the samples only.
  const bool names_only = fields.size() == header.size() + 1;
  std::unordered_map<std::string, int> sample_column;
  for (std::size_t i = names_only ? 0 : 1; i < header.size(); ++i) {
    const std::string& name = header[i];
    const int column = static_cast<int>(i) + 1;
    if (name.empty()) throw InputError(locate(file, e.header_line, column, "empty sample name"));
    auto [it, fresh] = sample_column.emplace(name, column);
    if (!fresh) {
      throw InputError(locate(file, e.header_line, column,
                              "sample " + shown(name) + " is named twice (first in column " +
                                  std::to_string(it->second) + ")"));
    }
    e.samples.push_back(name);
    e.sample_columns.push_back(column);
  }
  const std::size_t ns = e.samples.size();
  const std::size_t width = ns + 1;

  std::unordered_map<std::string, long long> gene_line;
  do {
    const long long line = in.line_number();
    const std::size_t n = fields.size();
    // The header named the samples only because the first row has one field
    // more than it; when the next row has the header's width, the first row
    // is taken for the odd one (a stray field) and its line is named, rather
    // than the header for R's shorter one and the next row for short: a
    // header over every column is the more common layout.
    if (names_only && n == header.size() && e.genes.size() == 1) {
      throw InputError(locate(file, e.gene_lines[0], static_cast<int>(width),
                              "the row has " + plural(width, "column", "columns") +
                                  ", one more than the header (line " +
                                  std::to_string(e.header_line) + ") and line " +
                                  std::to_string(line) + "; expected " + std::to_string(n) +
                                  " (the gene identifier and " +
                                  plural(n - 1, "sample", "samples") + ")"));
    }
    if (n != width) {
      const int column = static_cast<int>(n < width ? n + 1 : width + 1);
      throw InputError(locate(file, line, column,
                              "the row has " + plural(n, "column", "columns") + "; expected " +
                                  std::to_string(width) + " (the gene identifier and " +
                                  plural(ns, "sample", "samples") + ")"));
    }
    if (fields[0].size == 0) throw InputError(locate(file, line, 1, "empty gene identifier"));
    if ((e.genes.size() + 1) * ns > kMaxValues) {
      throw InputError(locate(file, line, 0,
                              "the table holds more than 2147483647 values (samples x genes), "
                              "the most korvel takes"));
    }
    std::string gene = fields[0].str();
    auto [it, fresh] = gene_line.emplace(gene, line);
    if (!fresh) {
      throw InputError(locate(file, line, 1,
                              "gene " + shown(gene) + " is named twice (first on line " +
                                  std::to_string(it->second) + ")"));
    }
    const int g = static_cast<int>(e.genes.size());
    for (std::size_t s = 0; s < ns; ++s) {
      const int column = static_cast<int>(s) + 2;
      const Field& f = fields[s + 1];
      auto what = [&] { return "gene " + shown(gene) + ", sample " + shown(e.samples[s]); };
      const double v = kind == Values::kCounts ? count_field(f, file, line, column, what)
                                               : log2_field(f, file, line, column, what);
      if (kind == Values::kLog2 && v < 0.0 && e.below_zero.count++ == 0) {
        e.below_zero = {1, line, column, f.str(), g, static_cast<int>(s)};
      }
      by_gene.push(v);
    }
    e.genes.push_back(std::move(gene));
    e.gene_lines.push_back(line);
  } while (next_row(in, fields));

  e.values.resize(ns * e.genes.size());
  by_gene.transpose_into(e.values, ns, e.genes.size());
  return e;
}

// A first row that the reader took as a header, for the message of a name
// that then has no row.
std::string header_note(long long line, const std::vector<Field>& fields) {
  std::string text;
  for (const Field& f : fields) text += (text.empty() ? "" : " ") + f.str();
  return " (its line " + std::to_string(line) + ", " + shown(text) + ", was read as a header)";
}

}  // namespace

std::string shown(const std::string& s) {
  constexpr std::size_t kCharacters = 40;
  std::string out = "\"";
  std::size_t characters = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that does not continue a UTF-8 sequence begins a character.
    if ((c & 0xC0) != 0x80 && characters++ == kCharacters) break;
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (i < s.size()) out += "...";
  return out + "\"";
}

Expression parse_expression(LineReader& in, Values kind) {
  ValueBlocks by_gene;
  try {
    return read_expression(in, by_gene, kind);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory("not enough memory to read " + in.name() + ": its values took " +
                          megabytes(by_gene.bytes()) + " when more was refused");
  }
}

Expression parse_expression(const std::string& text, const std::string& file, Values kind) {
  LineReader in = LineReader::from_text(text, file);
  return parse_expression(in, kind);
}

std::vector<char> parse_gene_list(LineReader& in, const Expression& expr,
                                  const std::string& expr_file) {
  const std::string& file = in.name();
  std::unordered_map<std::string, int> index;
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    index.emplace(expr.genes[g], static_cast<int>(g));
  }
  std::vector<char> named(expr.genes.size(), 0);
  std::vector<long long> named_on(expr.genes.size(), 0);
  std::vector<Field> fields;
  std::size_t count = 0;
  bool first = true;
  while (next_row(in, fields)) {
    const long long line = in.line_number();
    const std::string gene = fields[0].str();
    const auto it = index.find(gene);
    if (it == index.end()) {
      if (first) {
        first = false;
        continue;
      }
      throw InputError(locate(file, line, 1, "gene " + shown(gene) + " is not a gene of " +
                                                 expr_file));
    }
    first = false;
    const std::size_t g = static_cast<std::size_t>(it->second);
    if (named[g] != 0) {
      throw InputError(locate(file, line, 1,
                              "gene " + shown(gene) + " is listed twice (first on line " +
                                  std::to_string(named_on[g]) + ")"));
    }
    named[g] = 1;
    named_on[g] = line;
    ++count;
  }
  if (count == 0) {
    throw InputError(file + ": the file names no gene of " + expr_file +
                     " (one gene identifier a line)");
  }
  return named;
}

std::vector<char> parse_gene_list(const std::string& text, const std::string& file,
                                  const Expression& expr, const std::string& expr_file) {
  LineReader in = LineReader::from_text(text, file);
  return parse_gene_list(in, expr, expr_file);
}

Groups parse_groups(LineReader& in, const Expression& expr, const std::string& expr_file) {
  const std::string& file = in.name();
  std::unordered_map<std::string, int> index;
  for (int s = 0; s < expr.sample_count(); ++s) index.emplace(expr.samples[s], s);

  Groups out;
  out.codes.assign(expr.samples.size(), -1);
  out.lines.assign(expr.samples.size(), 0);
  std::vector<std::string> patients(expr.samples.size());
  std::size_t listed = 0;
  std::vector<Field> fields;
  std::string header;  // the note on a first row taken as a header
  std::size_t width = 0;      // the fields of every row: those of the first
  long long width_line = 0;   // the first row's line
  for (bool first = true; next_row(in, fields); first = false) {
    const long long line = in.line_number();
    const std::size_t n = fields.size();
    if (n != 2 && n != 3) {
      throw InputError(locate(file, line, static_cast<int>(n < 2 ? n + 1 : 4),
                              "the row has " + plural(n, "column", "columns") +
                                  "; expected 2 (the sample name and its group) or 3 (and "
                                  "its patient)"));
    }
    if (width == 0) {
      width = n;
      width_line = line;
    } else if (n != width) {
      throw InputError(locate(file, line, static_cast<int>(std::min(n, width) + 1),
                              "the row has " + plural(n, "column", "columns") + " and line " +
                                  std::to_string(width_line) + " has " + std::to_string(width) +
                                  "; every row holds the sample name and its group, or every "
                                  "row also its patient"));
    }
    const std::string name = fields[0].str();
    int code = 0;
    const auto known = index.find(name);
    const bool group_ok = is_group_word(fields[1], code);
    // The first row is a header when it names no sample and holds no group.
    if (first && known == index.end() && !group_ok) {
      header = header_note(line, fields);
      continue;
    }
    if (known == index.end()) {
      throw InputError(locate(file, line, 1,
                              "sample " + shown(name) + " is not a column of " + expr_file));
    }
    if (!group_ok) {
      throw InputError(locate(file, line, 2,
                              "group " + shown(fields[1].str()) +
                                  " is not one of normal, tumor, 0, 1 (sample " + shown(name) +
                                  ")"));
    }
    const std::size_t s = static_cast<std::size_t>(known->second);
    if (out.codes[s] >= 0) {
      throw InputError(locate(file, line, 1,
                              "sample " + shown(name) + " is listed twice (first on line " +
                                  std::to_string(out.lines[s]) + ")"));
    }
    out.codes[s] = code;
    out.lines[s] = line;
    // R's write.table writes a missing patient as NA.
    if (n == 3 && fields[2].str() != "NA") patients[s] = fields[2].str();
    ++listed;
  }
  if (listed == 0) throw InputError(locate(file, 0, 0, "no rows of sample name and group"));
  for (std::size_t s = 0; s < out.codes.size(); ++s) {
    if (out.codes[s] < 0) {
      throw InputError(locate(expr_file, expr.header_line, expr.sample_columns[s],
                              "sample " + shown(expr.samples[s]) + " has no group in " + file +
                                  header));
    }
  }
  if (width == 3) out.patients = std::move(patients);
  return out;
}

Groups parse_groups(const std::string& text, const std::string& file, const Expression& expr,
                    const std::string& expr_file) {
  LineReader in = LineReader::from_text(text, file);
  return parse_groups(in, expr, expr_file);
}

namespace {

// The matched design by patient: the columns in the library's matched
// layout and its checks (korvel_pair_by_patient), each refusal said at its
// sample.
std::vector<int> pair_by_patient(const Groups& g, const Expression& expr,
                                 const std::string& expr_file, const std::string& groups_file) {
  const std::vector<int>& codes = g.codes;
  const std::vector<std::string>& patient = g.patients;
  const int ns = static_cast<int>(codes.size());
  auto sample = [&](int s) { return shown(expr.samples[static_cast<std::size_t>(s)]); };
  std::vector<const char*> names(codes.size());
  for (std::size_t s = 0; s < names.size(); ++s) names[s] = patient[s].c_str();
  std::vector<int> columns(codes.size());
  int count = 0;
  int at = -1;
  const int status =
      korvel_pair_by_patient(codes.data(), names.data(), ns, columns.data(), &count, &at);
  if (status < 0) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(at);
  switch (status) {
    case KORVEL_PAIRS_NO_PATIENT:
      throw InputError(locate(groups_file, g.lines[a], 3,
                              "tumor sample " + sample(at) +
                                  " has no patient; in the matched design every tumor "
                                  "sample needs its patient's normal sample"));
    case KORVEL_PAIRS_NOT_ONE_EACH: {
      std::size_t normals = 0, tumors = 0;
      std::string list;
      for (int s = 0; s < ns; ++s) {
        if (patient[static_cast<std::size_t>(s)] != patient[a]) continue;
        (codes[static_cast<std::size_t>(s)] == kNormal ? normals : tumors) += 1;
        list += (list.empty() ? "" : ", ") + sample(s);
      }
      throw InputError(locate(
          groups_file, g.lines[a], 3,
          "patient " + shown(patient[a]) + " has " +
              plural(normals, "normal sample", "normal samples") + " and " +
              plural(tumors, "tumor sample", "tumor samples") + " (" + list +
              "); in the matched design each patient has one normal and one tumor sample "
              "(a normal sample of no patient has an empty patient or NA)"));
    }
    case KORVEL_PAIRS_COLUMNS_DISAGREE: {
      const std::string& before = patient[a - 1];
      throw InputError(locate(
          expr_file, expr.header_line, expr.sample_columns[a],
          "tumor sample " + sample(at) + ", of patient " + shown(patient[a]) + " in " +
              groups_file + ", directly follows normal sample " + sample(at - 1) + ", of " +
              (before.empty() ? std::string("no patient") : "patient " + shown(before)) +
              ": the columns pair them and the patients do not; correct one of them, or "
              "leave the patient column out to pair by the columns' order"));
    }
    default:
      break;
  }
  columns.resize(static_cast<std::size_t>(count));
  return columns;
}

}  // namespace

std::vector<int> check_design(const Groups& groups, bool matched, const Expression& expr,
                              const std::string& expr_file, const std::string& groups_file) {
  std::size_t normals = 0;
  std::size_t tumors = 0;
  for (int g : groups.codes) (g == kNormal ? normals : tumors) += 1;
  if (normals < 2 || tumors < 2) {
    throw InputError(locate(groups_file, 0, 0,
                            plural(normals, "normal sample", "normal samples") + " and " +
                                plural(tumors, "tumor sample", "tumor samples") +
                                "; korvel needs at least two of each"));
  }
  if (!matched) return {};
  if (!groups.patients.empty()) return pair_by_patient(groups, expr, expr_file, groups_file);
  // The library's rule of the matched layout, which the R package applies too.
  const int unpaired =
      korvel_unpaired_tumor(groups.codes.data(), static_cast<int>(groups.codes.size()));
  if (unpaired >= 0) {
    const std::size_t s = static_cast<std::size_t>(unpaired);
    const std::string why =
        s == 0 ? "is the first sample"
               : "follows " + shown(expr.samples[s - 1]) + ", which is not a normal sample";
    throw InputError(locate(expr_file, expr.header_line, expr.sample_columns[s],
                            "tumor sample " + shown(expr.samples[s]) + " " + why +
                                "; in the matched design every tumor sample's column directly "
                                "follows its normal sample's column, or the groups file's "
                                "third column names each sample's patient"));
  }
  return {};
}

namespace {

// Where the reference's means and variances are: their columns (0-based,
// variance -1 for none) and the width of every row.
struct ReferenceColumns {
  int mean = 1;
  int variance = 2;
  std::size_t width = 3;
};

// The columns a header names (korvel_reference_columns); refuses a header
// without a column of means, or with two of either.
ReferenceColumns columns_by_name(const std::vector<Field>& header, const std::string& file,
                                 long long line) {
  ReferenceColumns c;
  c.width = header.size();
  std::vector<std::string> text;
  for (std::size_t i = 1; i < header.size(); ++i) text.push_back(header[i].str());
  std::vector<const char*> names;
  for (const std::string& t : text) names.push_back(t.c_str());
  std::vector<int> kind(names.size());
  const int status = korvel_reference_columns(names.data(), static_cast<int>(names.size()),
                                              kind.data(), &c.mean, &c.variance);
  if (status < 0) throw std::bad_alloc();
  if (status == KORVEL_REFERENCE_TWO_MEANS || status == KORVEL_REFERENCE_TWO_VARIANCES) {
    const bool means = status == KORVEL_REFERENCE_TWO_MEANS;
    const int want = means ? KORVEL_REFERENCE_MEAN : KORVEL_REFERENCE_VARIANCE;
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < kind.size() && at.size() < 2; ++k) {
      if (kind[k] == want) at.push_back(k);
    }
    throw InputError(locate(file, line, static_cast<int>(at[1]) + 2,
                            "the header names two columns of tumor " +
                                std::string(means ? "means" : "variances") + " (" +
                                shown(text[at[0]]) + " and " + shown(text[at[1]]) + "); give one"));
  }
  if (status == KORVEL_REFERENCE_NO_MEANS) {
    std::string list;
    for (const std::string& t : text) list += (list.empty() ? "" : ", ") + shown(t);
    throw InputError(locate(file, line, 0,
                            "the header (" + list + ") names no column of tumor means; name "
                            "the columns mean and var (or tumor_mean and tumor_var), in "
                            "either order, after the gene column"));
  }
  // The library counts the value columns; the file's begin with the gene.
  c.mean += 1;
  if (c.variance >= 0) c.variance += 1;
  return c;
}

}  // namespace

std::vector<double> parse_reference(LineReader& in, const Expression& expr,
                                    const std::string& expr_file) {
  const std::string& file = in.name();
  const int ng = expr.gene_count();
  std::unordered_map<std::string, int> index;
  for (int g = 0; g < ng; ++g) index.emplace(expr.genes[static_cast<std::size_t>(g)], g);

  std::vector<double> ref(2 * static_cast<std::size_t>(ng), 0.0);
  std::vector<long long> line_of(static_cast<std::size_t>(ng), 0);
  std::unordered_map<std::string, long long> seen;  // every gene of the file, for duplicates
  std::vector<Field> fields;
  std::string header;
  ReferenceColumns columns;
  for (bool first = true; next_row(in, fields); first = false) {
    const long long line = in.line_number();
    const std::size_t n = fields.size();
    const std::string gene = fields[0].str();
    const auto known = index.find(gene);
    if (first) {
      if (n < 2) {
        throw InputError(locate(file, line, 2,
                                "the row has 1 column; expected the gene and its tumor mean "
                                "(and variance), tab-separated"));
      }
      // The first row is a header when it names no gene and its value fields
      // are not all numbers.
      bool numbers = true;
      double unused = 0.0;
      for (std::size_t i = 1; i < n; ++i) {
        numbers = numbers && read_number(fields[i], unused) == Number::kFinite;
      }
      if (known == index.end() && !numbers) {
        columns = columns_by_name(fields, file, line);
        header = header_note(line, fields);
        continue;
      }
      // Without a header, one value column is the means; of two or more the
      // order alone cannot say which holds the means.
      if (n > 2) {
        throw InputError(locate(file, line, 0,
                                "the file has no header line, and its order alone cannot say "
                                "which of its " + std::to_string(n - 1) +
                                " value columns holds the tumor means and which the "
                                "variances; begin the file with a header that names them, "
                                "such as gene<TAB>mean<TAB>var (either order)"));
      }
      columns.variance = -1;
      columns.width = 2;
    }
    if (n != columns.width) {
      throw InputError(locate(file, line,
                              static_cast<int>(n < columns.width ? n + 1 : columns.width + 1),
                              "the row has " + plural(n, "column", "columns") + "; expected " +
                                  std::to_string(columns.width) +
                                  (header.empty() ? " (gene, tumor mean)" : ", as the header")));
    }
    if (gene.empty()) throw InputError(locate(file, line, 1, "empty gene identifier"));
    auto [it, fresh] = seen.emplace(gene, line);
    if (!fresh) {
      throw InputError(locate(file, line, 1,
                              "gene " + shown(gene) + " is listed twice (first on line " +
                                  std::to_string(it->second) + ")"));
    }
    const std::string what = "gene " + shown(gene);
    const std::size_t mc = static_cast<std::size_t>(columns.mean);
    const double mean = log2_field(fields[mc], file, line, columns.mean + 1,
                                   [&] { return "tumor mean of " + what; });
    double var = 0.0;
    if (columns.variance >= 0) {
      const std::size_t vc = static_cast<std::size_t>(columns.variance);
      var = number_field(fields[vc], file, line, columns.variance + 1,
                         [&] { return "tumor variance of " + what; });
      if (var < 0.0) {
        throw InputError(locate(file, line, columns.variance + 1,
                                shown(fields[vc].str()) +
                                    " is negative, and a variance cannot be (" + what + ")"));
      }
    }
    if (known == index.end()) continue;  // a reference may cover more genes than the data
    const std::size_t g = static_cast<std::size_t>(known->second);
    ref[g] = mean;
    ref[static_cast<std::size_t>(ng) + g] = var;
    line_of[g] = line;
  }
  for (int g = 0; g < ng; ++g) {
    if (line_of[static_cast<std::size_t>(g)] == 0) {
      throw InputError(locate(expr_file, expr.gene_lines[static_cast<std::size_t>(g)], 1,
                              "gene " + shown(expr.genes[static_cast<std::size_t>(g)]) +
                                  " has no row in " + file + header));
    }
  }
  return ref;
}

std::vector<double> parse_reference(const std::string& text, const std::string& file,
                                    const Expression& expr, const std::string& expr_file) {
  LineReader in = LineReader::from_text(text, file);
  return parse_reference(in, expr, expr_file);
}

}  // namespace korvel_cli
