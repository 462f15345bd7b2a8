// The output files of korvel (see result_files.h).
#include "result_files.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// Why a start of the maximum-likelihood fit stopped, as fit.tsv says it.
const char* stop_word(int stop) {
  // A code other than the four named ones is written as NaN, so the column still holds a word.
  switch (stop) {
    case KORVEL_ML_STOP_CONVERGED: return "converged";
    case KORVEL_ML_STOP_STEP_LIMIT: return "step_limit";
    case KORVEL_ML_STOP_NO_GAIN: return "no_gain";
    case KORVEL_ML_STOP_SCREENED: return "screened";
    default: return "NaN";
  }
}

// Gathers the pieces in memory for render. Overriding the two-argument put hides the string
// overload on StringSink itself; the writers take a TextSink& and so still reach it.
class StringSink : public TextSink {
 public:
  void put(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

// The columns of purity.tsv between purity and at_bound, and what each holds.
struct IntervalColumns {
  // names and values run in parallel: values[i] fills the column headed names[i], so whatever adds
  // to one must add to the other.
  std::vector<std::string> names;
  // Borrowed pointers into the Intervals or EbReport the columns were built from, which must
  // outlive them. Each vector is indexed by the sample's place among all samples, not among the
  // tumors.
  std::vector<const std::vector<double>*> values;
};

// An empty vector means that the interval was not computed. The information interval takes the
// plain names lower and upper when it is there; the bootstrap takes them when it stands alone and
// gets prefixed names when both are present.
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
  // Independent of the branches above: se_logit follows whichever interval columns were chosen, or
  // stands alone when there are none.
  if (!iv.se.empty()) {
    c.names.push_back("se_logit");
    c.values.push_back(&iv.se);
  }
  return c;
}

// The columns of purity.tsv after the intervals: the empirical-Bayes fit's
// departures of each sample, the parts of its purity's variance (on the
// logit scale: var_genes, var_normal, var_factor, var_departures, which add
// up to se_logit squared) and the share of it that all samples share.
IntervalColumns departure_columns(const EbReport& eb) {
  IntervalColumns c;
  // Without an empirical-Bayes fit the list stays empty, and write_purity then adds nothing to the
  // header or to the rows.
  if (!eb.ran) return c;
  c.names = {"tumor_offset", "tumor_strength", "normal_offset", "shared_share"};
  c.values = {&eb.tumor_offset, &eb.tumor_strength, &eb.normal_offset, &eb.shared_share};
  return c;
}

// In the order of the parts within a sample's block of variance_part: write_purity heads column k
// with kPartNames[k] and fills it from offset k.
const char* const kPartNames[KORVEL_EB_PARTS] = {"var_genes", "var_normal", "var_factor",
                                                 "var_departures"};

// Builds the list of columns first and then takes both the header and the rows from it, so the two
// cannot differ in number or order.
void write_purity(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                  const Results& r) {
  IntervalColumns columns = interval_columns(r.intervals);
  const IntervalColumns departures = departure_columns(r.eb);
  columns.names.insert(columns.names.end(), departures.names.begin(), departures.names.end());
  columns.values.insert(columns.values.end(), departures.values.begin(), departures.values.end());
  // The same flag guards the header names here and the cells in the row loop; an empty
  // variance_part drops the four columns from both.
  const bool parts = r.eb.ran && !r.eb.variance_part.empty();
  std::string line = "sample\tpurity";
  for (const std::string& name : columns.names) line += "\t" + name;
  if (parts) {
    for (const char* name : kPartNames) line += std::string("\t") + name;
  }
  out.put(line + "\tat_bound\n");
  for (std::size_t s : tumor_samples(groups)) {
    // at_bound may be shorter than the list of samples, or empty; a sample it does not reach
    // counts as inside its bounds and is written none.
    const int bound = s < r.fit.at_bound.size() ? r.fit.at_bound[s] : KORVEL_INSIDE;
    line = format_name(expr.samples[s]) + "\t" + format_number(r.purity[s]);
    for (const std::vector<double>* v : columns.values) line += "\t" + format_number((*v)[s]);
    // variance_part holds one block of parts per sample, one after another: with four parts, part
    // 1 of sample 2 is at 2 * 4 + 1 = 9. Testing parts in the loop condition keeps an empty vector
    // from being read.
    for (std::size_t k = 0; parts && k < KORVEL_EB_PARTS; ++k)
      line += "\t" + format_number(r.eb.variance_part[s * KORVEL_EB_PARTS + k]);
    out.put(line + "\t" + bound_word(bound) + "\n");
  }
}

// The header line of a table with a column per tumor sample after first.
std::string tumor_header(std::string first, const Expression& expr,
                         const std::vector<std::size_t>& tumors) {
  // first comes by value and is extended in place. It may already hold several tab-separated
  // headings, as write_fit passes.
  for (std::size_t s : tumors) first += "\t" + format_name(expr.samples[s]);
  return first + "\n";
}

// A genes x tumor samples table of a matrix in the library's result layout.
void write_cells(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                 const std::vector<double>& matrix) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  // The row stride is the number of all samples, normals included, though columns are written for
  // tumors alone. With 5 samples and tumors 1 and 3, gene 2 is read at 2 * 5 + 1 = 11 and 2 * 5 +
  // 3 = 13.
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("gene", expr, tumors));
  std::string line;
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    line = format_name(expr.genes[g]);
    for (std::size_t s : tumors) line += "\t" + format_number(matrix[g * ns + s]);
    // Each row goes to the sink once complete, so memory holds one line of the table and not the
    // whole text.
    out.put(line + "\n");
  }
}

