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

// Why a start of the maximum-likelihood fit stopped, as fit.tsv says it.
const char* stop_word(int stop) {
  switch (stop) {
    case KORVEL_ML_STOP_CONVERGED: return "converged";
    case KORVEL_ML_STOP_STEP_LIMIT: return "step_limit";
    case KORVEL_ML_STOP_NO_GAIN: return "no_gain";
    case KORVEL_ML_STOP_SCREENED: return "screened";
    default: return "NaN";
  }
}

const char* bound_word(int at_bound) {
  return at_bound == KORVEL_AT_LOWER ? "lower" : at_bound == KORVEL_AT_UPPER ? "upper" : "no";
}

class StringSink : public TextSink {
 public:
  void put(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

// The columns of purity.tsv between purity and at_bound, and what each holds.
struct IntervalColumns {
  std::vector<std::string> names;
  std::vector<const std::vector<double>*> values;
};

IntervalColumns interval_columns(const Intervals& iv) {
  const bool information = !iv.information_lower.empty();
  const bool bootstrap = !iv.bootstrap_lower.empty();
  IntervalColumns c;
  if (information) {
    c.names = {"lower", "upper"};
    c.values = {&iv.information_lower, &iv.information_upper};
    if (bootstrap) {
      c.names.insert(c.names.end(), {"bootstrap_lower", "bootstrap_upper"});
      c.values.insert(c.values.end(), {&iv.bootstrap_lower, &iv.bootstrap_upper});
    }
  } else if (bootstrap) {
    c.names = {"lower", "upper"};
    c.values = {&iv.bootstrap_lower, &iv.bootstrap_upper};
  }
  if (!iv.se.empty()) {
    c.names.push_back("se_logit");
    c.values.push_back(&iv.se);
  }
  return c;
}

void write_purity(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                  const Results& r) {
  const IntervalColumns columns = interval_columns(r.intervals);
  std::string line = "sample\tpurity";
  for (const std::string& name : columns.names) line += "\t" + name;
  out.put(line + "\tat_bound\n");
  for (std::size_t s : tumor_samples(groups)) {
    const int bound = s < r.fit.at_bound.size() ? r.fit.at_bound[s] : KORVEL_INSIDE;
    line = format_name(expr.samples[s]) + "\t" + format_number(r.purity[s]);
    for (const std::vector<double>* v : columns.values) line += "\t" + format_number((*v)[s]);
    out.put(line + "\t" + bound_word(bound) + "\n");
  }
}

// The header line of a table with a column per tumor sample after first.
std::string tumor_header(std::string first, const Expression& expr,
                         const std::vector<std::size_t>& tumors) {
  for (std::size_t s : tumors) first += "\t" + format_name(expr.samples[s]);
  return first + "\n";
}

// A genes x tumor samples table of a matrix in the library's result layout.
void write_cells(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                 const std::vector<double>& matrix) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("gene", expr, tumors));
  std::string line;
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    line = format_name(expr.genes[g]);
    for (std::size_t s : tumors) line += "\t" + format_number(matrix[g * ns + s]);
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
  out.put(tumor_header("start\tloglik\tevaluations\tstep_cap\tchosen", expr, tumors));
  std::string line;
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    line = std::to_string(k + 1) + "\t" + format_number(f.start_loglik[i]) + "\t" +
           std::to_string(f.start_evaluations[i]) + "\t" + (f.start_capped[i] ? "yes" : "no") +
           "\t" + (k == f.chosen ? "yes" : "no");
    for (std::size_t s : tumors) line += "\t" + format_number(f.start_purity[i * ns + s]);
    out.put(line + "\n");
  }
}

