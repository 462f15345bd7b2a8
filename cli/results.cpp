// The results of korvel (see results.h).
#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// At most this many names are listed in a warning; the rest are counted.
constexpr std::size_t kNamesShown = 10;

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesShown) {
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  }
  return out;
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::vector<std::size_t> tumor_samples(const std::vector<int>& groups) {
  std::vector<std::size_t> tumors;
  for (std::size_t s = 0; s < groups.size(); ++s) {
    if (groups[s] == kTumor) tumors.push_back(s);
  }
  return tumors;
}

const char* bound_word(int at_bound) {
  return at_bound == KORVEL_AT_LOWER ? "lower" : at_bound == KORVEL_AT_UPPER ? "upper" : "no";
}

class StringSink : public TextSink {
 public:
  void put(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

void write_purity(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                  const Results& r) {
  out.put("sample\tpurity\tat_bound\n");
  for (std::size_t s : tumor_samples(groups)) {
    const int bound = s < r.fit.at_bound.size() ? r.fit.at_bound[s] : KORVEL_INSIDE;
    out.put(format_name(expr.samples[s]) + "\t" + format_number(r.purity[s]) + "\t" +
            bound_word(bound) + "\n");
  }
}

void write_tumor(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                 const Results& r) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  std::string line = "gene";
  for (std::size_t s : tumors) line += "\t" + format_name(expr.samples[s]);
  out.put(line + "\n");
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    line = format_name(expr.genes[g]);
    for (std::size_t s : tumors) line += "\t" + format_number(r.matrix[g * ns + s]);
    out.put(line + "\n");
  }
}

void write_genes(TextSink& out, const Expression& expr, const Results& r) {
  out.put("gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n");
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    out.put(format_name(expr.genes[g]) + "\t" + format_number(r.normal_mean[g]) + "\t" +
            format_number(r.normal_var[g]) + "\t" + format_number(r.tumor_mean[g]) + "\t" +
            format_number(r.tumor_var[g]) + "\n");
  }
}

void write_fit(TextSink& out, const Expression& expr, const std::vector<int>& groups,
               const Results& r) {
  const FitReport& f = r.fit;
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  std::string line = "start\tloglik\tevaluations\tstep_cap\tchosen";
  for (std::size_t s : tumors) line += "\t" + format_name(expr.samples[s]);
  out.put(line + "\n");
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    line = std::to_string(k + 1) + "\t" + format_number(f.start_loglik[i]) + "\t" +
           std::to_string(f.start_evaluations[i]) + "\t" + (f.start_capped[i] ? "yes" : "no") +
           "\t" + (k == f.chosen ? "yes" : "no");
    for (std::size_t s : tumors) line += "\t" + format_number(f.start_purity[i * ns + s]);
    out.put(line + "\n");
  }
}

// The joint fit's starts: samples whose purity differs by more than
// kStartSpread between the chosen start and another that converged, and the
// starts stopped at the step cap.
std::string start_warning(const Expression& expr, const std::vector<int>& groups,
                          const FitReport& f) {
  const std::size_t ns = expr.samples.size();
  std::vector<std::string> spread;
  double largest = 0.0;
  if (f.chosen >= 0) {
    const std::size_t c = static_cast<std::size_t>(f.chosen);
    for (std::size_t s : tumor_samples(groups)) {
      double d = 0.0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(f.starts); ++k) {
        if (k == c || f.start_capped[k] != 0) continue;
        d = std::max(d, std::fabs(f.start_purity[k * ns + s] - f.start_purity[c * ns + s]));
      }
      if (d > kStartSpread) {
        char by[32];
        std::snprintf(by, sizeof by, " by %.2f", d);
        spread.push_back(shown(expr.samples[s]) + by);
        largest = std::max(largest, d);
      }
    }
  }
  int capped = 0;
  for (int c : f.start_capped) capped += c != 0 ? 1 : 0;
  if (spread.empty() && capped == 0) return "";
  std::string w = "fit.tsv: the starts disagree: ";
  if (!spread.empty()) {
    char most[32];
    std::snprintf(most, sizeof most, "%.2f", largest);
    w += "the purity of " + count(spread.size(), "sample", "samples") + " differs by up to " +
         most + " between the chosen start and another that converged (" + name_list(spread) +
         ")";
    if (capped > 0) w += "; ";
  }
  if (capped > 0) {
    w += std::to_string(capped) + " of " +
         count(static_cast<std::size_t>(f.starts), "start", "starts") +
         " stopped at the minimiser's step cap before converging";
  }
  return w + "; more starts (--starts N) or --method reference may help";
}

}  // namespace

const char* const kResultNames[4] = {"purity.tsv", "tumor_expression.tsv", "genes.tsv",
                                     "fit.tsv"};

std::string render(const OutputFile& file) {
  StringSink sink;
  file.write(sink);
  return sink.text;
}

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string format_name(const std::string& name) {
  const bool plain = !name.empty() && name.find_first_of("\"\t\r\n") == std::string::npos &&
                     name.front() != ' ' && name.back() != ' ';
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results) {
  const Expression* e = &expr;
  const std::vector<int>* g = &groups;
  const Results* r = &results;
  std::vector<OutputFile> files = {
      {kResultNames[0], [=](TextSink& out) { write_purity(out, *e, *g, *r); }},
      {kResultNames[1], [=](TextSink& out) { write_tumor(out, *e, *g, *r); }},
      {kResultNames[2], [=](TextSink& out) { write_genes(out, *e, *r); }},
  };
  if (results.fit.method == 0 && results.fit.starts > 0) {
    files.push_back({kResultNames[3], [=](TextSink& out) { write_fit(out, *e, *g, *r); }});
  }
  return files;
}