// The empirical-Bayes fit's covariance of the logit purities: a row and a
// column per tumor sample.
void write_covariance(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                      const EbReport& eb) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("sample", expr, tumors));
  for (std::size_t a : tumors) {
    std::string line = format_name(expr.samples[a]);
    // purity_cov is square over all samples, so both indices are places among all samples and the
    // stride is ns again.
    for (std::size_t b : tumors) line += "\t" + format_number(eb.purity_cov[a * ns + b]);
    out.put(line + "\n");
  }
}

// With some genes fitted at the purities the others set, a last column
// sets_purity says which (yes or no).
void write_genes(TextSink& out, const Expression& expr, const Results& r) {
  // sets_purity is empty when there is nothing to tell apart. The flag decides the heading and the
  // cells alike, and keeps the vector from being indexed when it is empty.
  const bool which = !r.sets_purity.empty();
  out.put(std::string("gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var") +
          (which ? "\tsets_purity\n" : "\n"));
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    out.put(format_name(expr.genes[g]) + "\t" + format_number(r.normal_mean[g]) + "\t" +
            format_number(r.normal_var[g]) + "\t" + format_number(r.tumor_mean[g]) + "\t" +
            format_number(r.tumor_var[g]) +
            (which ? (r.sets_purity[g] != 0 ? "\tyes\n" : "\tno\n") : "\n"));
  }
}

// One row per start of the joint fit. Starts are numbered from 1 in the file and from 0 in
// FitSummary, so chosen is compared with k and not with the number written.
void write_fit(TextSink& out, const Expression& expr, const std::vector<int>& groups,
               const Results& r) {
  const FitSummary& f = r.fit;
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("start\tnormalised_loglik\tevaluations\tstep_cap\tchosen", expr, tumors));
  std::string line;
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    line = std::to_string(k + 1) + "\t" + format_number(f.start_loglik[i]) + "\t" +
           std::to_string(f.start_evaluations[i]) + "\t" + (f.start_capped[i] ? "yes" : "no") +
           "\t" + (k == f.chosen ? "yes" : "no");
    // start_purity holds a row of ns purities per start, of which the tumors' are written.
    for (std::size_t s : tumors) line += "\t" + format_number(f.start_purity[i * ns + s]);
    out.put(line + "\n");
  }
}