void write_ml_fit(TextSink& out, const Results& r) {
  const FitReport& f = r.fit;
  const MlReport& m = r.ml;
  const bool screened = m.screened_genes < m.genes;
  out.put("start\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\t"
          "stopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes\n");
  const std::string prior = format_number(m.prior_df) + "\t" + format_number(m.prior_var) + "\t";
  const std::string unknown = format_number(std::numeric_limits<double>::quiet_NaN());
  const std::string of_result =
      format_number(m.matched_ratio) + "\t" + std::to_string(m.singular_genes);
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const bool result = k == f.chosen && !screened;
    out.put(std::to_string(k + 1) + "\t" + format_number(m.start_purity[i]) + "\t" +
            std::to_string(m.screened_genes) + "\t" + format_number(f.start_loglik[i]) + "\t" +
            std::to_string(m.start_iterations[i]) + "\t" +
            std::to_string(f.start_evaluations[i]) + "\t" +
            format_number(m.start_gradient[i]) + "\t" + (m.start_converged[i] ? "yes" : "no") +
            "\t" + stop_word(m.start_stop[i]) + "\t" + (result ? "yes" : "no") + "\t" + prior +
            (result ? of_result : unknown + "\t" + unknown) + "\n");
  }
  if (screened && f.chosen >= 0) {
    const std::size_t c = static_cast<std::size_t>(f.chosen);
    out.put(std::to_string(f.chosen + 1) + "\t" + format_number(m.start_purity[c]) + "\t" +
            std::to_string(m.genes) + "\t" + format_number(f.loglik) + "\t" +
            std::to_string(m.iterations) + "\t" + std::to_string(m.evaluations) + "\t" +
            format_number(m.gradient) + "\t" + (m.converged ? "yes" : "no") + "\t" +
            stop_word(m.stop) + "\tyes\t" + prior + of_result + "\n");
  }
}

void write_bootstrap(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                     const Intervals& iv) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("replicate", expr, tumors));
  for (int b = 0; b < iv.replicates; ++b) {
    const std::size_t row = static_cast<std::size_t>(b) * ns;
    std::string line = std::to_string(b + 1);
    for (std::size_t s : tumors) line += "\t" + format_number(iv.replicate_purity[row + s]);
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

// The maximum-likelihood fit's starts: those that converged more than
// start_loglik_spread below the chosen start (on the genes the starts were compared
// on). Starts that stopped before they converged say nothing of the
// likelihood's maxima (the fit may stop the starts it does not choose once
// it has compared them), and the chosen one's stop is the warning about the
// result.
std::string ml_start_warning(const FitReport& f, const MlReport& m, int tumors) {
  if (f.chosen < 0) return "";
  const double best = f.start_loglik[static_cast<std::size_t>(f.chosen)];
  std::vector<std::string> lower;
  double gap = 0.0;
  const double spread = start_loglik_spread(tumors);
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const double d = best - f.start_loglik[i];
    if (k != f.chosen && m.start_converged[i] != 0 && d > spread) {
      char by[48];
      std::snprintf(by, sizeof by, "start %d by %.2f", k + 1, d);
      lower.push_back(by);
      gap = std::max(gap, d);
    }
  }
  if (lower.empty()) return "";
  char most[32];
  std::snprintf(most, sizeof most, "%.2f", gap);
  return "fit.tsv: the starts disagree: " + count(lower.size(), "start", "starts") +
         " converged to a lower maximum of the likelihood, up to " + most +
         " below the chosen start's log-likelihood (" + name_list(lower) +
         "); the likelihood may have a higher maximum that no start reached, which more "
         "starts (--starts N) may find";
}

// "95%", "90%", "97.5%"
std::string percent(double level) {
  char text[32];
  std::snprintf(text, sizeof text, "%g%%", 100.0 * level);
  return text;
}

