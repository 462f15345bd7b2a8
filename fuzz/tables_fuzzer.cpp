// Fuzz target: the three input files together, as korvel reads and checks
// them: through read_inputs, the tool's own reading of a run's inputs
// (expression, groups, design, what the method asks of the values, and for
// the reference fit the reference), for each of the three methods.
//
// The input does not hold the files: it steers a writer of three files that
// agree (every sample of the expression file has a groups row, every gene a
// reference row), with the samples in the matched design's order or in any
// order, in one of the layouts that analysts' files come in (CRLF, a
// byte-order mark, blank lines, blanks around fields, quoted names, R's header
// without the gene column, a groups header, a reference with a header that
// names its mean and variance in either order, of means alone, or without
// one, rows in any order, extra reference genes, odd but valid numbers). The writer may then spoil the
// triple in one place (a groups row dropped, repeated or naming an unknown
// sample, a bad group word, three fields, a short row, a reference row
// dropped or repeated, a bad value or variance) or give samples and genes
// names that collide, read like a header or a group, or need quoting. So every
// cross-check is reached, on both its sides.
//
// Invariants: a refusal is korvel's one-line message naming one of the files;
// a triple with nothing spoilt, plain names, valid values (log2 values of at
// least 0, as the joint and reference fits need; any for the exact
// likelihood's fits, which need a gene that is not constant), values on a
// scale that the library's rule does not refuse, a design that holds and, for
// the reference fit, a reference whose columns say which is the mean, is
// accepted; and whatever is accepted is what was written: the names in
// column order, the values to the bit, each sample's group, the constant
// genes, and each gene's reference mean and variance.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvelv1.h"
#include "inputs.h"
#include "tables.h"

namespace {

using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::kReferenceFile;
using korvel_fuzz::require;

// How the writer lays out the files.
struct Style {
  bool crlf = false;
  bool bom = false;
  bool blank_lines = false;
  bool padded = false;      // blanks around every field
  bool quoted = false;      // names in double quotes
  bool names_only = false;  // the expression header names the samples only
  bool groups_header = false;
  bool reference_header = false;
  bool final_newline = true;
  bool variance_first = false;  // the reference's variance column before its mean
  bool means_only = false;      // the reference has no variance column
};

// A field that reads back as text: quoted when asked or when the reader would
// otherwise change it (blanks at an end, or quotes at both ends).
std::string field(const std::string& text, const Style& style) {
  const bool needs =
      !text.empty() && (text.front() == ' ' || text.back() == ' ' ||
                        (text.size() >= 2 && text.front() == '"' && text.back() == '"'));
  std::string out = text;
  if (style.quoted || needs) {
    out = "\"";
    for (char c : text) {
      out += c;
      if (c == '"') out += '"';
    }
    out += "\"";
  }
  return style.padded ? " " + out + "  " : out;
}

struct Table {
  std::vector<std::vector<std::string>> rows;  // fields as they are written
};

std::string render(const Table& t, const Style& style, FuzzedDataProvider& in) {
  const char* eol = style.crlf ? "\r\n" : "\n";
  std::string text = style.bom ? "\xEF\xBB\xBF" : "";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    if (style.blank_lines && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      text += in.ConsumeBool() ? "" : "   ";
      text += eol;
    }
    for (std::size_t f = 0; f < t.rows[r].size(); ++f) {
      if (f > 0) text += '\t';
      text += t.rows[r][f];
    }
    if (r + 1 < t.rows.size() || style.final_newline) text += eol;
  }
  return text;
}

// A value cell: its text and, when the reader must take it, the double.
struct Value {
  std::string text;
  double value = 0.0;
  bool valid = true;
};

// Texts that test the number rules: not finite, out of the log2 range, not
// numbers, and the forms strtod takes that a user may not expect.
const Value kOddValues[] = {
    {"NaN", 0, false},      {"Inf", 0, false},        {"-inf", 0, false},  {"1e999", 0, false},
    {"1024", 0, false},     {"-1075", 0, false},      {"abc", 0, false},   {"", 0, false},
    {"1,5", 0, false},      {"NA", 0, false},         {"1.5x", 0, false},  {"nan(1)", 0, false},
    {"-1074", -1074, true}, {"1023.9", 1023.9, true}, {"-0", -0.0, true},  {"0x10", 0, false},
    {"\"4\"", 4, true},     {"1e-320", 1e-320, true}, {"+2.5", 2.5, true}, {".5", 0.5, true},
};

