// The case of one input of the whole-run fuzz target (see run_case.h).
#include "run_case.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "model_data.h"
#include "result_files.h"

namespace korvel_fuzz {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Log2 values past the model's: not finite, too large or too small for the
// linear scale, below 0, huge and tiny ones that fit, zeros and subnormals.
//
// With adaptive integration a cell's grid has about 2^v points, and a cell
// whose count leaves the int range (v above 31) is skipped; so there the
// model's values are halved (at most about 2^7 points a cell) and the
// specials that fit are at most 7.5 or above 31: values between make a run
// last seconds to hours, as the method's grid asks.
const double kSpecialFixed[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 20.5,
                                40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 13.75,  0.5};
const double kSpecialAdaptive[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 32,
                                   40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                   -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 7.5,    0.5};
constexpr std::size_t kSpecials = sizeof kSpecialFixed / sizeof kSpecialFixed[0];
// The largest absolute log2 value of the empirical-Bayes fit's cases.
constexpr double kUsualLog2 = 64;
static_assert(kSpecials == sizeof kSpecialAdaptive / sizeof kSpecialAdaptive[0], "");

// The model's value v, or one value in rate out of 256 from the special list.
double spoilt(FuzzedDataProvider& in, double v, int rate, bool adaptive) {
  if (in.ConsumeIntegral<std::uint8_t>() < rate) {
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, kSpecials - 1);
    return adaptive ? kSpecialAdaptive[k] : kSpecialFixed[k];
  }
  return v;
}

}  // namespace