// The intervals: samples inside the purity range without an information
// interval; a bootstrap of few replicates, replicates without a purity, and
// estimates outside their bootstrap interval.
void interval_warnings(const Expression& expr, const std::vector<std::size_t>& tumors,
                       const Results& r, std::vector<std::string>& warnings) {
  const Intervals& iv = r.intervals;
  const std::size_t ns = expr.samples.size();
  if (!iv.se.empty()) {
    std::vector<std::string> none;
    for (std::size_t s : tumors) {
      const bool inside = s >= r.fit.at_bound.size() || r.fit.at_bound[s] == KORVEL_INSIDE;
      if (inside && std::isfinite(r.purity[s]) && !std::isfinite(iv.se[s])) {
        none.push_back(shown(expr.samples[s]));
      }
    }
    if (!none.empty()) {
      warnings.push_back("purity.tsv: " + count(none.size(), "sample has", "samples have") +
                         " no information interval (lower and upper are NaN), as the observed "
                         "information is not positive definite there: " + name_list(none));
    }
  }
  if (iv.replicates == 0) return;

  const char* columns = iv.se.empty() ? "lower and upper" : "bootstrap_lower and bootstrap_upper";
  // The percentile bounds interpolate between the two outermost replicates
  // when fewer than one replicate lies beyond each (R's type 7).
  if ((iv.replicates - 1) * (1.0 - iv.level) / 2.0 < 1.0) {
    const std::size_t n = static_cast<std::size_t>(iv.replicates);
    warnings.push_back("purity.tsv: " +
                       count(n, "bootstrap replicate is", "bootstrap replicates are") +
                       " few for " + percent(iv.level) + " intervals: " + columns +
                       " rest on the most extreme replicates alone; some thousand replicates "
                       "(--bootstrap 1000 or more) give stable bounds");
  }
  std::size_t missing = 0;
  std::vector<std::string> gaps;
  std::vector<std::string> outside;
  for (std::size_t s : tumors) {
    std::size_t n = 0;
    for (int b = 0; b < iv.replicates; ++b) {
      n += std::isnan(iv.replicate_purity[static_cast<std::size_t>(b) * ns + s]) ? 1 : 0;
    }
    if (n > 0) gaps.push_back(shown(expr.samples[s]));
    missing += n;
    const double p = r.purity[s];
    if (p < iv.bootstrap_lower[s] || p > iv.bootstrap_upper[s]) {
      outside.push_back(shown(expr.samples[s]));
    }
  }
  if (missing > 0) {
    warnings.push_back("bootstrap.tsv: " +
                       count(missing, "replicate purity is", "replicate purities are") +
                       " NaN, of " + count(gaps.size(), "sample", "samples") + " (" +
                       name_list(gaps) + "); the intervals of these samples rest on the other "
                       "replicates");
  }
  if (!outside.empty()) {
    warnings.push_back("purity.tsv: the purity of " + count(outside.size(), "sample", "samples") +
                       " lies outside its bootstrap interval (" + name_list(outside) +
                       "): the replicates' fits centre away from the fit itself, as those of a "
                       "fit biased on these data do, so " + columns + " show their spread "
                       "but not how far the purity may be off");
  }
}

// Cells of a genes x samples matrix (the library's result layout) that are
// not finite numbers, as one warning about file; "" when there are none.
std::string cell_warning(const Expression& expr, const std::vector<std::size_t>& tumors,
                         const std::vector<double>& matrix, const char* file) {
  const std::size_t ns = expr.samples.size();
  std::size_t bad_cells = 0;
  std::vector<std::string> bad_genes;
  std::vector<bool> sample_bad(ns, false);
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    bool gene_bad = false;
    for (std::size_t s : tumors) {
      if (!std::isfinite(matrix[g * ns + s])) {
        ++bad_cells;
        gene_bad = true;
        sample_bad[s] = true;
      }
    }
    if (gene_bad) bad_genes.push_back(shown(expr.genes[g]));
  }
  if (bad_cells == 0) return "";
  std::vector<std::string> bad_samples;
  for (std::size_t s : tumors) {
    if (sample_bad[s]) bad_samples.push_back(shown(expr.samples[s]));
  }
  return std::string(file) + ": " +
         count(bad_cells, "value is not a finite number", "values are not finite numbers") +
         ", in " + count(bad_genes.size(), "gene", "genes") + " (" + name_list(bad_genes) +
         ") of " + count(bad_samples.size(), "sample", "samples") + " (" +
         name_list(bad_samples) + ")";
}

}  // namespace