std::string unfitted(const Results& results) {
  const FitReport& f = results.fit;
  if (!f.flat) return "";
  return "the purities were not fitted: every one of the joint fit's " +
         count(static_cast<std::size_t>(f.evaluations), "evaluation", "evaluations") +
         " gave the same value, so it never left its random start (" +
         std::to_string(f.informative) + " of " + std::to_string(f.mixed_cells) +
         " mixed cells were informative); this happens when no cell informs the likelihood, "
         "when every gene is constant, or when the values are not log2 expression on its usual "
         "scale";
}

std::vector<std::string> result_warnings(const Expression& expr, const std::vector<int>& groups,
                                         const Results& results, bool matched) {
  std::vector<std::string> warnings;
  const std::size_t ns = expr.samples.size();
  const std::size_t ng = expr.genes.size();
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const FitReport& fit = results.fit;

  // How the fit went.
  if (fit.method == 0) {
    const std::string w = start_warning(expr, groups, fit);
    if (!w.empty()) warnings.push_back(w);
  }
  std::vector<std::string> bounded;
  for (std::size_t s : tumors) {
    const int b = s < fit.at_bound.size() ? fit.at_bound[s] : KORVEL_INSIDE;
    if (b != KORVEL_INSIDE) bounded.push_back(shown(expr.samples[s]) + " (" + bound_word(b) + ")");
  }
  if (!bounded.empty()) {
    warnings.push_back("purity.tsv: the purity of " + count(bounded.size(), "sample", "samples") +
                       " lies at a bound of the fit's range, which may have held it from its "
                       "best value: " + name_list(bounded));
  }
  if (!matched && fit.method >= 0 && fit.mixed_cells > 0 &&
      2 * static_cast<long long>(fit.informative) < fit.mixed_cells) {
    char share[32];
    std::snprintf(share, sizeof share, "%.1f%%",
                  100.0 * fit.informative / static_cast<double>(fit.mixed_cells));
    warnings.push_back(
        std::string(fit.method == 0 ? "purity.tsv: " : "genes.tsv: ") + "only " +
        std::to_string(fit.informative) + " of " + std::to_string(fit.mixed_cells) +
        " mixed cells (" + share + ") were informative (a cell is informative when its linear "
        "value exceeds its normal part by more than 1), so the " +
        (fit.method == 0 ? "purities and tumor estimates" : "tumor estimates") +
        " rest on few cells");
  }

  // Values that are not numbers, and genes without variance.
  std::vector<std::string> bad_purity;
  for (std::size_t s : tumors) {
    if (!std::isfinite(results.purity[s])) bad_purity.push_back(shown(expr.samples[s]));
  }
  if (!bad_purity.empty()) {
    warnings.push_back("purity.tsv: the purity of " +
                       count(bad_purity.size(), "sample", "samples") +
                       " is not a finite number: " + name_list(bad_purity));
  }

  std::size_t bad_cells = 0;
  std::vector<std::string> bad_genes;
  std::vector<bool> sample_bad(ns, false);
  for (std::size_t g = 0; g < ng; ++g) {
    bool gene_bad = false;
    for (std::size_t s : tumors) {
      if (!std::isfinite(results.matrix[g * ns + s])) {
        ++bad_cells;
        gene_bad = true;
        sample_bad[s] = true;
      }
    }
    if (gene_bad) bad_genes.push_back(shown(expr.genes[g]));
  }
  if (bad_cells > 0) {
    std::vector<std::string> bad_samples;
    for (std::size_t s : tumors) {
      if (sample_bad[s]) bad_samples.push_back(shown(expr.samples[s]));
    }
    warnings.push_back("tumor_expression.tsv: " +
                       count(bad_cells, "value is not a finite number",
                             "values are not finite numbers") +
                       ", in " + count(bad_genes.size(), "gene", "genes") + " (" +
                       name_list(bad_genes) + ") of " +
                       count(bad_samples.size(), "sample", "samples") + " (" +
                       name_list(bad_samples) + ")");
  }

  std::vector<std::string> bad_estimates;
  std::vector<std::string> flat_genes;
  for (std::size_t g = 0; g < ng; ++g) {
    const double v[4] = {results.normal_mean[g], results.normal_var[g], results.tumor_mean[g],
                         results.tumor_var[g]};
    // A variance of 0 (all values of the gene equal in a group) leaves the
    // densities undefined: the gene's deconvolved values are then no estimate.
    if (v[1] == 0 || v[3] == 0) flat_genes.push_back(shown(expr.genes[g]));
    if (!std::all_of(std::begin(v), std::end(v), [](double x) { return std::isfinite(x); })) {
      bad_estimates.push_back(shown(expr.genes[g]));
    }
  }
  if (!bad_estimates.empty()) {
    warnings.push_back("genes.tsv: the estimates of " +
                       count(bad_estimates.size(), "gene include", "genes include") +
                       " values that are not finite numbers: " + name_list(bad_estimates));
  }
  if (!flat_genes.empty()) {
    warnings.push_back("genes.tsv: " + count(flat_genes.size(), "gene has", "genes have") +
                       " a normal or tumor variance of 0, so their deconvolved values are no "
                       "estimates: " + name_list(flat_genes));
  }
  return warnings;
}

}  // namespace korvel_cli