RunCase build_case(FuzzedDataProvider& in) {
  korvel_synth::ModelSpec spec;
  spec.normals = in.ConsumeIntegralInRange<int>(2, 6);
  spec.tumors = in.ConsumeIntegralInRange<int>(2, 6);
  spec.genes = in.ConsumeIntegralInRange<int>(1, 8);
  spec.seed = in.ConsumeIntegral<std::uint64_t>();
  // Sample order: normal samples first, the matched design's pairs, or any
  // order.
  const int order = in.ConsumeIntegralInRange<int>(0, 2);
  spec.matched = order == 1;
  if (spec.matched) spec.tumors = std::min(spec.tumors, spec.normals);
  const bool matched = in.ConsumeBool();
  const korvel_cli::Method reference_method =
      matched || in.ConsumeBool() ? korvel_cli::Method::kReference : korvel_cli::Method::kJoint;
  const bool adaptive = in.ConsumeBool();
  const int threads = in.ConsumeBool() ? 2 : 1;
  const bool check_threads = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::array<std::uint64_t, 3> seed{123456789u, 362436069u, 521288629u};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    for (std::uint64_t& w : seed) w = in.ConsumeIntegral<std::uint64_t>();
  }
  // Specials in one value of 64, 21, 11 or 4.
  static const int kRates[] = {4, 12, 24, 64};
  const int rate = kRates[in.ConsumeIntegralInRange<int>(0, 3)];

  const korvel_synth::ModelData model = korvel_synth::draw_model_data(spec);
  const int ns = spec.normals + spec.tumors;
  const int ng = spec.genes;
  std::vector<int> columns(static_cast<std::size_t>(ns));  // the model's column of each
  for (int s = 0; s < ns; ++s) columns[static_cast<std::size_t>(s)] = s;
  if (order == 2) {
    for (std::size_t i = columns.size(); i > 1; --i) {
      std::swap(columns[i - 1], columns[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
  }
  std::vector<int> groups;
  std::vector<std::string> names;
  for (int c : columns) {
    groups.push_back(model.groups[static_cast<std::size_t>(c)]);
    names.push_back(model.sample_names[static_cast<std::size_t>(c)]);
  }

  // Values, gene by gene: the model's, all equal, no variance among the
  // normal samples, none among the tumor samples, or mostly special.
  const double scale = adaptive ? 0.5 : 1.0;
  std::vector<double> values(static_cast<std::size_t>(ns * ng));  // sample-major
  for (int g = 0; g < ng; ++g) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    const int gene_rate = kind == 7 ? 128 : rate;
    auto model_value = [&](int s) {
      const std::size_t c = static_cast<std::size_t>(columns[static_cast<std::size_t>(s)]);
      return scale * model.expr[c * static_cast<std::size_t>(ng) + static_cast<std::size_t>(g)];
    };
    const std::size_t gi = static_cast<std::size_t>(g);
    const double normal_value = spoilt(in, scale * model.mu_n[gi], gene_rate, adaptive);
    const double tumor_value =
        kind == 4 ? normal_value : spoilt(in, scale * model.mu_t[gi], gene_rate, adaptive);
    for (int s = 0; s < ns; ++s) {
      const bool tumor = groups[static_cast<std::size_t>(s)] == korvel_cli::kTumor;
      double v = spoilt(in, model_value(s), gene_rate, adaptive);
      if (kind == 4 || (kind == 5 && !tumor)) v = normal_value;
      if (kind == 6 && tumor) v = tumor_value;
      values[static_cast<std::size_t>(s * ng + g)] = v;
    }
  }
  // The reference: the draw's tumor means and variances, spoilt.
  std::vector<double> means(static_cast<std::size_t>(ng));
  std::vector<double> variances(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) {
    const std::size_t i = static_cast<std::size_t>(g);
    means[i] = spoilt(in, scale * model.mu_t[i], rate / 2, adaptive);
    static const double kVariances[] = {0.0, -0.0, 5e-324, 1e-300, 1e300, 1e308, -1.0, kNaN, kInf};
    variances[i] = in.ConsumeIntegral<std::uint8_t>() < rate
                       ? kVariances[in.ConsumeIntegralInRange<std::size_t>(0, 8)]
                       : scale * scale * model.var_t[i];
  }

  // The maximum-likelihood fit and the bootstrap are drawn last, so that the
  // inputs written before they came draw their data sets as they did (and,
  // once their bytes run out, take the method and no bootstrap as before);
  // after them the empirical-Bayes fit in place of the maximum-likelihood
  // fit, and a patient column in the groups file, with the columns in any
  // order for the matched design to pair by it.
  korvel_cli::Method method = in.ConsumeIntegralInRange<int>(0, 3) == 1
                                  ? korvel_cli::Method::kMaximumLikelihood
                                  : reference_method;
  const int bootstrap = in.ConsumeIntegralInRange<int>(0, 7) == 1 ? 2 : 0;
  // The empirical-Bayes fit only on values of the usual log2 range: its
  // profiles of a gene whose tumor cells pair with normal values far below
  // it (2^-1074) integrate those cells for seconds each, which a fuzzer's
  // time per input does not allow.
  bool usual = true;
  for (double v : values) usual = usual && std::fabs(v) <= kUsualLog2;
  if (method == korvel_cli::Method::kMaximumLikelihood && in.ConsumeBool() && usual) {
    method = korvel_cli::Method::kEmpiricalBayes;
  }
  const bool with_patients = in.ConsumeBool();
  if (with_patients && in.ConsumeBool()) {
    std::vector<int> order(static_cast<std::size_t>(ns));
    for (int s = 0; s < ns; ++s) order[static_cast<std::size_t>(s)] = s;
    for (std::size_t i = order.size(); i > 1; --i) {
      std::swap(order[i - 1], order[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
    std::vector<int> g2;
    std::vector<std::string> n2;
    std::vector<double> v2;
    for (int k : order) {
      const std::size_t from = static_cast<std::size_t>(k);
      g2.push_back(groups[from]);
      n2.push_back(names[from]);
      v2.insert(v2.end(), values.begin() + static_cast<std::ptrdiff_t>(from * ng),
                values.begin() + static_cast<std::ptrdiff_t>((from + 1) * ng));
    }
    groups.swap(g2);
    names.swap(n2);
    values.swap(v2);
  }
  // The patient of N0k and T0k, where both are drawn, is Pk; a normal sample
  // without its tumor sample has none (NA), a tumor sample without its
  // normal sample none either (an empty field).
  std::vector<std::string> patients;
  if (with_patients) {
    for (std::size_t s = 0; s < names.size(); ++s) {
      const std::string number = names[s].substr(1);
      const std::string partner = (groups[s] == korvel_cli::kTumor ? "N" : "T") + number;
      const bool paired = std::find(names.begin(), names.end(), partner) != names.end();
      patients.push_back(paired ? "P" + number
                                : groups[s] == korvel_cli::kTumor ? "" : "NA");
    }
  }

  // korvel's input files.
  std::string expr_text = "gene";
  for (const std::string& n : names) expr_text += "\t" + n;
  expr_text += "\n";
  for (int g = 0; g < ng; ++g) {
    expr_text += model.gene_names[static_cast<std::size_t>(g)];
    for (int s = 0; s < ns; ++s) {
      expr_text += "\t" + korvel_cli::format_number(values[static_cast<std::size_t>(s * ng + g)]);
    }
    expr_text += "\n";
  }
  std::string groups_text = with_patients ? "sample\tgroup\tpatient\n" : "sample\tgroup\n";
  for (int s = 0; s < ns; ++s) {
    const std::size_t i = static_cast<std::size_t>(s);
    groups_text += names[i] + (groups[i] == korvel_cli::kTumor ? "\ttumor" : "\tnormal") +
                   (with_patients ? "\t" + patients[i] : std::string()) + "\n";
  }
  std::string reference_text = "gene\ttumor_mean\ttumor_var\n";
  for (int g = 0; g < ng; ++g) {
    reference_text += model.gene_names[static_cast<std::size_t>(g)] + "\t" +
                      korvel_cli::format_number(means[static_cast<std::size_t>(g)]) + "\t" +
                      korvel_cli::format_number(variances[static_cast<std::size_t>(g)]) + "\n";
  }


  RunCase c;
  c.groups = groups;
  c.names = names;
  c.patients = patients;
  c.genes = ng;
  c.values = values;
  c.means = means;
  c.variances = variances;
  c.expr_text = expr_text;
  c.groups_text = groups_text;
  c.reference_text = reference_text;
  c.settings.method = method;
  c.settings.matched = matched;
  c.settings.starts = 1;
  c.settings.integration = adaptive ? 2 : 1;
  c.settings.seed = seed;
  c.settings.bootstrap = bootstrap;
  c.adaptive = adaptive;
  c.threads = threads;
  c.check_threads = check_threads;
  return c;
}

void show_case(const RunCase& c) {
  if (std::getenv("KORVEL_FUZZ_SHOW") == nullptr) return;
  const korvel_cli::RunSettings& s = c.settings;
  const bool ml = korvel_cli::method_info(s.method).exact;
  std::fprintf(stderr,
               "--design %s --method %s%s --starts 1 --threads %d "
               "--seed %" PRIu64 ",%" PRIu64 ",%" PRIu64
               "%s%s\n"
               "== expression.tsv\n%s== groups.tsv\n%s== reference.tsv\n%s",
               s.matched ? "matched" : "unmatched", korvel_cli::method_info(s.method).name,
               ml ? "" : c.adaptive ? " --integration adaptive" : " --integration fixed",
               c.threads, s.seed[0], s.seed[1], s.seed[2], s.bootstrap > 0 ? " --bootstrap 2" : "",
               c.check_threads ? " (and again on 2 threads, small blocks)" : "",
               c.expr_text.c_str(), c.groups_text.c_str(), c.reference_text.c_str());
}

}  // namespace korvel_fuzz