const char* const kResultNames[6] = {"purity.tsv", "tumor_expression.tsv", "tumor_sd.tsv",
                                     "genes.tsv",  "fit.tsv",              "bootstrap.tsv"};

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

// The chi-square quantile by the cube-root approximation of Wilson & Hilferty
// (1931), "The distribution of chi-square", Proc. Natl. Acad. Sci. 17,
// 684-688: k (1 - 2/(9k) + z sqrt(2/(9k)))^3 with z the normal quantile,
// within 1% of the exact 0.95 quantile for every k >= 2 and within 0.1% from
// k = 12 on (21.01 against 21.03), which is close enough for a warning.
double start_loglik_spread(int tumors) {
  const double k = tumors > 0 ? tumors : 1;
  const double c = 2.0 / (9.0 * k);
  const double w = 1.0 - c + normal_quantile(0.95) * std::sqrt(c);
  return k * w * w * w / 2.0;
}

// Algorithm AS 241 of Wichura (1988), "The percentage points of the normal
// distribution", Applied Statistics 37, 477-484: PPND16, rational
// approximations of degree 7 in three regions, accurate to about 1e-16.
double normal_quantile(double p) {
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2509.0809287301226727 * r + 33430.575583588128105) * r +
                 67265.770927008700853) * r + 45921.953931549871457) * r +
               13731.693765509461125) * r + 1971.5909503065514427) * r +
             133.14166789178437745) * r + 3.387132872796366608) /
           (((((((5226.495278852545925 * r + 28729.085735721942674) * r +
                 39307.89580009271061) * r + 21213.794301586595867) * r +
               5394.1960214247511077) * r + 687.1870074920579083) * r +
             42.313330701600911252) * r + 1.0);
  }
  double r = std::sqrt(-std::log(q < 0 ? p : 1.0 - p));
  double v;
  if (r <= 5.0) {
    r -= 1.6;
    v = (((((((7.7454501427834140764e-4 * r + 0.0227238449892691845833) * r +
              0.24178072517745061177) * r + 1.27045825245236838258) * r +
            3.64784832476320460504) * r + 5.7694972214606914055) * r +
          4.6303378461565452959) * r + 1.42343711074968357734) /
        (((((((1.05075007164441684324e-9 * r + 5.475938084995344946e-4) * r +
              0.0151986665636164571966) * r + 0.14810397642748007459) * r +
            0.68976733498510000455) * r + 1.6763848301838038494) * r +
          2.05319162663775882187) * r + 1.0);
  } else {
    r -= 5.0;
    v = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r +
              0.0012426609473880784386) * r + 0.026532189526576123093) * r +
            0.29656057182850489123) * r + 1.7848265399172913358) * r +
          5.4637849111641143699) * r + 6.6579046435011037772) /
        (((((((2.04426310338993978564e-15 * r + 1.4215117583164458887e-7) * r +
              1.8463183175100546818e-5) * r + 7.868691311456132591e-4) * r +
            0.0148753612908506148525) * r + 0.13692988092273580531) * r +
          0.59983220655588793769) * r + 1.0);
  }
  return q < 0 ? -v : v;
}

