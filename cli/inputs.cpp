// The inputs of one run of korvel (see inputs.h).
#include "inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// Text held in memory takes precedence: the name is then only a label for messages, and no file of
// that name is opened.
LineReader open(const Source& source) {
  if (source.text != nullptr) return LineReader::from_text(*source.text, source.name);
  return LineReader::open_file(source.name);
}

// The name of a source in messages.
std::string display(const Source& source) {
  // Only a source without text can mean standard input; one with text keeps its own name even if
  // that equals kStandardInput.
  return source.text == nullptr && source.name == kStandardInput ? kStandardInputName
                                                                 : source.name;
}

// Zero takes the plural form too. The words may carry their verb, as in "other value is" and
// "other values are".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The format must consume exactly one double. A result longer than 47 characters is cut by
// snprintf rather than written past the buffer.
std::string number_text(double v, const char* format) {
  char text[48];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// What korvel says of values on scale (korvel_expression_scale), in the
// words of the R package's (R/input.R, scale_message).
std::string scale_message(const KorvelScale& s, const std::string& file) {
  const std::string largest = number_text(s.largest, "%.3g");
  // centred_share is a fraction, shown as a whole percentage: 0.934 gives "93%".
  const std::string share = number_text(100.0 * s.centred_share, "%.0f") + "%";
  // Ends in "before " so that the z-scored and centred cases can finish the sentence with
  // "scaling" or "centring".
  const std::string before =
      "; korvel needs log2 expression that keeps each gene's level, which the mixture of tumor "
      "and normal cells adds on the linear scale: give the log2 expression before ";
  switch (s.scale) {
    case KORVEL_SCALE_LINEAR:
      return file + ": the values look like linear-scale expression: the largest is " +
             number_text(s.largest, "%g") +
             " and they are heavily right-skewed ((q99 - q50) / (q50 - q1) = " +
             number_text(s.skew, "%.3g") +
             "); korvel expects log2 expression: give counts with --counts, or log2(x + 1) of "
             "TPM";
    case KORVEL_SCALE_LARGE:
      return file + ": the largest value is " + number_text(s.largest, "%g") +
             ", unusually large for log2 expression (2^" + number_text(s.bound, "%g") +
             " is about 10^9); check the scale of the data";
    case KORVEL_SCALE_Z_SCORED:
      return file + ": the values look z-scored: " + share +
             " of the genes that vary have a mean of about 0 (over all samples or the normal "
             "samples) and a standard deviation of 1" + before + "scaling";
    case KORVEL_SCALE_CENTRED:
      return file + ": the values look centred: " + share +
             " of the genes that vary have a mean of about 0 (over all samples or the normal "
             "samples)" + before + "centring";
    case KORVEL_SCALE_TINY:
      return file + ": no value lies beyond -1 to 1 (the largest is " + largest +
             "): log2 expression spans several units, so the values look rescaled; give log2 "
             "expression";
    case KORVEL_SCALE_LOG10:
      // This case can end the run or only warn, so its last words follow refuse: a plain
      // instruction when refused, a conditional one when the user has to judge.
      return file + ": the values look like log10 expression: the largest is " + largest +
             " and they span " + number_text(s.spread, "%.2g") +
             " (q99 - q01), where log2 expression of 1000 genes or more reaches beyond " +
             number_text(s.bound, "%g") + " (2^" + number_text(s.bound, "%g") + " is " +
             number_text(std::exp2(s.bound), "%g") + ") and spans more; " +
             (s.refuse != 0 ? "give log2 expression (log10 values times log2(10))"
                            : "if they are, give them times log2(10)");
    case KORVEL_SCALE_NATURAL_LOG:
      return file + ": the values look like natural-log expression: the largest is " + largest +
             ", where log2 expression of a whole experiment (1000 genes or more) reaches 12 "
             "and beyond, and natural logs stay below " + number_text(s.bound, "%g") +
             "; if they are, give them divided by log(2)";
    // KORVEL_SCALE_LOG2 has no case of its own and would end up here; check_scale returns before
    // asking for a message on it.
    default:
      return file + ": the values are on an unknown scale";
  }
}

// The scale of the values, by the library's rule: data on another scale than
// log2 expression are refused or warned of by the name of their scale.
void check_scale(const Expression& e, const std::vector<int>& groups, const std::string& file,
                 std::vector<std::string>& warnings) {
  KorvelScale s{};
  korvel_expression_scale(e.values.data(), groups.data(), e.sample_count(), e.gene_count(), &s);
  if (s.scale == KORVEL_SCALE_LOG2) return;
  const std::string text = scale_message(s, file);
  // A refusal leaves through the exception and adds nothing to warnings; otherwise the run goes on
  // with the values unchanged.
  if (s.refuse != 0) throw InputError(text);
  warnings.push_back(text);
}

// Counts as the fits take them, by the library's rules: refused where a
// sample has no reads or the values look like logs; else their log2 counts
// per million in place, with each sample's library size over all its genes
// (times its TMM factor with tmm), and the genes of low counts.
void convert_counts(Inputs& in, const std::string& file, bool tmm) {
  Expression& e = in.expr;
  const int ns = e.sample_count(), ng = e.gene_count();
  // Read back only for an empty sample, where it is the index of that sample and picks its name
  // for the message.
  int at = -1;
  switch (korvel_counts_problem(e.values.data(), ns, ng, &at)) {
    case KORVEL_COUNTS_EMPTY_SAMPLE:
      throw InputError(file + ": sample " + shown(e.samples[static_cast<std::size_t>(at)]) +
                       " has no reads");
    case KORVEL_COUNTS_LOGGED: {
      double largest = 0;
      for (double v : e.values) largest = std::max(largest, v);
      throw InputError(file + ": the largest count is " + number_text(largest, "%g") +
                       ": these look like log values, not counts; give log2 expression with "
                       "--expr instead of --counts");
    }
    default: break;
  }
  in.counts = true;
  in.library_size.resize(static_cast<std::size_t>(ns));
  // From here to the last step the values must still be raw counts: the library sizes, the TMM
  // factors and the low-count rule all read them. in.groups must be filled by now as well.
  korvel_library_sizes(e.values.data(), ns, ng, in.library_size.data());
  if (tmm) {
    std::vector<double> factor(static_cast<std::size_t>(ns));
    korvel_tmm_factors(e.values.data(), ns, ng, in.library_size.data(), factor.data());
    // The scaled size replaces the plain one, so both the low-count rule and the log2 step use it:
    // 20,000,000 reads with a factor of 1.1 count as 22,000,000.
    for (std::size_t s = 0; s < factor.size(); ++s) in.library_size[s] *= factor[s];
  }
  std::vector<int> low(static_cast<std::size_t>(ng));
  // With no low gene the member stays empty, which choose_genes reads as "none flagged".
  if (korvel_low_count_genes(e.values.data(), in.groups.data(), ns, ng, in.library_size.data(),
                             low.data()) > 0) {
    in.low_count_genes.assign(low.begin(), low.end());
  }
  // Input and output are the same buffer, so the counts are gone after this call; whatever needs
  // them has to come before it.
  korvel_log_cpm(e.values.data(), ns, ng, in.library_size.data(), e.values.data());
}

// The genes that set the purities of the exact likelihood's fits: those of
// --genes FILE, or the library's choice among the genes that are neither
// constant nor of low counts, or (--no-select) all of those. Left empty where
// that is every gene the fit takes.
void choose_genes(Inputs& in, const GeneChoice& choice, bool matched, const std::string& file) {
  const std::size_t ng = in.expr.genes.size();
  // An empty vector stands for no flagged gene, so it must not be indexed.
  auto flag = [](const std::vector<char>& v, std::size_t g) { return !v.empty() && v[g] != 0; };
  std::vector<char> use(ng, 0);
  if (!choice.genes.name.empty()) {
    LineReader r = open(choice.genes);
    const std::vector<char> named = parse_gene_list(r, in.expr, file);
    // Constant genes are dropped from the user's list without a message as long as another named
    // gene remains. Low-count genes stay in: naming a gene overrides that filter, unlike in the
    // branch below.
    for (std::size_t g = 0; g < ng; ++g) use[g] = named[g] != 0 && !flag(in.constant_genes, g);
    if (std::find(use.begin(), use.end(), 1) == use.end()) {
      throw InputError(display(choice.genes) + ": none of its genes can set the purities: each "
                       "has all its normal or all its tumor values equal in " + file);
    }
  } else {
    // Held as int rather than char because the library's C interface takes an int array.
    std::vector<int> eligible(ng);
    for (std::size_t g = 0; g < ng; ++g) {
      eligible[g] = !flag(in.constant_genes, g) && !flag(in.low_count_genes, g) ? 1 : 0;
    }
    if (std::find(eligible.begin(), eligible.end(), 1) == eligible.end()) {
      throw InputError(file + ": no gene can set the purities: each has all its normal or all "
                       "its tumor values equal, or too few counts");
    }
    if (choice.select) {
      // The choice reads the samples in the fit's layout (the matched
      // design's pairs by patient, each tumor sample after its normal one).
      const Expression& e = in.expr;
      // Filled only when fit_columns gives an order; otherwise the table is used as it stands,
      // without a copy. Values and groups are rearranged together, so that each group code stays
      // with its sample.
      std::vector<double> laid;
      std::vector<int> groups = in.groups;
      if (!in.fit_columns.empty()) {
        groups.clear();
        for (int s : in.fit_columns) {
          // Start of the sample's run of ng values: with 3 genes, column 4 covers the values 12 to
          // 14.
          const std::size_t first = static_cast<std::size_t>(s) * ng;
          const auto from = e.values.begin() + static_cast<std::ptrdiff_t>(first);
          laid.insert(laid.end(), from, from + static_cast<std::ptrdiff_t>(ng));
          groups.push_back(in.groups[static_cast<std::size_t>(s)]);
        }
      }
      const double* values = laid.empty() ? e.values.data() : laid.data();
      std::vector<double> statistic(ng), p(ng);
      std::vector<int> direction(ng), selected(ng);
      // Of the per-gene outputs only selected is used further; statistic, p and direction are
      // dropped, while the summary stays in in.selection.
      korvel_select_genes(values, groups.data(), static_cast<int>(groups.size()),
                          static_cast<int>(ng), matched ? 1 : 0, eligible.data(),
                          statistic.data(), p.data(), direction.data(), selected.data(),
                          &in.selection);
      // Set in this branch alone, so it tells whether in.selection was filled by a choice.
      in.selected = true;
      for (std::size_t g = 0; g < ng; ++g) use[g] = selected[g] != 0 ? 1 : 0;
      // One direction does not stop the run: the chosen genes are kept and the user is warned.
      if (in.selection.outcome == KORVEL_SELECTION_ONE_DIRECTION) {
        in.warnings.push_back(
            file + ": the genes that differ between the tumor and the normal samples lie in "
            "one direction: " + std::to_string(in.selection.informative_up) +
            " with the tumor above, " + std::to_string(in.selection.informative_down) +
            " below; the purities' level then rests on the model's tumor part rather than on "
            "the data (on data drawn from the model with one direction only, the "
            "empirical-Bayes fit's purities came out 0.20 too low): with genes of both "
            "directions at hand, give them with --genes FILE");
      }
    } else {
      for (std::size_t g = 0; g < ng; ++g) use[g] = eligible[g] != 0 ? 1 : 0;
    }
  }
  // Every gene the fit takes sets the purities: no gene to fit apart.
  bool every = true;
  // Constant genes do not count as missing, since the fit leaves them out anyway. With five genes
  // of which gene 2 is constant, use = 1,1,0,1,1 still means every gene; if gene 4 is unused for
  // its low counts, the loop ends with every false and the list is stored.
  for (std::size_t g = 0; g < ng && every; ++g) {
    every = use[g] != 0 || flag(in.constant_genes, g);
  }
  if (!every) in.purity_genes = std::move(use);
}

// Genes whose values are all equal among the normal samples or among the
// tumor samples, which the exact fits leave out (korvel_constant_genes, as
// the R package): 1 per such gene.
std::vector<char> constant_genes(const Expression& e, const std::vector<int>& groups) {
  // The library writes int flags, narrowed to char on return; the two null arguments are outputs
  // not asked for here.
  std::vector<int> flags(e.genes.size());
  korvel_constant_genes(e.values.data(), groups.data(), static_cast<int>(groups.size()),
                        static_cast<int>(e.genes.size()), flags.data(), nullptr, nullptr);
  return std::vector<char>(flags.begin(), flags.end());
}

}  // namespace