// What kept the empirical-Bayes fit from its whole result, as fit.tsv says it.
const char* problem_word(int problem) {
  switch (problem) {
    case KORVEL_EB_OK: return "none";
    case KORVEL_EB_NOT_FINITE: return "not_finite";
    case KORVEL_EB_NOT_POSITIVE: return "not_positive";
    default: return "NaN";
  }
}

// The kinds of departure the intervals keep, as fit.tsv says them.
std::string kept_words(int kept) {
  // Bit k of kept stands for kinds[k]. For example 5, binary 101, gives
  // "tumor_offset,normal_offset", and 0 gives "none".
  static const char* const kinds[3] = {"tumor_offset", "tumor_strength", "normal_offset"};
  std::string out;
  for (int k = 0; k < 3; ++k) {
    if (((kept >> k) & 1) == 0) continue;
    if (!out.empty()) out += ",";
    out += kinds[k];
  }
  return out.empty() ? "none" : out;
}

// The table of the exact likelihood's fits: a row per start of the exact
// fit (and its fit on all genes when it compared the starts on fewer), and
// for --method eb a first column that names the fit of the row, a row per
// stage of the empirical-Bayes fit last (eb_purities, eb_departures,
// eb_intervals: each stage's steps, evaluations, convergence, stop and
// objective) and its columns after the exact fit's.
void write_ml_fit(TextSink& out, const Results& r) {
  // Rows of three kinds share one header, so each must fill the same columns in the same order:
  // the starts, the chosen start's fit on all genes if the starts were screened, and the three
  // stages. A column added to the header needs a cell in each of them.
  const FitSummary& f = r.fit;
  const MlReport& m = r.ml;
  const EbReport& e = r.eb;
  // The starts were compared on fewer genes than the fit has, so no start's row is the final
  // result; the row after the loop carries it.
  const bool screened = m.screened_genes < m.genes;
  const bool eb = e.ran;
  // The exact fit gave the results, unless the empirical-Bayes fit did.
  const bool exact_gave = !eb || e.problem == KORVEL_EB_NOT_FINITE;
  const std::string nan = format_number(std::numeric_limits<double>::quiet_NaN());
  const std::string lead = eb ? "exact\t" : "";
  // Sixteen NaN cells, one for each column the header adds after singular_genes for an
  // empirical-Bayes fit. Each brings its leading tab, so the string goes straight after the last
  // exact cell; without that fit it is empty.
  const std::string eb_none = [&] {
    std::string t;
    for (int i = 0; i < 16; ++i) t += "\t" + nan;
    return eb ? t : std::string();
  }();
  out.put(std::string(eb ? "fit\t" : "") +
          "start\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\t"
          "stopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes" +
          (eb ? "\tobjective\trounds\tproblem\tshift_mean\tshift_var\tvar_df\tvar_scale\t"
                "offset_sd\tstrength_sd\tnormal_offset_sd\toffset_lr\tstrength_lr\t"
                "normal_offset_lr\tdepartures_kept\tshared_normal_offset\tvariance_factor"
              : "") +
          "\n");
  // Ends with a tab, unlike the other prepared pieces, so the matched_ratio cell follows it
  // directly.
  const std::string prior = format_number(m.prior_df) + "\t" + format_number(m.prior_var) + "\t";
  // The matched design's variance ratio of the results is the
  // empirical-Bayes fit's where that gave them.
  const std::string of_result = (exact_gave ? format_number(m.matched_ratio) : nan) + "\t" +
                                std::to_string(m.singular_genes);
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    // The chosen start's row is the exact fit's result if the starts ran on all genes. It then
    // carries matched_ratio and singular_genes, and says yes under chosen if the exact fit also
    // gave the final results.
    const bool result = k == f.chosen && !screened;
    out.put(lead + std::to_string(k + 1) + "\t" + format_number(m.start_purity[i]) + "\t" +
            std::to_string(m.screened_genes) + "\t" + format_number(f.start_loglik[i]) + "\t" +
            std::to_string(m.start_iterations[i]) + "\t" +
            std::to_string(f.start_evaluations[i]) + "\t" +
            format_number(m.start_gradient[i]) + "\t" + (m.start_converged[i] ? "yes" : "no") +
            "\t" + stop_word(m.start_stop[i]) + "\t" + (result && exact_gave ? "yes" : "no") +
            "\t" + prior + (result ? of_result : nan + "\t" + nan) + eb_none + "\n");
  }
  // Repeats the chosen start's number and start purity, but takes gene count, iterations,
  // evaluations, gradient and stop from the fit on all genes. A negative chosen means no start was
  // chosen, and it must not be used as an index.
  if (screened && f.chosen >= 0) {
    const std::size_t c = static_cast<std::size_t>(f.chosen);
    // korvel_eb_fit reports the exact log-likelihood at its own result.
    const std::string loglik = exact_gave ? format_number(f.loglik) : nan;
    out.put(lead + std::to_string(f.chosen + 1) + "\t" + format_number(m.start_purity[c]) + "\t" +
            std::to_string(m.genes) + "\t" + loglik + "\t" + std::to_string(m.iterations) +
            "\t" + std::to_string(m.evaluations) + "\t" + format_number(m.gradient) + "\t" +
            (m.converged ? "yes" : "no") + "\t" + stop_word(m.stop) + "\t" +
            (exact_gave ? "yes" : "no") + "\t" + prior + of_result + eb_none + "\n");
  }
  // The stage rows name the start they began from, so without a chosen start there are none,
  // although the header already has their columns.
  if (!eb || f.chosen < 0) return;
  // The fourteen cells from problem to variance_factor, the same on each stage's row. With
  // objective and rounds, written per stage, they fill the sixteen columns that eb_none fills on
  // the exact rows.
  const std::string fit_wide =
      "\t" + std::string(problem_word(e.problem)) + "\t" + format_number(e.shift_mean) + "\t" +
      format_number(e.shift_var) + "\t" + format_number(e.var_df) + "\t" +
      format_number(e.var_scale) + "\t" + format_number(e.offset_sd) + "\t" +
      format_number(e.strength_sd) + "\t" + format_number(e.normal_offset_sd) + "\t" +
      format_number(e.offset_lr) + "\t" + format_number(e.strength_lr) + "\t" +
      format_number(e.normal_offset_lr) + "\t" + kept_words(e.departures_kept) + "\t" +
      format_number(e.shared_normal_offset) + "\t" + format_number(e.variance_factor);
  static const char* const kStageNames[3] = {"eb_purities", "eb_departures", "eb_intervals"};
  for (int k = 0; k < 3; ++k) {
    const EbStageReport& st = e.stages[k];
    // The intervals stage carries the log-likelihood at the results. It is marked chosen, with the
    // matched ratio, unless the problem was not_finite; then the yes stands on an exact row
    // instead.
    const bool last = k == KORVEL_EB_STAGE_INTERVALS;
    out.put(std::string(kStageNames[k]) + "\t" + std::to_string(f.chosen + 1) + "\t" + nan +
            "\t" + std::to_string(m.genes) + "\t" + (last ? format_number(e.loglik) : nan) +
            "\t" + std::to_string(st.steps) + "\t" + std::to_string(st.evaluations) + "\t" +
            nan + "\t" + (st.converged ? "yes" : "no") + "\t" + stop_word(st.stop) + "\t" +
            (last && !exact_gave ? "yes" : "no") + "\t" + prior +
            (last && !exact_gave ? format_number(m.matched_ratio) : nan) + "\t" + nan + "\t" +
            format_number(st.objective) + "\t" + std::to_string(st.rounds) + fit_wide + "\n");
  }
}

