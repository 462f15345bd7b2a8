// The warnings of korvel (see warnings.h).
#include "warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "korvelv1.h"
#include "result_files.h"

namespace korvel_cli {
namespace {

// At most this many names are listed in a warning; the rest are counted.
constexpr std::size_t kNamesShown = 10;

// Joins names in the order given and adds no quotes, so callers pass names already made ready with
// shown() or whole phrases such as a sample with its count. An empty list gives an empty string.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  // Twelve names give the first ten and " and 2 more"; exactly ten give no tail.
  if (names.size() > kNamesShown) {
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  }
  return out;
}

// The two phrases may carry their verb, as in "value is not a finite number", so that noun and
// verb agree with n. Only 1 takes the singular: 0 gives "0 samples".
std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a convergence warning suggests (korvel_fit_problems' remedies, which
// the library measured), in the tool's options, ending in what it may give;
// "" for none. The tool has no setting of the Newton steps, so that remedy
// is the R package's alone.
std::string remedy(int remedies, const char* gives) {
  // The order of these lines is the order in the text, whatever the bits' values.
  std::vector<std::string> parts;
  if (remedies & KORVEL_REMEDY_EB) parts.push_back("--method eb");
  if (remedies & KORVEL_REMEDY_MORE_STARTS) parts.push_back("more starts (--starts 9)");
  if (remedies & KORVEL_REMEDY_ML) parts.push_back("--method ml");
  // With nothing to suggest the result is empty, so callers can append it without a test.
  if (parts.empty()) return "";
  // Starts with "; " because it continues the caller's sentence. With the bits for EB and for more
  // starts and "a maximum" it gives "; --method eb or more starts (--starts 9) may give a
  // maximum".
  std::string text = "; " + parts[0];
  for (std::size_t k = 1; k < parts.size(); ++k) text += " or " + parts[k];
  return text + " may give " + gives;
}

// The joint fit's starts: samples whose purity differs too much between the
// chosen start and another that converged (korvel_joint_starts_disagree), and
// the starts stopped at the step cap.
std::string start_warning(const Expression& expr, const std::vector<int>& groups,
                          const FitSummary& f) {
  const std::size_t ns = expr.samples.size();
  // The library writes through raw pointers, so both vectors need one entry per sample, normal
  // ones included, before the call.
  std::vector<double> by_sample(ns);
  std::vector<int> apart(ns);
  // The library decides which samples are too far apart. It reads start_purity with start s,
  // sample j at s * samples + j, and start_capped so that a start stopped at the cap does not
  // count against the chosen one.
  korvel_joint_starts_disagree(f.starts, static_cast<int>(ns), f.start_purity.data(),
                               f.start_capped.data(), f.chosen, groups.data(), by_sample.data(),
                               apart.data());
  std::vector<std::string> spread;
  double largest = 0.0;
  for (std::size_t s : tumor_samples(groups)) {
    if (apart[s] == 0) continue;
    char by[32];
    std::snprintf(by, sizeof by, " by %.2f", by_sample[s]);
    // One entry reads like "T2" by 0.25: the name and its difference go into one string so that
    // name_list cuts them together.
    spread.push_back(shown(expr.samples[s]) + by);
    largest = std::max(largest, by_sample[s]);
  }
  int capped = 0;
  // Each flag counts as 1 whatever its nonzero value.
  for (int c : f.start_capped) capped += c != 0 ? 1 : 0;
  // Either finding is enough for a warning; below, each part is written only if it applies, joined
  // by "; " when both do.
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
  // The default's name is looked up rather than written out, so the advice follows a change of the
  // default method.
  return w + "; --method " + method_info(default_method(false)).name +
         " (the default), more starts (--starts N) or --method reference may help";
}

// The maximum-likelihood fit's starts that converged to lower maxima
// (korvel_ml_starts_disagree; on the genes the starts were compared on). The
// chosen start's own stop is the warning about the result.
std::string ml_start_warning(const FitSummary& f, const MlReport& m, int tumors) {
  // A negative index means that no start was chosen. It must return here, as the cast below would
  // turn it into a huge index.
  if (f.chosen < 0) return "";
  // The chosen start's own value, not f.loglik: after screening the final fit covers more genes
  // than the starts did, and only values on the same genes compare.
  const double best = f.start_loglik[static_cast<std::size_t>(f.chosen)];
  std::vector<int> apart(static_cast<std::size_t>(f.starts));
  // The library picks the starts that count as lower maxima. It gets each start's stop reason, as
  // a start that did not converge says nothing about the maxima, and the number of tumor samples.
  korvel_ml_starts_disagree(f.starts, f.start_loglik.data(), m.start_stop.data(), f.chosen,
                            tumors, apart.data());
  std::vector<std::string> lower;
  double gap = 0.0;
  for (int k = 0; k < f.starts; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    // Positive when start k is worse: with the chosen start at -2.0 and another at -8.0 it is
    // 6.00.
    const double d = best - f.start_loglik[i];
    if (apart[i] != 0) {
      char by[48];
      // Starts count from 0 in the code and from 1 in the text.
      std::snprintf(by, sizeof by, "start %d by %.2f", k + 1, d);
      lower.push_back(by);
      // Kept over the listed starts alone, so the largest gap in the text belongs to one of them.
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

// The exact fit that gave the results stopped before it converged: which
// start, why (KORVEL_ML_STOP_*), and what may change that.
std::string not_converged_warning(const FitSummary& f, const MlReport& m, bool eb,
                                  int remedies) {
  // Fewer screened genes than genes means that the starts were compared on a subset and the chosen
  // one was then fitted on all. The text must then name that later fit, as the start itself may
  // have converged.
  const bool screened = m.screened_genes < m.genes;
  const std::string which =
      screened ? "start " + std::to_string(f.chosen + 1) + "'s fit on all " +
                     std::to_string(m.genes) + " genes (the starts were compared on " +
                     std::to_string(m.screened_genes) + ")"
               : "start " + std::to_string(f.chosen + 1) + " of " + std::to_string(f.starts);
  char gradient[32];
  // Three significant digits, in exponent form when small: 5e-5 prints as 5e-05.
  std::snprintf(gradient, sizeof gradient, "%.3g", m.gradient);
  // Every reason but the step limit gets the second wording, so a new stop reason needs its own
  // branch here.
  const std::string why = m.stop == KORVEL_ML_STOP_STEP_LIMIT
                              ? "it took the most Newton steps a start may take"
                              : "no step raised the likelihood enough, however damped";
  // eb changes only the last words. The caller must make sure that f.chosen is not negative, since
  // the text prints it plus 1.
  return "fit.tsv: the fit that gave the results, " + which + ", stopped before it converged (" +
         why + ": " + count(static_cast<std::size_t>(m.iterations), "iteration", "iterations") +
         ", the largest gradient entry " + gradient +
         "), so the results may fall short of the likelihood's maximum" +
         remedy(remedies, eb ? "one that converges" : "a fit that converges");
}

// The empirical-Bayes fit stopped before it converged: the first of its
// purities' and departures' stages that did not, and why.
std::string eb_not_converged_warning(const EbReport& eb, int remedies) {
  // The purities' stage is named first if it failed. Otherwise the departures' stage is taken
  // without a further test, so call this only when the library reports
  // KORVEL_PROBLEM_EB_NOT_CONVERGED.
  const bool purities = !eb.stages[KORVEL_EB_STAGE_PURITIES].converged;
  const EbStageReport& st = eb.stages[purities ? KORVEL_EB_STAGE_PURITIES
                                               : KORVEL_EB_STAGE_DEPARTURES];
  // The same stop reason reads differently by stage: the purities' stage counts Newton steps, the
  // departures' stage counts rounds.
  const std::string why = st.stop == KORVEL_ML_STOP_STEP_LIMIT
                              ? (purities ? "it took the most Newton steps it may take"
                                          : "it took the most rounds it may take")
                              : "no step raised the integrated likelihood enough, however damped";
  // Begins with a std::string because two character pointers cannot be added.
  return std::string("fit.tsv: the empirical-Bayes fit's ") +
         (purities ? "purities' stage (eb_purities)" : "departures' stage (eb_departures)") +
         " stopped before it converged (" + why + ": " +
         count(static_cast<std::size_t>(st.steps), "step", "steps") + " and " +
         count(static_cast<std::size_t>(st.evaluations), "evaluation", "evaluations") +
         " of the integrated likelihood), so " +
         (purities ? "its purities may fall short of that likelihood's maximum"
                   : "the departures' variances, and the intervals' share of them, may be off") +
         remedy(remedies, "one that converges");
}

// "95%", "90%", "97.5%"
std::string percent(double level) {
  char text[32];
  // %g drops trailing zeros and rounds to six digits, so a level such as 0.975 prints as 97.5%
  // without floating-point noise; %% prints the percent sign.
  std::snprintf(text, sizeof text, "%g%%", 100.0 * level);
  return text;
}

// The intervals: samples inside the purity range without an information
// interval (korvel_without_interval); what the bootstrap's intervals say of
// themselves (korvel_bootstrap_checks): few replicates, or else estimates
// outside their interval, and replicates without a purity.
void interval_warnings(const Expression& expr, const std::vector<int>& groups,
                       const std::vector<std::size_t>& tumors, const Results& r,
                       std::vector<std::string>& warnings) {
  const Intervals& iv = r.intervals;
  const std::size_t ns = expr.samples.size();
  const int samples = static_cast<int>(ns);
  // Without standard errors the result has no information intervals, so none can be missing.
  if (!iv.se.empty()) {
    std::vector<int> none(ns);
    // The bounds are passed only when there is one entry per sample, because the library gets a
    // bare pointer and the number of samples. A null pointer stands for no bounds known.
    const int* at_bound = r.fit.at_bound.size() == ns ? r.fit.at_bound.data() : nullptr;
    // Samples at a bound are left to the bounds warning of result_warnings, which explains their
    // missing interval itself, so none is named twice.
    korvel_without_interval(samples, groups.data(), r.purity.data(), iv.se.data(), at_bound,
                            none.data());
    std::vector<std::string> names;
    for (std::size_t s : tumors) {
      if (none[s] != 0) names.push_back(shown(expr.samples[s]));
    }
    if (!names.empty()) {
      warnings.push_back("purity.tsv: " + count(names.size(), "sample has", "samples have") +
                         " no information interval (lower and upper are NaN), as the observed "
                         "information is not positive definite there: " + name_list(names));
    }
  }
  // The rest reads the replicates, so it ends here when no bootstrap was run.
  if (iv.replicates == 0) return;

  // When both kinds of interval exist, lower and upper are the information interval's columns and
  // the bootstrap has its own pair. The text must name the columns that the user will find in the
  // file.
  const char* columns = iv.se.empty() ? "lower and upper" : "bootstrap_lower and bootstrap_upper";
  std::vector<int> missing(ns), outside(ns);
  int least = 0;
  // Returns a set of bits, one for each finding, and fills the details per sample. The bits decide
  // which warnings follow; the vectors only supply counts and names.
  const int found = korvel_bootstrap_checks(
      iv.replicate_purity.data(), iv.replicates, samples, groups.data(), r.purity.data(),
      iv.bootstrap_lower.data(), iv.bootstrap_upper.data(), iv.level, missing.data(),
      outside.data(), &least);
  if (found & KORVEL_BOOTSTRAP_TOO_FEW) {
    // The advised number depends on the level, so it is asked for rather than fixed; for 95% it is
    // 1000. It appears twice in the text, as a number and as the option to type.
    const std::string advised = std::to_string(korvel_bootstrap_advised(iv.level));
    warnings.push_back("purity.tsv: " +
                       count(static_cast<std::size_t>(least), "bootstrap replicate is",
                             "bootstrap replicates are") +
                       " few for " + percent(iv.level) + " intervals: " + columns +
                       " rest on the most extreme replicates alone; " + advised +
                       " replicates or more (--bootstrap " + advised + ") give stable bounds");
  }
  std::size_t lost = 0;
  std::vector<std::string> gaps, away;
  for (std::size_t s : tumors) {
    if (missing[s] > 0) gaps.push_back(shown(expr.samples[s]));
    // lost counts purities and gaps counts samples: 3 replicates missing for one sample and 1 for
    // another give 4 replicate purities of 2 samples.
    lost += static_cast<std::size_t>(missing[s]);
    if (outside[s] != 0) away.push_back(shown(expr.samples[s]));
  }
  if (found & KORVEL_BOOTSTRAP_MISSING) {
    warnings.push_back("bootstrap.tsv: " +
                       count(lost, "replicate purity is", "replicate purities are") +
                       " NaN, of " + count(gaps.size(), "sample", "samples") + " (" +
                       name_list(gaps) + "); the intervals of these samples rest on the other "
                       "replicates");
  }
  // An estimate outside its interval means little when the bounds are just the outermost
  // replicates. The library makes that choice, so this test needs no look at the too-few bit.
  if (found & KORVEL_BOOTSTRAP_OUTSIDE) {
    warnings.push_back("purity.tsv: the purity of " + count(away.size(), "sample", "samples") +
                       " lies outside its bootstrap interval (" + name_list(away) +
                       "): the replicates' fits centre away from the fit itself, as those of a "
                       "fit biased on these data do, so " + columns + " show their spread "
                       "but not how far the purity may be off");
  }
}

// Cells of a genes x samples matrix (the library's result layout) that are
// not finite numbers, but for the genes left out of the fit, as one warning
// about file; "" when there are none.
std::string cell_warning(const Expression& expr, const std::vector<std::size_t>& tumors,
                         const std::vector<double>& matrix, const std::vector<char>& left_out,
                         const char* file) {
  const std::size_t ns = expr.samples.size();
  std::size_t bad_cells = 0;
  std::vector<std::string> bad_genes;
  // Marks samples rather than collecting names in the loop, so a sample with bad values in many
  // genes is named once.
  std::vector<bool> sample_bad(ns, false);
  for (std::size_t g = 0; g < expr.genes.size(); ++g) {
    // An empty left_out means that no gene was left out; testing that first keeps the index valid.
    if (!left_out.empty() && left_out[g] != 0) continue;  // warned of as left out
    bool gene_bad = false;
    // Entries of normal samples are not written out, so a bad value there is no concern of the
    // user.
    for (std::size_t s : tumors) {
      // Catches infinities as well as NaN. Gene g, sample s lies at g * ns + s.
      if (!std::isfinite(matrix[g * ns + s])) {
        ++bad_cells;
        gene_bad = true;
        sample_bad[s] = true;
      }
    }
    // Added after the inner loop, so a gene is named once however many of its cells are bad.
    if (gene_bad) bad_genes.push_back(shown(expr.genes[g]));
  }
  if (bad_cells == 0) return "";
  std::vector<std::string> bad_samples;
  for (std::size_t s : tumors) {
    if (sample_bad[s]) bad_samples.push_back(shown(expr.samples[s]));
  }
  // Three separate counts: gene Gb bad in T1 and T2 gives 2 values, in 1 gene, of 2 samples.
  return std::string(file) + ": " +
         count(bad_cells, "value is not a finite number", "values are not finite numbers") +
         ", in " + count(bad_genes.size(), "gene", "genes") + " (" + name_list(bad_genes) +
         ") of " + count(bad_samples.size(), "sample", "samples") + " (" +
         name_list(bad_samples) + ")";
}

// Deconvolved values far outside their gene's observed range (the
// library's rule, korvel_far_from_observed), as one warning: how many, and
// in which samples how many each.
std::string far_warning(const Expression& expr, const std::vector<int>& groups,
                        const std::vector<std::size_t>& tumors,
                        const std::vector<double>& matrix) {
  // Filled by the library with the number of far values in each sample, indexed by all samples and
  // not by tumor samples alone.
  std::vector<int> per_sample(expr.samples.size(), 0);
  // The library compares each deconvolved value with the range of the same gene's observed values.
  // A value exactly at the reach does not count: with a highest value of 12 and a reach of 4, 16
  // passes and 16.5 is far.
  const int far = korvel_far_from_observed(matrix.data(), expr.values.data(), groups.data(),
                                           expr.sample_count(), expr.gene_count(),
                                           per_sample.data());
  if (far == 0) return "";
  std::vector<std::string> samples;
  for (std::size_t s : tumors) {
    if (per_sample[s] > 0) {
      // Each entry carries its own count, as in "T1" (1); the total stands at the start of the
      // warning.
      samples.push_back(shown(expr.samples[s]) + " (" + std::to_string(per_sample[s]) + ")");
    }
  }
  char reach[32];
  // The reach is read from the library, so the text states the limit that the check used.
  std::snprintf(reach, sizeof reach, "%g", korvel_rule_threshold(KORVEL_RULE_FAR_REACH));
  return "tumor_expression.tsv: " +
         count(static_cast<std::size_t>(far), "deconvolved value lies", "deconvolved values lie") +
         " more than " + reach + " log2 units outside the range its gene's values span, in " +
         count(samples.size(), "sample", "samples") + " (" + name_list(samples) +
         "): no observed value is near them, so they are no plausible tumor expression (a "
         "purity near 0 leaves a sample's tumor part barely seen)";
}

// The matched design's variance ratio at a bound of its range
// (korvel_ratio_at_bound).
std::string ratio_warning(const MlReport& m) {
  const int where = korvel_ratio_at_bound(m.matched_ratio, nullptr);
  // Inside the range the ratio was estimated freely and needs no remark. Past this line where is
  // taken as the lower bound or else the upper one.
  if (where == KORVEL_INSIDE) return "";
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%g", m.matched_ratio);
  return std::string("fit.tsv: the matched design's variance ratio (how far each tumor "
                     "sample's normal part strays from its own normal sample, over the normal "
                     "samples' variance) stopped at its ") +
         (where == KORVEL_AT_LOWER ? "lower" : "upper") + " bound " + ratio +
         " (matched_ratio), where it is held: the data would take it " +
         (where == KORVEL_AT_LOWER ? "lower (the normal parts are their own normal samples "
                                     "or nearly)"
                                   : "higher (the normal samples are poor stand-ins for the "
                                     "normal parts)") +
         ", and the intervals take it as known";
}

// What the empirical-Bayes fit leaves out on small data (korvel_eb_limits).
std::string eb_limits_warning(int tumors, int genes) {
  // Both bits can be set at once. The result is then one warning of two clauses, not two warnings.
  const int limits = korvel_eb_limits(tumors, genes);
  std::string w;
  if (limits & KORVEL_EB_FEW_TUMORS) {
    w = "fit.tsv: the empirical-Bayes fit has " +
        count(static_cast<std::size_t>(tumors), "tumor sample", "tumor samples") +
        ", fewer than the " + std::to_string(KORVEL_EB_MIN_TUMORS) +
        " its sample-level departures and effective-genes factor need: it fits neither, and "
        "the intervals leave out what they would add";
  }
  if (limits & KORVEL_EB_FEW_GENES) {
    // If the first clause was written, this one continues it with "; it fits its priors";
    // otherwise it opens the sentence and names the file itself.
    w += (w.empty() ? "fit.tsv: the empirical-Bayes fit " : "; it ") +
         std::string("fits its priors of the genes' tumor parameters to ") +
         count(static_cast<std::size_t>(genes), "gene", "genes") + ", fewer than the " +
         std::to_string(KORVEL_EB_MIN_GENES) +
         " they want, so that they are little more than the exact fit's estimates and the "
         "purities may keep that fit's upward bias with few tumor samples";
  }
  // Still empty when neither limit applies, which the caller reads as no warning.
  return w;
}

// The intervals wider than KORVEL_RULE_WIDE_INTERVAL and the part of their
// variance that makes them so (korvel_wide_intervals), with what narrows
// that part and by how much on the accuracy benchmark (bench/README.md).
std::string wide_warning(const Expression& expr, const std::vector<int>& groups,
                         const Results& r) {
  const Intervals& iv = r.intervals;
  const std::size_t ns = expr.samples.size();
  // The library walks these vectors by pointer, so their sizes must fit first: one bound per
  // sample and KORVEL_EB_PARTS variance parts per sample. Results without them get no warning.
  if (iv.information_lower.size() != ns || r.eb.variance_part.size() != ns * KORVEL_EB_PARTS)
    return "";
  std::vector<int> wide(ns, 0);
  // Set by the library to the part of the variance that dominates the wide intervals, and handed
  // back to it below for the explanation.
  int dominant = -1;
  const int n = korvel_wide_intervals(static_cast<int>(ns), groups.data(),
                                      iv.information_lower.data(), iv.information_upper.data(),
                                      r.eb.variance_part.data(), wide.data(), &dominant);
  if (n == 0) return "";
  std::vector<std::string> names;
  for (std::size_t s : tumor_samples(groups)) {
    // Names the samples behind the count n, in sample order.
    if (wide[s] != 0) names.push_back(shown(expr.samples[s]));
  }
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%g", korvel_rule_threshold(KORVEL_RULE_WIDE_INTERVAL));
  std::string w = "purity.tsv: the " + percent(iv.level) + " intervals of " +
                  count(static_cast<std::size_t>(n), "purity is", "purities are") +
                  " wider than " + threshold + " (" + name_list(names) + ")";
  // The explanation may be an empty string; the warning then ends after the names, without a
  // dangling colon.
  const char* why = korvel_wide_intervals_why(dominant);
  return why[0] != '\0' ? w + ": " + why : w;
}

// Data that no fit can take a purity from (korvel_degenerate_data).
std::string degenerate_warning(const DataCheck& check, bool matched) {
  // This verdict comes from the number of varying genes and not from a test, so its text has no
  // figures.
  if (check.verdict == KORVEL_DEGENERATE_FEW_GENES) {
    return "purity.tsv: fewer than two of the genes the fit took vary over the tumor samples, so "
           "each tumor sample gives no more values than its purity and the genes' own tumor "
           "parameters take: the data do not determine the purities, whatever their intervals "
           "say";
  }
  // Any other verdict means that there is nothing to say.
  if (check.verdict != KORVEL_DEGENERATE_LIKE_NORMALS) return "";
  char figures[160];
  // Two decimals for the statistic and its limit, so that the reader can see how close the data
  // came; the number of genes shows what the mean was taken over.
  std::snprintf(figures, sizeof figures, "%.2f over %d genes, at most %.2f where they are alike",
                check.statistic, check.genes, check.limit);
  return std::string("purity.tsv: the tumor samples are indistinguishable from the normal "
                     "samples by a test of their differences (the mean z^2 of each gene's ") +
         (matched ? "signed-rank statistic of the tumor samples' differences from their own "
                    "normal samples"
                  : "rank-sum statistic of its tumor values against its normal values") +
         " is " + figures + "): such data cannot tell a purity from tumor cells that express "
         "like normal ones, so the purities and their intervals say nothing of the tumor content; "
         "check that the groups are right and that no tumor column is a copy of a normal one";
}

}  // namespace

// Judges only results.fit and returns the reason why there is no fit, or an empty string when the
// flat flag is unset. It is apart from result_warnings because a flat objective leaves no result
// to warn about.
std::string unfitted(const Results& results) {
  const FitSummary& f = results.fit;
  if (!f.flat) return "";
  return "the purities were not fitted: every one of the joint fit's " +
         count(static_cast<std::size_t>(f.evaluations), "evaluation", "evaluations") +
         " gave the same value, so it never left its random start (" +
         std::to_string(f.informative) + " of " + std::to_string(f.mixed_cells) +
         " mixed cells were informative); this happens when no cell informs the likelihood, "
         "when every gene is constant, or when the values are not log2 expression on its usual "
         "scale";
}

// Gathers the warnings in a fixed order: the data, the fit, bounds and intervals, informative
// cells, then values and genes. Helpers return an empty string or add nothing when all is well, so
// an empty list means no remarks. purity needs one entry per sample, the means and variances one
// per gene, and matrix genes times samples. Tests compare the order as well as the words.
std::vector<std::string> result_warnings(const Expression& expr, const std::vector<int>& groups,
                                         const Results& results, bool matched) {
  std::vector<std::string> warnings;
  const std::size_t ng = expr.genes.size();
  // Indices of the tumor samples. The loops below and the helpers go through these alone, so a
  // normal sample is never named.
  const std::vector<std::size_t> tumors = tumor_samples(groups);
  const FitSummary& fit = results.fit;

  // Whether the data could inform the purities at all (the library's rule).
  const std::string degenerate = degenerate_warning(results.data_check, matched);
  if (!degenerate.empty()) warnings.push_back(degenerate);

  // How the fit went.
  const bool joint = fit.ran && fit.method == Method::kJoint;
  // Only the joint fit has purities for each start to compare; the exact fits compare
  // log-likelihoods further down.
  if (joint) {
    const std::string w = start_warning(expr, groups, fit);
    if (!w.empty()) warnings.push_back(w);
  }
  // Holds for the maximum-likelihood method and for the empirical-Bayes one, which starts from the
  // exact fit. So m is filled in both cases, and eb counts only if eb.ran.
  if (fit.ran && method_info(fit.method).exact) {
    const MlReport& m = results.ml;
    const EbReport& eb = results.eb;
    // Which of the fits' convergence problems stand, and what may help
    // (the library's rule).
    int remedies[4];
    // The library weighs the two fits together: a problem of the exact fit need not stand once the
    // empirical-Bayes fit has run. Each problem has its own slot in remedies: 0 the exact fit not
    // converged, 1 the likelihood not finite, 2 the empirical-Bayes fit not converged, 3 the
    // curvature not positive definite.
    const int problems = korvel_fit_problems(eb.ran ? 1 : 0, m.converged ? 1 : 0, m.stop,
                                             eb.converged ? 1 : 0, eb.problem, remedies);
    if (problems & KORVEL_PROBLEM_EB_NOT_FINITE) {
      warnings.push_back(
          "fit.tsv: the empirical-Bayes fit could not start (problem not_finite: its "
          "integrated likelihood is not finite at the exact fit's estimates), so the purities "
          "and their intervals are the exact fit's, with its upward bias with few tumor "
          "samples" +
          remedy(remedies[1], "the same result under its own name"));
    }
    if (problems & KORVEL_PROBLEM_EB_NOT_POSITIVE) {
      warnings.push_back(
          "fit.tsv: the integrated likelihood's curvature at the empirical-Bayes fit's "
          "result is not positive definite (problem not_positive), so its purities may lie "
          "at a saddle of it rather than at a maximum; their intervals stand (they rest on the "
          "exact fit's information, the departures and the effective-genes factor)" +
          remedy(remedies[3], "a maximum"));
    }
    // The chosen index is checked because the message prints it as a start's number.
    if ((problems & KORVEL_PROBLEM_EXACT_NOT_CONVERGED) && fit.chosen >= 0) {
      warnings.push_back(not_converged_warning(fit, m, eb.ran, remedies[0]));
    }
    if (problems & KORVEL_PROBLEM_EB_NOT_CONVERGED) {
      warnings.push_back(eb_not_converged_warning(eb, remedies[2]));
    }
    // Independent of the convergence warnings above: the chosen start may have converged while
    // another reached a different maximum.
    const std::string w = ml_start_warning(fit, m, static_cast<int>(tumors.size()));
    if (!w.empty()) warnings.push_back(w);
    // The variance ratio is a parameter of the matched design only.
    if (matched) {
      const std::string r = ratio_warning(m);
      if (!r.empty()) warnings.push_back(r);
    }
    if (eb.ran) {
      // Takes the fit's own number of genes, m.genes, which can be smaller than the table's when
      // genes were left out.
      const std::string l = eb_limits_warning(static_cast<int>(tumors.size()), m.genes);
      if (!l.empty()) warnings.push_back(l);
    }
    // When the empirical-Bayes fit ran, the text says whose result is meant, since this
    // information is the exact fit's and not that of the reported purities.
    if (m.singular_genes > 0) {
      warnings.push_back(
          "fit.tsv: the observed information of " +
          count(static_cast<std::size_t>(m.singular_genes), "gene", "genes") +
          " is not positive definite at the " + (eb.ran ? "exact fit's " : "") +
          "result (singular_genes): the information "
          "intervals take a gene as known in a direction the data do not inform (a tumor part "
          "hidden under the normal part), and there are none where the result is no maximum "
          "in a gene's parameters");
    }
  }
  std::vector<std::string> bounded;
  for (std::size_t s : tumors) {
    // at_bound can be shorter than the samples, or empty; a sample without an entry counts as
    // inside the range.
    const int b = s < fit.at_bound.size() ? fit.at_bound[s] : KORVEL_INSIDE;
    if (b != KORVEL_INSIDE) bounded.push_back(shown(expr.samples[s]) + " (" + bound_word(b) + ")");
  }
  if (!bounded.empty()) {
    // The ending has three forms. Without standard errors there is no interval to speak of; after
    // the empirical-Bayes fit the interval at a bound is one-sided; after the exact fit alone it
    // is NaN. eb.ran is looked at only when there are standard errors.
    warnings.push_back("purity.tsv: the purity of " + count(bounded.size(), "sample", "samples") +
                       " lies at a bound of the fit's range, which may have held it from its "
                       "best value: " + name_list(bounded) +
                       (results.intervals.se.empty() ? ""
                        : results.eb.ran
                            ? "; its interval there is one-sided, from the bound's end of (0, 1) "
                              "to where the integrated likelihood profiled over the other "
                              "purities falls far enough (with the departures' and the "
                              "effective-genes factor's share)"
                            : "; the information gives no interval there (lower and upper are "
                              "NaN)"));
  }
  interval_warnings(expr, groups, tumors, results, warnings);
  // The explanation rests on the parts of the variance, which only the empirical-Bayes fit
  // reports.
  if (results.eb.ran) {
    const std::string w = wide_warning(expr, groups, results);
    if (!w.empty()) warnings.push_back(w);
  }
  // The matched design counts no informative cells, so its 0 would look like too few. matched is
  // therefore tested before the library's rule.
  if (!matched && fit.ran && korvel_few_informative(fit.informative, fit.mixed_cells) != 0) {
    char share[32];
    // 100.0 comes first so that the whole calculation is in floating point: 1 of 4 cells gives
    // 25.0%, where integer division would give 0.
    std::snprintf(share, sizeof share, "%.1f%%",
                  100.0 * fit.informative / static_cast<double>(fit.mixed_cells));
    // Only the joint fit takes its purities from these cells. For the other methods the warning
    // goes to genes.tsv and speaks of the tumor estimates alone.
    warnings.push_back(
        std::string(joint ? "purity.tsv: " : "genes.tsv: ") + "only " +
        std::to_string(fit.informative) + " of " + std::to_string(fit.mixed_cells) +
        " mixed cells (" + share + ") were informative (a cell is informative when its linear "
        "value exceeds its normal part by more than 1), so the " +
        (joint ? "purities and tumor estimates" : "tumor estimates") +
        " rest on few cells");
  }

  // Values that are not numbers, and genes without variance.
  std::vector<std::string> bad_purity;
  for (std::size_t s : tumors) {
    // Catches infinities too, not just NaN.
    if (!std::isfinite(results.purity[s])) bad_purity.push_back(shown(expr.samples[s]));
  }
  if (!bad_purity.empty()) {
    warnings.push_back("purity.tsv: the purity of " +
                       count(bad_purity.size(), "sample", "samples") +
                       " is not a finite number: " + name_list(bad_purity));
  }

  // The list is built in order, so tumor_expression.tsv is warned about before tumor_sd.tsv. An
  // empty tumor_sd gives an empty string without calling cell_warning, which would index past its
  // end.
  for (const std::string& w :
       {cell_warning(expr, tumors, results.matrix, results.left_out, "tumor_expression.tsv"),
        results.tumor_sd.empty()
            ? std::string()
            : cell_warning(expr, tumors, results.tumor_sd, results.left_out, "tumor_sd.tsv")}) {
    if (!w.empty()) warnings.push_back(w);
  }
  const std::string far = far_warning(expr, groups, tumors, results.matrix);
  if (!far.empty()) warnings.push_back(far);

  // A variance of 0 (all values of the gene equal in a group) leaves the
  // densities undefined: the gene's deconvolved values are then no estimate
  // (korvel_zero_variance).
  std::vector<int> excluded(ng, 0), zero(ng, 0);
  // Turns the flags into the int array that the library takes. The test for an empty left_out sits
  // in the loop's condition, so without flags the loop does not run and no gene is excluded.
  for (std::size_t g = 0; g < ng && !results.left_out.empty(); ++g) {
    excluded[g] = results.left_out[g] != 0 ? 1 : 0;
  }
  // Genes already left out are passed as excluded, so their zero variance is not reported a second
  // time as a mere flaw in their estimates.
  korvel_zero_variance(expr.gene_count(), results.normal_var.data(), results.tumor_var.data(),
                       excluded.data(), zero.data());
  std::vector<std::string> bad_estimates;
  std::vector<std::string> flat_genes;
  std::vector<std::string> left_out;
  for (std::size_t g = 0; g < ng; ++g) {
    if (excluded[g] != 0) {
      left_out.push_back(shown(expr.genes[g]));
      // A left-out gene has NaN tumor estimates by design. Going on to the next gene keeps it out
      // of the two lists below, so it gets one warning that tells the cause.
      continue;
    }
    // No else here: a gene with one variance of 0 and another estimate that is not finite belongs
    // in both lists.
    if (zero[g] != 0) flat_genes.push_back(shown(expr.genes[g]));
    const double v[4] = {results.normal_mean[g], results.normal_var[g], results.tumor_mean[g],
                         results.tumor_var[g]};
    // One bad value among the four is enough, and the gene is still listed once.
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
  // Separate from the warning above because the outcome differs: those genes have numbers that
  // mean nothing, while these have NaN.
  if (!left_out.empty()) {
    warnings.push_back("genes.tsv: " + count(left_out.size(), "gene has", "genes have") +
                       " a normal or tumor variance of 0 (all values equal among the normal or "
                       "among the tumor samples), so the fit left them out: their tumor "
                       "estimates and deconvolved values are NaN: " + name_list(left_out));
  }
  return warnings;
}

}  // namespace korvel_cli