// Reads the expression table first, because the groups, the gene list and the reference are all
// parsed against its samples or genes. The group codes come next, as the count conversion, the
// scale check and the gene choice depend on them. Problems that stop the run leave as exceptions;
// the rest collect in in.warnings.
Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched, const GeneChoice& choice) {
  const MethodInfo& m = method_info(method);
  const std::string expr_name = display(expr);
  Inputs in;
  {
    LineReader r = open(expr);
    in.expr = parse_expression(r, choice.counts ? Values::kCounts : Values::kLog2);
  }
  // Taken before the try block so that the handler can state it: 20,000 genes in 100 samples hold
  // 16,000,000 bytes. Running out of memory while reading the expression table itself is not
  // caught here.
  const std::size_t held = in.expr.values.size() * sizeof(double);
  try {
    Groups read;
    {
      LineReader r = open(groups);
      read = parse_groups(r, in.expr, expr_name);
    }
    in.groups = read.codes;
    // Needs the patients as well as the codes, hence the whole Groups object. The column order it
    // returns is what choose_genes later uses to lay out the samples.
    in.fit_columns = check_design(read, matched, in.expr, expr_name, display(groups));
    if (!matched && !read.patients.empty()) {
      in.warnings.push_back(display(groups) +
                            ": its third column names each sample's patient, which pairs the "
                            "samples in the matched design only (--design matched); this "
                            "unmatched run does not use it");
    }
    // Counts skip check_scale: convert_counts has its own test for logged values and leaves log2
    // counts per million in in.expr.
    if (choice.counts) {
      convert_counts(in, expr_name, choice.tmm);
    } else {
      check_scale(in.expr, in.groups, expr_name, in.warnings);
    }
    // Describes the cells as they were read: convert_counts changes the values but not this
    // record, so the line and column still point into the user's file.
    const BelowZero& z = in.expr.below_zero;
    if (m.needs_log2_from_0 && z.count > 0) {
      throw InputError(locate(
          expr_name, z.line, z.column,
          shown(z.text) + " is below 0 (gene " + shown(in.expr.genes[z.gene]) + ", sample " +
              shown(in.expr.samples[z.sample]) +
              (z.count > 1
                   ? "; " + plural(z.count - 1, "other value is", "other values are") + " too"
                   : "") +
              "): the " + m.fit +
              " needs log2 values of at least 0, that is linear values "
              "of at least 1; for counts or TPM give log2(x + 1)"));
    }
    if (m.exact) {
      // Must follow the count conversion, since the flags are to describe the values that the fit
      // sees, and precede choose_genes, which excludes these genes.
      in.constant_genes = constant_genes(in.expr, in.groups);
      std::size_t constant = 0;
      for (char c : in.constant_genes) constant += c != 0 ? 1 : 0;
      if (constant == in.constant_genes.size()) {
        throw InputError(expr_name + ": every gene's values are all equal among the normal "
                         "samples or among the tumor samples, so no gene can inform the "
                         "purities");
      }
      // Replaces a vector of zeros by the empty form that means no constant gene. This comes after
      // the comparison above, which needs the full length.
      if (constant == 0) in.constant_genes.clear();
      choose_genes(in, choice, matched, expr_name);
    }
    // The reference is opened only for methods that use it, so for the others its source may be
    // left unset.
    if (m.needs_reference) {
      LineReader r = open(reference);
      in.reference = parse_reference(r, in.expr, expr_name);
    }
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory("not enough memory to read the groups and reference beside the " +
                          megabytes(held) + " of values of " + expr_name);
  }
  return in;
}

}  // namespace korvel_cli