void write_bootstrap(TextSink& out, const Expression& expr, const std::vector<int>& groups,
                     const Intervals& iv) {
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const std::size_t ns = expr.samples.size();
  out.put(tumor_header("replicate", expr, tumors));
  for (int b = 0; b < iv.replicates; ++b) {
    // replicate_purity holds a row of ns purities per replicate. The offset is computed in size_t,
    // so a large number of replicates does not overflow int.
    const std::size_t row = static_cast<std::size_t>(b) * ns;
    std::string line = std::to_string(b + 1);
    for (std::size_t s : tumors) line += "\t" + format_number(iv.replicate_purity[row + s]);
    out.put(line + "\n");
  }
}

}  // namespace

// A value that is neither bound gives none, so an unknown code reads like KORVEL_INSIDE.
const char* bound_word(int at_bound) {
  return at_bound == KORVEL_AT_LOWER ? "lower" : at_bound == KORVEL_AT_UPPER ? "upper" : "none";
}

// Indexed by ResultFile: a name and its enumerator must keep the same place, or a table is written
// under another's name.
const char* const kResultNames[7] = {"purity.tsv", "tumor_expression.tsv", "tumor_sd.tsv",
                                     "genes.tsv",  "fit.tsv",              "bootstrap.tsv",
                                     "covariance.tsv"};