Value make_value(FuzzedDataProvider& in, bool allow_odd) {
  const int kind = in.ConsumeIntegral<std::uint8_t>();
  if (allow_odd && kind >= 244) {
    const std::size_t n = sizeof kOddValues / sizeof kOddValues[0];
    return kOddValues[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
  }
  // Mostly at least 0, as the joint and reference fits need; below 0 one time
  // in sixteen.
  const double v = in.ConsumeIntegral<std::uint16_t>() / (kind % 16 == 15 ? -1024.0 : 1024.0);
  static const char* const kFormats[] = {"%.17g", "%.6f", "%g", "%.3e"};
  char text[64];
  std::snprintf(text, sizeof text, kFormats[kind % 4], v);
  return {text, std::strtod(text, nullptr), true};
}

// Names that collide with another sample or gene, read like a header or a
// group, or need quoting.
const char* const kOddNames[] = {"sample", "group", "normal", "tumor", "0",  "1",
                                 "gene",   "NaN",   "7",      "N1",    "T1", "G1",
                                 " pad ",  "a\"b",  "\"q\"",  ""};

struct Sample {
  std::string name;
  int code = korvel_cli::kNormal;
  bool plain = true;
};

const char* const kNormalWords[] = {"normal", "Normal", "NORMAL", "0", "\"normal\""};
const char* const kTumorWords[] = {"tumor", "Tumor", "TUMOR", "1", "\"tumor\""};
const char* const kBadWords[] = {"2", "", "mixed", "normal tumor", "-1", "yes"};

bool design_ok(const std::vector<Sample>& samples, bool matched) {
  int normals = 0;
  int tumors = 0;
  for (const Sample& s : samples) (s.code == korvel_cli::kNormal ? normals : tumors) += 1;
  if (normals < 2 || tumors < 2) return false;
  if (!matched) return true;
  // The matched layout by the library's rule, which the reader applies.
  std::vector<int> groups;
  for (const Sample& s : samples) groups.push_back(s.code);
  return korvel_unpaired_tumor(groups.data(), static_cast<int>(groups.size())) < 0;
}

template <typename T>
void shuffle(std::vector<T>& v, FuzzedDataProvider& in) {
  for (std::size_t i = v.size(); i > 1; --i) {
    std::swap(v[i - 1], v[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }
}

enum class Spoil {
  kNone,
  kDropGroup,
  kRepeatGroup,
  kUnknownSample,
  kBadGroupWord,
  kThreeFields,
  kDropReference,
  kRepeatReference,
  kNegativeVariance,
  kBadVariance,
  kShortRow,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int ns = in.ConsumeIntegralInRange<int>(1, 8);
  const int ng = in.ConsumeIntegralInRange<int>(1, 6);
  const bool matched = in.ConsumeBool();
  const bool with_reference = in.ConsumeBool();
  const bool odd_values = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const bool odd_names = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  Style style;
  const auto bits = in.ConsumeIntegral<std::uint16_t>();
  style.crlf = bits & 1;
  style.bom = bits & 2;
  style.blank_lines = bits & 4;
  style.padded = bits & 8;
  style.quoted = bits & 16;
  style.names_only = bits & 32;
  style.groups_header = bits & 64;
  style.reference_header = bits & 128;
  style.final_newline = !(bits & 256);
  style.variance_first = bits & 512;
  style.means_only = bits & 1024;
  const Spoil spoil = in.ConsumeIntegralInRange<int>(0, 3) == 0
                          ? static_cast<Spoil>(in.ConsumeIntegralInRange<int>(1, 10))
                          : Spoil::kNone;

  // Samples, with a matched-looking order most of the time: normal, tumor, ...
  std::vector<Sample> samples(static_cast<std::size_t>(ns));
  const bool pairs = in.ConsumeBool();
  for (int i = 0; i < ns; ++i) {
    Sample& s = samples[static_cast<std::size_t>(i)];
    s.code = pairs ? i % 2 : (in.ConsumeBool() ? korvel_cli::kTumor : korvel_cli::kNormal);
    s.name = (s.code == korvel_cli::kTumor ? "T" : "N") + std::to_string(i + 1);
    if (odd_names && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      s.name = kOddNames[in.ConsumeIntegralInRange<std::size_t>(
          0, sizeof kOddNames / sizeof kOddNames[0] - 1)];
      s.plain = false;
    }
  }
  std::vector<std::string> genes(static_cast<std::size_t>(ng));
  bool plain_genes = true;
  for (int g = 0; g < ng; ++g) {
    genes[static_cast<std::size_t>(g)] = "G" + std::to_string(g + 1);
    if (odd_names && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      genes[static_cast<std::size_t>(g)] = kOddNames[in.ConsumeIntegralInRange<std::size_t>(
          0, sizeof kOddNames / sizeof kOddNames[0] - 1)];
      plain_genes = false;
    }
  }

  // The expression file.
  Table expr;
  std::vector<std::string> header;
  if (!style.names_only) header.push_back(field("gene", style));
  for (const Sample& s : samples) header.push_back(field(s.name, style));
  expr.rows.push_back(header);
  std::vector<Value> values(static_cast<std::size_t>(ns * ng));  // sample-major
  bool values_valid = true;
  bool values_from_0 = true;
  for (int g = 0; g < ng; ++g) {
    std::vector<std::string> row{field(genes[static_cast<std::size_t>(g)], style)};
    for (int s = 0; s < ns; ++s) {
      Value v = make_value(in, odd_values);
      values_valid = values_valid && v.valid;
      values_from_0 = values_from_0 && !(v.value < 0.0);
      row.push_back(style.padded ? " " + v.text + " " : v.text);
      values[static_cast<std::size_t>(s * ng + g)] = v;
    }
    if (spoil == Spoil::kShortRow && g == ng - 1) row.pop_back();
    expr.rows.push_back(row);
  }

  // The groups file, rows in any order.
  Table groups;
  if (style.groups_header) groups.rows.push_back({field("sample", style), field("group", style)});
  std::vector<std::vector<std::string>> group_rows;
  bool words_valid = true;
  for (const Sample& s : samples) {
    const char* word = s.code == korvel_cli::kTumor
                           ? kTumorWords[in.ConsumeIntegralInRange<std::size_t>(0, 4)]
                           : kNormalWords[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
    group_rows.push_back({field(s.name, style), style.padded ? std::string(" ") + word : word});
  }
  if (in.ConsumeBool()) shuffle(group_rows, in);
  const std::size_t victim = in.ConsumeIntegralInRange<std::size_t>(0, group_rows.size() - 1);
  switch (spoil) {
    case Spoil::kDropGroup:
      group_rows.erase(group_rows.begin() + static_cast<std::ptrdiff_t>(victim));
      break;
    case Spoil::kRepeatGroup:
      group_rows.push_back(group_rows[victim]);
      break;
    case Spoil::kUnknownSample:
      group_rows.insert(group_rows.begin() + static_cast<std::ptrdiff_t>(victim),
                        {field("ghost", style), "tumor"});
      break;
    case Spoil::kBadGroupWord:
      group_rows[victim][1] = kBadWords[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
      words_valid = false;
      break;
    case Spoil::kThreeFields:
      group_rows[victim].push_back("extra");
      break;
    default:
      break;
  }
  groups.rows.insert(groups.rows.end(), group_rows.begin(), group_rows.end());

  // The reference file: a row per gene in any order, and perhaps genes that
  // the expression file does not have.
  Table reference;
  // The columns after the gene's, in the order written.
  auto ordered = [&style](std::string mean, std::string variance) {
    if (style.means_only) return std::vector<std::string>{mean};
    return style.variance_first ? std::vector<std::string>{variance, mean}
                                : std::vector<std::string>{mean, variance};
  };
  if (style.reference_header) {
    std::vector<std::string> row{field("gene", style)};
    for (const std::string& name : ordered(field("tumor_mean", style), field("Tumor_Var", style))) {
      row.push_back(name);
    }
    reference.rows.push_back(row);
  }
  std::vector<Value> means(static_cast<std::size_t>(ng));
  std::vector<Value> variances(static_cast<std::size_t>(ng));
  std::vector<std::vector<std::string>> reference_rows;
  bool reference_valid = true;
  for (int g = 0; g < ng; ++g) {
    Value m = make_value(in, odd_values);
    Value v = make_value(in, false);
    v.value = std::abs(v.value);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v.value);
    v.text = text;
    if (spoil == Spoil::kNegativeVariance && g == 0) {
      v = {"-0.5", -0.5, false};
    } else if (spoil == Spoil::kBadVariance && g == 0) {
      static const char* const kBadVariances[] = {"NaN", "Inf", "1e999", "", "x", "-1e-300"};
      v = {kBadVariances[in.ConsumeIntegralInRange<std::size_t>(0, 5)], 0, false};
    }
    // Without a variance column the variances are 0.
    if (style.means_only) v = {"", 0.0, true};
    reference_valid = reference_valid && m.valid && v.valid;
    means[static_cast<std::size_t>(g)] = m;
    variances[static_cast<std::size_t>(g)] = v;
    std::vector<std::string> row{field(genes[static_cast<std::size_t>(g)], style)};
    for (const std::string& t : ordered(m.text, v.text)) row.push_back(t);
    reference_rows.push_back(row);
  }
  for (int extra = in.ConsumeIntegralInRange<int>(0, 2); extra > 0; --extra) {
    std::vector<std::string> row{field("EXTRA" + std::to_string(extra), style)};
    for (const std::string& t : ordered("5", "0.25")) row.push_back(t);
    reference_rows.push_back(row);
  }
  if (in.ConsumeBool()) shuffle(reference_rows, in);
  const std::size_t ref_victim =
      in.ConsumeIntegralInRange<std::size_t>(0, reference_rows.size() - 1);
  if (spoil == Spoil::kDropReference) {
    reference_rows.erase(reference_rows.begin() + static_cast<std::ptrdiff_t>(ref_victim));
  } else if (spoil == Spoil::kRepeatReference) {
    reference_rows.push_back(reference_rows[ref_victim]);
  }
  reference.rows.insert(reference.rows.end(), reference_rows.begin(), reference_rows.end());

  const std::string expr_text = render(expr, style, in);
  const std::string groups_text = render(groups, style, in);
  const std::string reference_text = render(reference, style, in);

  // Read and check them as korvel does. (The exact likelihood's fits are
  // drawn last, so that the inputs written before they came take the joint
  // fit as they did, and those written before the empirical-Bayes fit came
  // take the maximum-likelihood fit.)
  const bool ml = !with_reference && in.ConsumeBool();
  const bool eb = ml && in.ConsumeBool();
  const korvel_cli::Method method = with_reference ? korvel_cli::Method::kReference
                                    : eb           ? korvel_cli::Method::kEmpiricalBayes
                                    : ml           ? korvel_cli::Method::kMaximumLikelihood
                                                   : korvel_cli::Method::kJoint;
  korvel_cli::Inputs inputs;
  bool accepted = true;
  try {
    inputs = korvel_cli::read_inputs({kExprFile, &expr_text}, {kGroupsFile, &groups_text},
                                     {kReferenceFile, &reference_text}, method, matched);
  } catch (const korvel_cli::InputError& err) {
    korvel_fuzz::check_message(err.what(), {kExprFile, kGroupsFile, kReferenceFile});
    accepted = false;
  }
  const korvel_cli::Expression& e = inputs.expr;
  const std::vector<int>& codes = inputs.groups;
  const std::vector<double>& ref = inputs.reference;

  bool plain_samples = true;
  for (const Sample& s : samples) plain_samples = plain_samples && s.plain;
  // The values as the library's rule of their scale sees them, and the genes
  // that the exact likelihood's fits leave out.
  std::vector<double> numbers;
  for (const Value& v : values) numbers.push_back(v.value);
  std::vector<int> groups_of;
  for (const Sample& s : samples) groups_of.push_back(s.code);
  KorvelScale scale{};
  if (values_valid) {
    korvel_expression_scale(numbers.data(), groups_of.data(), ns, ng, &scale);
  }
  const bool refused_scale = values_valid && scale.refuse != 0;
  // (All equal among the normal samples or among the tumor samples.)
  std::vector<char> constant(static_cast<std::size_t>(ng), 0);
  for (int g = 0; g < ng; ++g) {
    for (int group : {korvel_cli::kNormal, korvel_cli::kTumor}) {
      bool seen = false, differ = false;
      double first = 0;
      for (int k = 0; k < ns; ++k) {
        if (samples[static_cast<std::size_t>(k)].code != group) continue;
        const double v = numbers[static_cast<std::size_t>(k * ng + g)];
        differ = differ || (seen && v != first);
        if (!seen) first = v;
        seen = true;
      }
      if (!differ) constant[static_cast<std::size_t>(g)] = 1;
    }
  }
  const bool all_constant =
      std::all_of(constant.begin(), constant.end(), [](char c) { return c != 0; });
  // Two value columns without a header cannot say which is the mean.
  const bool reference_named = style.reference_header || style.means_only;
  // A spoilt reference file is not read by the joint fit.
  const bool reference_spoil = spoil == Spoil::kDropReference || spoil == Spoil::kRepeatReference ||
                               spoil == Spoil::kNegativeVariance || spoil == Spoil::kBadVariance;
  const bool clean = plain_samples && plain_genes && values_valid && (ml || values_from_0) &&
                     !refused_scale && !(ml && all_constant) && words_valid &&
                     design_ok(samples, matched) &&
                     (spoil == Spoil::kNone || (reference_spoil && !with_reference)) &&
                     (!with_reference || (reference_valid && reference_named));
  if (clean) require(accepted, "a consistent set of files was refused");
  if (!accepted) return 0;

  // What was accepted is what was written.
  require(e.sample_count() == ns && e.gene_count() == ng,
          "the table's shape is not the one written");
  for (int s = 0; s < ns; ++s) {
    require(e.samples[static_cast<std::size_t>(s)] == samples[static_cast<std::size_t>(s)].name,
            "a sample name is not the one written");
    require(codes[static_cast<std::size_t>(s)] == samples[static_cast<std::size_t>(s)].code,
            "a sample's group is not the one written");
  }
  for (int g = 0; g < ng; ++g) {
    require(e.genes[static_cast<std::size_t>(g)] == genes[static_cast<std::size_t>(g)],
            "a gene name is not the one written");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    require(values[i].valid && (ml || !(values[i].value < 0.0)) &&
                korvel_fuzz::same_bits(e.values[i], values[i].value),
            "a value is not the one written: \"" + values[i].text + "\"");
  }
  require(design_ok(samples, matched), "a design without enough samples or out of order passed");
  require(!refused_scale, "values on a scale the library's rule refuses passed");
  require(!(ml && all_constant), "an exact fit of constant genes alone passed");
  require(inputs.constant_genes.empty() ? !ml || std::none_of(constant.begin(), constant.end(),
                                                              [](char c) { return c != 0; })
                                        : ml && inputs.constant_genes == constant,
          "the constant genes are not those written");
  require(!with_reference || reference_named,
          "a reference of two value columns without a header passed");
  if (with_reference) {
    require(ref.size() == 2 * static_cast<std::size_t>(ng), "the reference is not genes x 2");
    for (int g = 0; g < ng; ++g) {
      const std::size_t i = static_cast<std::size_t>(g);
      require(means[i].valid && korvel_fuzz::same_bits(ref[i], means[i].value),
              "a reference mean is not the one written");
      require(variances[i].valid &&
                  korvel_fuzz::same_bits(ref[static_cast<std::size_t>(ng) + i], variances[i].value),
              "a reference variance is not the one written");
    }
  }
  return 0;
}
