// Readers of korvel's three input tables (see tables.h).
//
// Text conventions, as analysts' tab-separated files come: lines end in "\n"
// or "\r\n"; a UTF-8 byte-order mark at the start is skipped; lines that are
// empty or hold only blanks are skipped (as R's read.table does); blanks around
// a field are dropped; a name in double quotes (as R's write.table quotes
// strings) loses its quotes, with "" standing for one quote inside.
#include "tables.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace korvel_cli {
namespace {

struct Row {
  int line;                         // line number in the file, from 1
  std::vector<std::string> fields;  // the tab-separated fields, cleaned
};

std::string trim_blanks(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

std::string unquote(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    out += s[i];
    if (s[i] == '"' && i + 2 < s.size() && s[i + 1] == '"') ++i;
  }
  return out;
}

std::vector<Row> split_rows(const std::string& text) {
  std::vector<Row> rows;
  std::size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  int line = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    ++line;
    std::string raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.find_first_not_of(' ') == std::string::npos) continue;
    Row row{line, {}};
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = raw.find('\t', start);
      std::string field = raw.substr(start, tab == std::string::npos ? std::string::npos
                                                                      : tab - start);
      row.fields.push_back(unquote(trim_blanks(field)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A field as it is quoted in a message: at most 40 characters, bytes that are
// not printable shown as '?', so that a binary file gives a readable line.
std::string shown(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (s.size() > 40) out += "...";
  return out + "\"";
}

enum class Number { kFinite, kEmpty, kNotNumber, kNotFinite };

// Reads a whole field as a decimal number (strtod's syntax, in the C locale
// that korvel never changes). Values too small for a double read as the
// nearest double (0 or subnormal); too large ones are not finite.
Number read_number(const std::string& s, double& value) {
  if (s.empty()) return Number::kEmpty;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Number::kNotNumber;
  if (!std::isfinite(value)) return Number::kNotFinite;
  return Number::kFinite;
}

// The library works on 2^value: a log2 value must keep that a positive finite
// double, so that the linear scale and its logarithm both exist.
bool log2_in_range(double value) {
  const double linear = std::exp2(value);
  return std::isfinite(linear) && linear > 0.0;
}

// Reads a log2 value or throws the error that names what is wrong with it.
double log2_value(const Row& row, int index, const std::string& file, const std::string& what) {
  const std::string& f = row.fields[static_cast<std::size_t>(index)];
  const int column = index + 1;
  double v = 0.0;
  switch (read_number(f, v)) {
    case Number::kEmpty:
      throw InputError(locate(file, row.line, column, "empty value (" + what + ")"));
    case Number::kNotNumber:
      throw InputError(
          locate(file, row.line, column, shown(f) + " is not a number (" + what + ")"));
    case Number::kNotFinite:
      throw InputError(
          locate(file, row.line, column, shown(f) + " is not a finite number (" + what + ")"));
    case Number::kFinite:
      break;
  }
  if (!log2_in_range(v)) {
    throw InputError(locate(file, row.line, column,
                            shown(f) + " is out of range for a log2 value: 2 to its power is " +
                                "not a positive finite double (" + what + ")"));
  }
  return v;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool is_group_word(const std::string& s, int& code) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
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

}  // namespace

std::string locate(const std::string& file, int line, int column, const std::string& what) {
  std::string out = file;
  if (line > 0) {
    out += ": line " + std::to_string(line);
    if (column > 0) out += ", column " + std::to_string(column);
  }
  return out + ": " + what;
}

std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    throw InputError("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A directory opens on Linux but fails on the first read (EISDIR).
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw InputError("cannot read " + path + ": " + std::strerror(err));
  return text;
}

Expression parse_expression(const std::string& text, const std::string& file) {
  const std::vector<Row> rows = split_rows(text);
  if (rows.empty()) throw InputError(locate(file, 0, 0, "the file is empty"));
  const Row& header = rows[0];
  if (header.fields.size() < 2) {
    throw InputError(locate(file, header.line, 0,
                            "the header has one column; the file must be tab-separated, with "
                            "gene identifiers in the first column and one column per sample"));
  }
  if (rows.size() < 2) throw InputError(locate(file, 0, 0, "no gene rows after the header"));

  Expression e;
  e.header_line = header.line;
  // A header one field shorter than the first row names the samples only.
  const bool names_only = rows[1].fields.size() == header.fields.size() + 1;
  const std::size_t first = names_only ? 0 : 1;
  std::unordered_map<std::string, int> sample_column;
  for (std::size_t i = first; i < header.fields.size(); ++i) {
    const std::string& name = header.fields[i];
    const int column = static_cast<int>(i) + 1;
    if (name.empty()) throw InputError(locate(file, header.line, column, "empty sample name"));
    auto [it, fresh] = sample_column.emplace(name, column);
    if (!fresh) {
      throw InputError(locate(file, header.line, column,
                              "sample " + shown(name) + " is named twice (first in column " +
                                  std::to_string(it->second) + ")"));
    }
    e.samples.push_back(name);
    e.sample_columns.push_back(column);
  }
  const std::size_t width = e.samples.size() + 1;
  const std::string expected = "expected " + std::to_string(width) + " (the gene identifier and " +
                               plural(e.samples.size(), "sample", "samples") + ")";

  std::unordered_map<std::string, int> gene_line;
  std::vector<double> by_gene;  // gene-major while reading
  by_gene.reserve((rows.size() - 1) * e.samples.size());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::size_t n = row.fields.size();
    if (n != width) {
      const int column = static_cast<int>(n < width ? n + 1 : width + 1);
      throw InputError(locate(file, row.line, column,
                              "the row has " + plural(n, "column", "columns") + "; " + expected));
    }
    const std::string& gene = row.fields[0];
    if (gene.empty()) throw InputError(locate(file, row.line, 1, "empty gene identifier"));
    auto [it, fresh] = gene_line.emplace(gene, row.line);
    if (!fresh) {
      throw InputError(locate(file, row.line, 1,
                              "gene " + shown(gene) + " is named twice (first on line " +
                                  std::to_string(it->second) + ")"));
    }
    e.genes.push_back(gene);
    e.gene_lines.push_back(row.line);
    for (std::size_t s = 0; s < e.samples.size(); ++s) {
      by_gene.push_back(log2_value(row, static_cast<int>(s) + 1, file,
                                   "gene " + shown(gene) + ", sample " + shown(e.samples[s])));
    }
  }

  const std::size_t ns = e.samples.size();
  const std::size_t ng = e.genes.size();
  e.values.resize(ns * ng);
  for (std::size_t g = 0; g < ng; ++g) {
    for (std::size_t s = 0; s < ns; ++s) e.values[s * ng + g] = by_gene[g * ns + s];
  }
  return e;
}

std::vector<int> parse_groups(const std::string& text, const std::string& file,
                              const Expression& expr, const std::string& expr_file) {
  std::unordered_map<std::string, int> index;
  for (int s = 0; s < expr.sample_count(); ++s) index.emplace(expr.samples[s], s);

  const std::vector<Row> rows = split_rows(text);
  std::vector<int> groups(expr.samples.size(), -1);
  std::vector<int> line_of(expr.samples.size(), 0);
  std::size_t listed = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::size_t n = row.fields.size();
    if (n != 2) {
      throw InputError(locate(file, row.line, static_cast<int>(n < 2 ? n + 1 : 3),
                              "the row has " + plural(n, "column", "columns") +
                                  "; expected 2 (the sample name and its group)"));
    }
    const std::string& name = row.fields[0];
    int code = 0;
    const bool known = index.count(name) != 0;
    const bool group_ok = is_group_word(row.fields[1], code);
    // The first row is a header when it names no sample and holds no group.
    if (r == 0 && !known && !group_ok) continue;
    if (!known) {
      throw InputError(locate(file, row.line, 1,
                              "sample " + shown(name) + " is not a column of " + expr_file));
    }
    if (!group_ok) {
      throw InputError(locate(file, row.line, 2,
                              "group " + shown(row.fields[1]) +
                                  " is not one of normal, tumor, 0, 1 (sample " + shown(name) +
                                  ")"));
    }
    const int s = index[name];
    if (groups[static_cast<std::size_t>(s)] >= 0) {
      throw InputError(locate(file, row.line, 1,
                              "sample " + shown(name) + " is listed twice (first on line " +
                                  std::to_string(line_of[static_cast<std::size_t>(s)]) + ")"));
    }
    groups[static_cast<std::size_t>(s)] = code;
    line_of[static_cast<std::size_t>(s)] = row.line;
    ++listed;
  }
  if (listed == 0) throw InputError(locate(file, 0, 0, "no rows of sample name and group"));
  for (std::size_t s = 0; s < groups.size(); ++s) {
    if (groups[s] < 0) {
      throw InputError(locate(expr_file, expr.header_line, expr.sample_columns[s],
                              "sample " + shown(expr.samples[s]) + " has no group in " + file));
    }
  }
  return groups;
}

void check_design(const std::vector<int>& groups, bool matched, const Expression& expr,
                  const std::string& expr_file, const std::string& groups_file) {
  std::size_t normals = 0;
  std::size_t tumors = 0;
  for (int g : groups) (g == kNormal ? normals : tumors) += 1;
  if (normals < 2 || tumors < 2) {
    throw InputError(locate(groups_file, 0, 0,
                            plural(normals, "normal sample", "normal samples") + " and " +
                                plural(tumors, "tumor sample", "tumor samples") +
                                "; korvel needs at least two of each"));
  }
  if (!matched) return;
  for (std::size_t s = 0; s < groups.size(); ++s) {
    if (groups[s] != kTumor) continue;
    std::string why;
    if (s == 0) {
      why = "is the first sample";
    } else if (groups[s - 1] != kNormal) {
      why = "follows " + shown(expr.samples[s - 1]) + ", which is not a normal sample";
    } else {
      continue;
    }
    throw InputError(locate(expr_file, expr.header_line, expr.sample_columns[s],
                            "tumor sample " + shown(expr.samples[s]) + " " + why +
                                "; in the matched design every tumor sample's column directly "
                                "follows its normal sample's column"));
  }
}

std::vector<double> parse_reference(const std::string& text, const std::string& file,
                                    const Expression& expr, const std::string& expr_file) {
  const int ng = expr.gene_count();
  std::unordered_map<std::string, int> index;
  for (int g = 0; g < ng; ++g) index.emplace(expr.genes[static_cast<std::size_t>(g)], g);

  const std::vector<Row> rows = split_rows(text);
  std::vector<double> ref(2 * static_cast<std::size_t>(ng), 0.0);
  std::vector<int> line_of(static_cast<std::size_t>(ng), 0);
  std::unordered_map<std::string, int> seen;  // every gene of the file, for duplicates
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::size_t n = row.fields.size();
    if (n != 3) {
      throw InputError(locate(file, row.line, static_cast<int>(n < 3 ? n + 1 : 4),
                              "the row has " + plural(n, "column", "columns") +
                                  "; expected 3 (gene, tumor mean, tumor variance)"));
    }
    const std::string& gene = row.fields[0];
    double unused = 0.0;
    // The first row is a header when it names no gene and holds no numbers.
    if (r == 0 && index.count(gene) == 0 &&
        !(read_number(row.fields[1], unused) == Number::kFinite &&
          read_number(row.fields[2], unused) == Number::kFinite)) {
      continue;
    }
    if (gene.empty()) throw InputError(locate(file, row.line, 1, "empty gene identifier"));
    auto [it, fresh] = seen.emplace(gene, row.line);
    if (!fresh) {
      throw InputError(locate(file, row.line, 1,
                              "gene " + shown(gene) + " is listed twice (first on line " +
                                  std::to_string(it->second) + ")"));
    }
    const std::string what = "gene " + shown(gene);
    const double mean = log2_value(row, 1, file, "tumor mean of " + what);
    double var = 0.0;
    switch (read_number(row.fields[2], var)) {
      case Number::kEmpty:
        throw InputError(locate(file, row.line, 3, "empty value (tumor variance of " + what + ")"));
      case Number::kNotNumber:
        throw InputError(locate(file, row.line, 3,
                                shown(row.fields[2]) + " is not a number (tumor variance of " +
                                    what + ")"));
      case Number::kNotFinite:
        throw InputError(locate(file, row.line, 3,
                                shown(row.fields[2]) +
                                    " is not a finite number (tumor variance of " + what + ")"));
      case Number::kFinite:
        break;
    }
    if (var < 0.0) {
      throw InputError(locate(file, row.line, 3,
                              shown(row.fields[2]) + " is negative, and a variance cannot be (" +
                                  what + ")"));
    }
    auto g = index.find(gene);
    if (g == index.end()) continue;  // a reference may cover more genes than the data
    ref[static_cast<std::size_t>(g->second)] = mean;
    ref[static_cast<std::size_t>(ng + g->second)] = var;
    line_of[static_cast<std::size_t>(g->second)] = row.line;
  }
  for (int g = 0; g < ng; ++g) {
    if (line_of[static_cast<std::size_t>(g)] == 0) {
      throw InputError(locate(expr_file, expr.gene_lines[static_cast<std::size_t>(g)], 1,
                              "gene " + shown(expr.genes[static_cast<std::size_t>(g)]) +
                                  " has no row in " + file));
    }
  }
  return ref;
}

}  // namespace korvel_cli