std::string render(const OutputFile& file) {
  StringSink sink;
  file.write(sink);
  return sink.text;
}

// NaN and infinities are handled first because printf spells them in its own way. Seventeen
// significant digits make 0.1 come out as 0.10000000000000001. The longest result, such as
// -1.7976931348623157e+308, has 24 characters and fits the buffer with its terminator.
std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The empty test comes first because front and back need a character. An empty name is written as
// two quotes, so its cell is not blank.
std::string format_name(const std::string& name) {
  const bool plain = !name.empty() && name.find_first_of("\"\t\r\n") == std::string::npos &&
                     name.front() != ' ' && name.back() != ' ';
  if (plain) return name;
  std::string out = "\"";
  // A quote is written twice, so a"b becomes "a""b". Tabs and line ends stay as they are inside
  // the quotes, so a name may span lines in the file.
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Decides which files the set holds, but writes none: each writer makes its text when it is
// called. The tests on results run now, while the data is read later, so results must not change
// in between.
std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results) {
  // The lambdas capture by value. Capturing the reference parameters that way would copy the whole
  // tables into each writer; capturing pointers copies an address.
  const Expression* e = &expr;
  const std::vector<int>* g = &groups;
  const Results* r = &results;
  std::vector<OutputFile> files = {
      {kResultNames[kPurityFile], [=](TextSink& out) { write_purity(out, *e, *g, *r); }},
      {kResultNames[kTumorFile], [=](TextSink& out) { write_cells(out, *e, *g, r->matrix); }},
  };
  if (!results.tumor_sd.empty()) {
    files.push_back(
        {kResultNames[kTumorSdFile],
         [=](TextSink& out) { write_cells(out, *e, *g, r->tumor_sd); }});
  }
  files.push_back({kResultNames[kGenesFile], [=](TextSink& out) { write_genes(out, *e, *r); }});
  const FitSummary& fit = results.fit;
  // The joint fit and the exact likelihood's fits share the name fit.tsv but have different
  // tables, so the method picks the writer. Other methods get no fit.tsv.
  if (fit.ran && fit.method == Method::kJoint && fit.starts > 0) {
    files.push_back({kResultNames[kFitFile], [=](TextSink& out) { write_fit(out, *e, *g, *r); }});
  }
  if (fit.ran && method_info(fit.method).exact) {
    files.push_back({kResultNames[kFitFile], [=](TextSink& out) { write_ml_fit(out, *r); }});
  }
  if (results.intervals.replicates > 0) {
    files.push_back(
        {kResultNames[kBootstrapFile],
         [=](TextSink& out) { write_bootstrap(out, *e, *g, r->intervals); }});
  }
  // The covariance may be missing although the fit ran; the file is then left out of the set
  // rather than written empty.
  if (results.eb.ran && !results.eb.purity_cov.empty()) {
    files.push_back({kResultNames[kCovarianceFile],
                     [=](TextSink& out) { write_covariance(out, *e, *g, r->eb); }});
  }
  return files;
}

}  // namespace korvel_cli