void information_interval(double purity, double se, double level, double* lower,
                          double* upper) {
  if (!std::isfinite(purity) || !std::isfinite(se)) {
    *lower = *upper = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double logit = std::log(purity / (1.0 - purity));
  const double half = normal_quantile((1.0 + level) / 2.0) * se;
  *lower = 1.0 / (1.0 + std::exp(-(logit - half)));
  *upper = 1.0 / (1.0 + std::exp(-(logit + half)));
}

std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results) {
  const Expression* e = &expr;
  const std::vector<int>* g = &groups;
  const Results* r = &results;
  std::vector<OutputFile> files = {
      {kResultNames[0], [=](TextSink& out) { write_purity(out, *e, *g, *r); }},
      {kResultNames[1], [=](TextSink& out) { write_cells(out, *e, *g, r->matrix); }},
  };
  if (!results.tumor_sd.empty()) {
    files.push_back(
        {kResultNames[2], [=](TextSink& out) { write_cells(out, *e, *g, r->tumor_sd); }});
  }
  files.push_back({kResultNames[3], [=](TextSink& out) { write_genes(out, *e, *r); }});
  if (results.fit.method == 0 && results.fit.starts > 0) {
    files.push_back({kResultNames[4], [=](TextSink& out) { write_fit(out, *e, *g, *r); }});
  }
  if (results.fit.method == 2) {
    files.push_back({kResultNames[4], [=](TextSink& out) { write_ml_fit(out, *r); }});
  }
  if (results.intervals.replicates > 0) {
    files.push_back(
        {kResultNames[5], [=](TextSink& out) { write_bootstrap(out, *e, *g, r->intervals); }});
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
  const std::size_t ng = expr.genes.size();
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const FitReport& fit = results.fit;

  // How the fit went.
  if (fit.method == 0) {
    const std::string w = start_warning(expr, groups, fit);
    if (!w.empty()) warnings.push_back(w);
  }
  if (fit.method == 2) {
    const MlReport& m = results.ml;
    if (fit.chosen >= 0 && !m.converged) {
      char gradient[32];
      std::snprintf(gradient, sizeof gradient, "%.3g", m.gradient);
      const char* why = m.stop == KORVEL_ML_STOP_STEP_LIMIT
                            ? "it took the most Newton steps a start may take"
                            : "no step raised the likelihood enough, however damped";
      warnings.push_back("fit.tsv: the fit that gave the results stopped before it converged "
                         "(after " +
                         count(static_cast<std::size_t>(m.iterations), "iteration",
                               "iterations") +
                         ", the largest gradient entry " + gradient + ": " + why +
                         "), so the results may fall short of the likelihood's maximum");
    }
    const std::string w = ml_start_warning(fit, m, static_cast<int>(tumors.size()));
    if (!w.empty()) warnings.push_back(w);
    if (m.singular_genes > 0) {
      warnings.push_back(
          "fit.tsv: the observed information of " +
          count(static_cast<std::size_t>(m.singular_genes), "gene", "genes") +
          " is not positive definite at the result (singular_genes): the information "
          "intervals take a gene as known in a direction the data do not inform (a tumor part "
          "hidden under the normal part), and there are none where the result is no maximum "
          "in a gene's parameters");
    }
  }
  std::vector<std::string> bounded;
  for (std::size_t s : tumors) {
    const int b = s < fit.at_bound.size() ? fit.at_bound[s] : KORVEL_INSIDE;
    if (b != KORVEL_INSIDE) bounded.push_back(shown(expr.samples[s]) + " (" + bound_word(b) + ")");
  }
  if (!bounded.empty()) {
    warnings.push_back("purity.tsv: the purity of " + count(bounded.size(), "sample", "samples") +
                       " lies at a bound of the fit's range, which may have held it from its "
                       "best value: " + name_list(bounded) +
                       (results.intervals.se.empty()
                            ? ""
                            : "; the information gives no interval there (lower and upper are "
                              "NaN)"));
  }
  interval_warnings(expr, tumors, results, warnings);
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

  for (const std::string& w :
       {cell_warning(expr, tumors, results.matrix, "tumor_expression.tsv"),
        results.tumor_sd.empty() ? std::string()
                                 : cell_warning(expr, tumors, results.tumor_sd, "tumor_sd.tsv")}) {
    if (!w.empty()) warnings.push_back(w);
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
