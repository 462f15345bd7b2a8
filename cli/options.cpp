// The command line of korvel (see options.h).
#include "options.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "line_reader.h"
#include "memory.h"

namespace korvel_cli {
namespace {

// In the order the messages list them: the exact likelihood's fits first.
const MethodInfo kMethods[] = {
    {Method::kEmpiricalBayes, "eb", "empirical-Bayes fit", -1, false, true, false, true, false,
     true, true},
    {Method::kMaximumLikelihood, "ml", "maximum-likelihood fit", -1, false, true, false, true,
     false, true, true},
    {Method::kJoint, "joint", "joint fit", 0, false, false, true, true, true, false, false},
    {Method::kReference, "reference", "reference fit", 1, true, true, true, false, false, false,
     false},
};

// Decimal digits only (no sign, no blanks), at most max; false otherwise.
bool read_unsigned(const std::string& s, std::uint64_t max, std::uint64_t& value) {
  // Without this test an empty string would pass the loop untouched and count as a number; "1,,3"
  // as a seed and "--starts=" both reach here with one.
  if (s.empty()) return false;
  // value is built up in place, so after a false return it may hold the digits read so far;
  // callers use it only when the result is true.
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= max without computing it, since the product could wrap around at 64
    // bits. With max 10000, "10000" passes (at the last digit 1000 > 10000 / 10 is false), and
    // "10001" fails (1000 > 9999 / 10 = 999). max must be at least 9, because max - d is unsigned
    // and would wrap below 0 for a larger digit.
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// Reads the value of a counting option, both ends of the range included. min and max must not be
// negative, as they are cast to unsigned for the comparison. A sign, a blank, an empty string and
// a number out of range all end in the same message, which names the option and quotes what was
// given; leading zeros are accepted ("007" is 7).
int read_count(const std::string& option, const std::string& s, int min, int max) {
  std::uint64_t v = 0;
  if (!read_unsigned(s, static_cast<std::uint64_t>(max), v) ||
      v < static_cast<std::uint64_t>(min)) {
    throw UsageError(option + " wants a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got \"" + s + "\"");
  }
  // The cast cannot lose anything: v is at most max, which is itself an int.
  return static_cast<int>(v);
}

// Cuts the string at its commas and reads each field with read_unsigned over the full 64-bit
// range, so 18446744073709551615 is accepted and one more is refused. An empty field fails there
// too, as in "1,,3" or "1,2,".
std::array<std::uint64_t, 3> read_seed(const std::string& s) {
  std::array<std::uint64_t, 3> seed{};
  std::size_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t comma = s.find(',', start);
    const bool last = k == 2;
    // A comma must follow the first two fields and must not follow the third. "1,2" fails at k =
    // 1, where none is found, and "1,2,3,4" at k = 2, where one is. This test has to stand before
    // the read: || stops at a missing comma, so comma - start is computed only from a comma that
    // was found.
    if ((comma == std::string::npos) != last ||
        !read_unsigned(s.substr(start, last ? std::string::npos : comma - start), UINT64_MAX,
                       seed[k])) {
      throw UsageError("--seed wants three unsigned 64-bit integers separated by commas, such "
                       "as 123456789,362436069,521288629; got \"" + s + "\"");
    }
    // After the third field comma is npos and the sum wraps to 0, which is well defined for an
    // unsigned type and is not used again, as the loop ends.
    start = comma + 1;
  }
  return seed;
}

// A confidence level: a decimal number strictly between 0 and 1 (0.95, .9,
// 9.5e-1), nothing else (no blanks, no percentages, no hexadecimal).
double read_level(const std::string& s) {
  // Narrows what strtod would take on its own: it skips leading blanks and reads signs,
  // hexadecimal, "inf" and "nan". The first character rules out blanks and signs, and the set of
  // characters rules out the x of 0x and all letters but e and E.
  const bool plain = !s.empty() && (s[0] == '.' || (s[0] >= '0' && s[0] <= '9')) &&
                     s.find_first_not_of("0123456789.eE+-") == std::string::npos;
  char* end = nullptr;
  // strtod uses the decimal point of the current C locale. Under a locale whose point is a comma
  // it would stop at the dot of 0.95, and the test of end below would refuse the value.
  const double v = plain ? std::strtod(s.c_str(), &end) : 0.0;
  // The end pointer catches strings of permitted characters that are not one number: "0.9.5" stops
  // at the second dot and "9e" before the e. end is still null when plain is false, but || does
  // not reach it then. The range is tested after rounding, so a decimal so near 1 that its double
  // is 1.0 is refused, as is one that underflows to 0.
  if (!plain || end != s.c_str() + s.size() || !(v > 0.0 && v < 1.0)) {
    throw UsageError("--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; "
                     "got \"" + s + "\"");
  }
  return v;
}

// parse_options looks each name up here to learn whether a value belongs to it. A new option needs
// an entry here and a branch in the loop of parse_options: without the entry it is unknown, and
// without the branch its value is read and dropped without a message.
const char* const kValueOptions[] = {"--expr",   "--counts",  "--groups",    "--out",
                                     "--genes",  "--reference", "--design",  "--method",
                                     "--starts", "--integration", "--seed",  "--threads",
                                     "--bootstrap", "--level"};
// Options that stand alone. One given with "=", even with nothing after it, is refused. Each needs
// its own line in the flag part of parse_options to have an effect.
const char* const kFlagOptions[] = {"--quiet", "--verbose", "--no-select", "--tmm"};

// Looks through the half-open range from begin to end. name is a std::string, so == compares the
// characters and not the pointers.
bool one_of(const std::string& name, const char* const* begin, const char* const* end) {
  for (const char* const* o = begin; o != end; ++o) {
    if (name == *o) return true;
  }
  return false;
}

// "a, b or c": the names of the methods that pass the test.
template <class Test>
std::string method_names(Test test) {
  // The names are collected before they are joined, because the last separator differs and the
  // number of matches is known only at the end.
  std::vector<std::string> names;
  for (const MethodInfo& m : kMethods) {
    if (test(m)) names.push_back(m.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first name gets no separator, the last " or " and those between ", ". Four names give
    // "eb, ml, joint or reference", two give "eb or ml" and a single one stands alone. The test
    // for i == 0 comes first so that a single name, which is also the last, does not open with "
    // or ".
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return out;
}

// Which method to use when, for --help. The benchmarks' figures live in
// bench/README.md alone.
const char* const kMethodFigures =
    "                       Which to use: eb in both designs (ml is faster and\n"
    "                       as accurate in the matched design, but its intervals\n"
    "                       leave the departures out), joint only to reproduce\n"
    "                       earlier results, reference where the tumors' profile\n"
    "                       is known. Each method's accuracy, coverage and speed on\n"
    "                       data drawn from the model and on departures from it:\n"
    "                       bench/README.md of the source repository.\n";

}  // namespace

// Linear search of the table. The reference points into kMethods, which lives as long as the
// program, so callers may keep it.
const MethodInfo& method_info(Method method) {
  for (const MethodInfo& m : kMethods) {
    if (m.method == method) return m;
  }
  // A method without a row gets the first row, and no error tells of it. A new value of Method
  // therefore needs its row in kMethods, or its checks and messages would be those of the first
  // method listed.
  return kMethods[0];
}

// The match is exact and case counts, so "EB" is not found. Null means no such method:
// parse_options turns it into a usage error, and default_method into its fallback.
const MethodInfo* method_named(const std::string& name) {
  for (const MethodInfo& m : kMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Asks the library for its default by design, so that the command line and the help follow the
// library and hold no choice of their own. The name must be one that kMethods lists to be taken
// over.
Method default_method(bool matched) {
  const char* name = korvel_default_method(matched ? 1 : 0);
  // A std::string must not be built from a null pointer, hence the test before the lookup.
  const MethodInfo* m = method_named(name != nullptr ? name : "");
  // Maximum likelihood stands in when the library gives no name or one that kMethods does not
  // know, so there is a method to run in either design.
  return m != nullptr ? m->method : Method::kMaximumLikelihood;
}

// Works in three passes: a search for help and version, a loop that reads each option by itself,
// and then the checks between options. Those checks come after the loop so that the order of the
// options on the command line does not matter. The first problem found is thrown as a UsageError
// and ends the parsing. No file is opened here; names are only stored.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  // This search runs before anything is checked, so help is given even beside faulty options, and
  // even where a value was expected, as in "--out --help". Of --help and --version the one that
  // comes first wins. Only the exact words count: "--help=x" is not caught and ends below as an
  // unknown option.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--version") {
      o.version = true;
      return o;
    }
  }
  // An empty command line gets one message with everything it lacks; the checks further down would
  // name only the first missing option.
  if (args.empty()) {
    throw UsageError("--expr (or --counts), --groups and --out are required");
  }

  // The names seen so far, without their values. It detects repeats, and afterwards it tells an
  // option that was given from one left at its default, which the fields of Options alone cannot
  // do for --integration or --level.
  std::set<std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Also refuses short options other than -h, a lone "-" and an empty argument: compare takes at
    // most two characters and does not fail on a shorter string. A value that follows its option
    // does not come through here, since the loop has already stepped over it.
    if (a.compare(0, 2, "--") != 0) {
      throw UsageError("unexpected argument \"" + a + "\"; every input is given by an option");
    }
    // Only the first "=" separates, so "--out=a=b" gives the value "a=b". Without one, eq is npos
    // and substr returns the whole argument as the name.
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const bool takes_value =
        one_of(name, std::begin(kValueOptions), std::end(kValueOptions));
    if (!takes_value && !one_of(name, std::begin(kFlagOptions), std::end(kFlagOptions))) {
      throw UsageError("unknown option \"" + name + "\"");
    }
    // Both spellings share one name, so "--level 0.9 --level=0.95" is refused as well. Without
    // this the later value would replace the earlier one unnoticed.
    if (!given.insert(name).second) throw UsageError(name + " is given twice");
    if (!takes_value) {
      // Tests for the "=" itself and not for text after it, so "--tmm=" is refused too.
      if (eq != std::string::npos) throw UsageError(name + " takes no value");
      if (name == "--quiet") o.verbosity = Verbosity::kQuiet;
      if (name == "--verbose") o.verbosity = Verbosity::kVerbose;
      if (name == "--no-select") o.select = false;
      if (name == "--tmm") o.tmm = true;
      // A flag is finished here; going on would take the next argument as its value.
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      // The next argument is the value whatever it looks like: "--out --quiet" names a folder
      // --quiet and does not silence the run. Stepping i forward keeps the loop from reading the
      // value again as an option.
      if (i + 1 == args.size()) throw UsageError(name + " needs a value");
      value = args[++i];
    }
    if (name == "--expr" || name == "--counts" || name == "--groups" || name == "--out" ||
        name == "--reference" || name == "--genes") {
      // The checks after the loop take an empty counts or reference to mean that the option was
      // not given. An empty value let through here, as from "--reference=", would pass for an
      // absent option.
      if (value.empty()) throw UsageError(name + " needs a value");
      if (name == "--expr") o.expr = value;
      if (name == "--counts") o.counts = value;
      if (name == "--groups") o.groups = value;
      if (name == "--out") o.out = value;
      if (name == "--reference") o.reference = value;
      if (name == "--genes") o.genes = value;
    } else if (name == "--design") {
      if (value != "unmatched" && value != "matched") {
        throw UsageError("--design is unmatched or matched, got \"" + value + "\"");
      }
      o.matched = value == "matched";
    } else if (name == "--method") {
      // Resolved by the table of methods, so a row added to kMethods is accepted here and listed
      // in the message without a change to this branch.
      const MethodInfo* found = method_named(value);
      if (found == nullptr) {
        throw UsageError("--method is " + method_names([](const MethodInfo&) { return true; }) +
                         ", got \"" + value + "\"");
      }
      o.method = found->method;
      // Keeps the default from replacing the choice after the loop, and lets messages say whether
      // the user or the default chose the method.
      o.method_given = true;
    } else if (name == "--integration") {
      if (value != "fixed" && value != "adaptive") {
        throw UsageError("--integration is fixed or adaptive, got \"" + value + "\"");
      }
      // Stored as 1 for fixed and 2 for adaptive. The value was checked just above, so anything
      // but "fixed" is "adaptive" here.
      o.integration = value == "fixed" ? 1 : 2;
    } else if (name == "--starts") {
      // The lower end is 1, as a fit needs a start. --threads and --bootstrap take 0 as well,
      // where it means every core and no bootstrap.
      o.starts = read_count(name, value, 1, kMaxStarts);
    } else if (name == "--threads") {
      o.threads = read_count(name, value, 0, kMaxThreads);
    } else if (name == "--seed") {
      o.seed = read_seed(value);
    } else if (name == "--bootstrap") {
      o.bootstrap = read_count(name, value, 0, kMaxReplicates);
    } else if (name == "--level") {
      o.level = read_level(value);
    }
  }

  // Both flags write o.verbosity, so without this check the later of the two would win. given
  // still knows of both.
  if (given.count("--quiet") != 0 && given.count("--verbose") != 0) {
    throw UsageError("--quiet and --verbose exclude each other");
  }
  // "-" reads standard input, which holds one file only.
  std::vector<std::string> from_stdin;
  // The first pair spells out its type so that the type of the whole list can be deduced from it;
  // the others are brace lists converted to it. Pointers to the fields avoid copying the strings.
  // --out is left out of the list because it has its own check for "-" below.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--expr", &o.expr},
                                    {"--counts", &o.counts},
                                    {"--groups", &o.groups},
                                    {"--reference", &o.reference},
                                    {"--genes", &o.genes}}) {
    if (*value == kStandardInput) from_stdin.push_back(name);
  }
  // The message names the first two in the order of the list above, even if more were given. As
  // this precedes the check that --expr and --counts exclude each other, "--expr - --counts -" is
  // reported as a clash over standard input.
  if (from_stdin.size() > 1) {
    throw UsageError(from_stdin[0] + " and " + from_stdin[1] +
                     " both read standard input (-), which holds one file; give the other as "
                     "a file");
  }
  // Only the bare "-" is refused. "./-" is a different string and passes, which is how a folder of
  // that name can be given.
  if (o.out == kStandardInput) {
    throw UsageError("--out names a folder, which korvel fills with its result files; it does "
                     "not write them to standard output (give ./- for a folder named -)");
  }
  // This check and the next leave exactly one of --expr and --counts given, which later code may
  // rely on.
  if (given.count("--expr") != 0 && given.count("--counts") != 0) {
    throw UsageError("--expr (log2 expression) and --counts (RNA-seq counts) exclude each other");
  }
  if (given.count("--expr") == 0 && given.count("--counts") == 0) {
    throw UsageError("--expr (or --counts) is required");
  }
  // --groups is looked up before --out, so when both are absent the message names --groups.
  for (const char* required : {"--groups", "--out"}) {
    if (given.count(required) == 0) throw UsageError(std::string(required) + " is required");
  }
  // An empty counts means that --counts was not given, since the loop refuses an empty value for
  // it.
  if (o.tmm && o.counts.empty()) {
    throw UsageError("--tmm normalises the library sizes of --counts (RNA-seq counts)");
  }
  // o.select is false here when --no-select was given. The two contradict each other, and neither
  // is made to win over the other.
  if (given.count("--genes") != 0 && !o.select) {
    throw UsageError("--genes names the genes that set the purities and --no-select lets every "
                     "gene set them: give one");
  }
  // The default depends on the design, and --design may stand anywhere on the command line, so it
  // can be chosen only after the loop. From here on o.method is settled, and the checks below hold
  // for a default method just as for one that was named.
  if (!o.method_given) o.method = default_method(o.matched);
  // The checks below ask the method's properties in the table and do not compare with single
  // methods, so a new row in kMethods brings its own rules with it.
  const MethodInfo& method = method_info(o.method);
  // How messages name the method: "--method eb", or "the default --method eb".
  const std::string named =
      std::string(o.method_given ? "--method " : "the default --method ") + method.name;
  if (method.needs_reference && o.reference.empty()) {
    throw UsageError(named + " needs --reference FILE");
  }
  // --reference does not choose its method by itself: with the file but without --method, the run
  // is refused here unless the default method needs a reference.
  if (!method.needs_reference && !o.reference.empty()) {
    throw UsageError("--reference is read only with --method " +
                     method_names([](const MethodInfo& m) { return m.needs_reference; }));
  }
  // The joint fit's likelihood counts only the cells of the unmatched
  // design's tumor estimate, so in the matched design it has nothing to fit:
  // every evaluation gives the same value and the purities stay at the random
  // start.
  if (o.matched && !method.fits_matched) {
    // The alternatives are listed from the table by the same property that was just tested, so the
    // message offers only methods that pass this check.
    throw UsageError(named +
                     " cannot fit purities in the matched design (its likelihood has no "
                     "informative cell there); use --method " +
                     method_names([](const MethodInfo& m) { return m.fits_matched; }) +
                     " with --design matched");
  }
  // Options that would change nothing are refused rather than ignored, so
  // that nobody believes them in effect. (The reference fit accepts and
  // ignores --starts and --integration, which scripts written for the joint
  // fit may give.)
  // The genes that set the purities, and counts, are the exact likelihood's
  // fits' (which fit the other genes at the purities and take log2 counts
  // per million of any level).
  for (const char* option : {"--genes", "--no-select", "--counts"}) {
    // Nothing is refused for an option that was not given or for a method of the exact likelihood.
    // Otherwise the first of the three in the list's order is reported. The reason at the end of
    // the message differs because --counts fails on the scale of the data, while the other two
    // fail on the choice of genes.
    if (given.count(option) == 0 || method.exact) continue;
    throw UsageError(std::string(option) + " is for --method " +
                     method_names([](const MethodInfo& m) { return m.exact; }) + "; " + named +
                     (std::string(option) == "--counts"
                          ? " needs log2 expression of at least 0 (--expr)"
                          : " fits every gene it is given"));
  }
  // given is needed because o.integration cannot tell a stated value from its default. When the
  // method is itself the default, as for a command with --integration but no --method, the message
  // adds how to get the joint fit, since the user has probably not noticed which method was taken.
  if (given.count("--integration") != 0 && method.exact) {
    throw UsageError("--integration sets the joint fit's grid; " + named +
                     " integrates every cell to full accuracy and takes no --integration" +
                     (o.method_given ? "" : " (give --method joint for the joint fit)"));
  }
  // An interval comes from the fit's information or from the bootstrap, and --level needs at least
  // one of them. The number of replicates is tested and not whether the option was given, so
  // "--bootstrap 0 --level 0.9" is refused for a method without information, as "--level 0.9"
  // alone would be.
  if (given.count("--level") != 0 && !method.has_information && o.bootstrap == 0) {
    throw UsageError("--level sets the level of an interval, and " + named +
                     " gives one only with --bootstrap B");
  }
  // At this point one input of expression or counts, the groups and the output folder are named,
  // and the method is settled and agrees with the design, the reference and the options given.
  return o;
}

// Joins fixed text with the parts that are found at run time: the default methods, the paragraph
// on methods and the one on memory.
std::string help_text() {
  // Taken from default_method, the function that parse_options uses, so the defaults printed are
  // those a run would get.
  const std::string unmatched = method_info(default_method(false)).name;
  const std::string matched = method_info(default_method(true)).name;
  // In these raw literals line breaks and blanks are printed as typed, and a closing parenthesis
  // directly followed by a double quote would end the literal. The text opens right after the
  // parenthesis so that no blank line comes first. Ranges and defaults such as 1 to 10000 starts
  // are typed out here: a change to kMaxStarts, kMaxReplicates or a default in Options must be
  // made in this text as well.
  return R"(Usage: korvel --expr FILE --groups FILE --out DIR [options]
       korvel --counts FILE --groups FILE --out DIR [options]

Separates the tumor signal from the normal signal in log2 expression of pure
normal samples and of tumor samples (mixtures of tumor and normal cells). It
estimates every tumor sample's purity, every gene's expression distribution in
normal and in tumor cells, and every tumor sample's pure tumor expression.

Inputs (tab-separated UTF-8 or ASCII text; lines end in LF or CRLF and hold at
most 16 MiB; lines that are empty or hold only blanks and tabs are skipped):
  --expr FILE          log2 expression: a header row of sample names after a
                       first column of gene identifiers, then one row per gene.
                       Every value must be a finite number whose power of 2 is
                       a positive double (-1074 to below 1024); for the joint
                       and reference methods at least 0 (a linear value of at
                       least 1: give log2(x + 1) of counts or TPM), while
                       --method eb and ml take values below 0 too (log2
                       counts per million, say); at most 2147483647 values
                       in all. Give every gene of the experiment:
                       eb and ml choose the genes that set the purities
                       (see --genes). Values on another scale are refused
                       or warned of by name: linear (the largest above 30,
                       with the right skew of linear expression: refused; a
                       largest above 30 without it: warned of), z-scored or
                       centred genes (more than half with a mean of about 0
                       over all samples or the normal samples: refused),
                       values all within -1 to 1 (refused), log10 (the
                       largest 6 or less, q99 - q01 5.5 or less: refused
                       with 1000 genes or more, else warned of) and natural
                       logs (with 1000 genes or more the largest 11.5 or
                       less and q01 at least 0: warned of). For eb
                       and ml a gene whose values are all equal among the
                       normal or among the tumor samples takes no part in
                       the fit (its normal estimates are those of the
                       normal samples, its tumor estimates and deconvolved
                       values NaN; a warning names it).
  --counts FILE        RNA-seq counts in place of --expr, for eb and ml: the
                       same layout, reads per gene and sample (whole numbers
                       or fractional estimates, at least 0). They become log2
                       counts per million, log2((y + 0.5) / (L + 1) 10^6)
                       with the prior count 0.5 of voom, L each sample's
                       reads over all its genes: give every gene, as library
                       sizes over chosen genes follow the purities. No
                       composition normalisation unless --tmm: in mixtures
                       the composition difference is the purity signal
                       itself (on real cohorts such factors tracked it).
                       Genes of low counts (counts per million below 15 /
                       the median library size in millions, about 15 reads,
                       in any sample) take no part in the purities (the
                       first line says how many): the counts' own noise
                       comes after the mixing, which the model does not
                       hold. The results are log2 counts per million.
  --groups FILE        sample name, then normal or tumor (or 0 for normal, 1
                       for tumor), and optionally a third column, the
                       sample's patient, which pairs each tumor sample with
                       its patient's normal sample in the matched design
                       (empty or NA for a normal sample of no patient); an
                       optional header line. Every sample of --expr needs a
                       group; at least two normal and two tumor samples.
  --reference FILE     for --method reference: gene, then the tumor mean
                       (log2) and variance, read by name from a header line:
                       the mean from a column named mean or tumor_mean, the
                       variance from one named var, variance, tumor_var or
                       tumor_variance (any case, either order; other columns
                       are left alone). The fit uses the means only, so they
                       may come alone (a header without a variance, or a
                       file of gene and mean without a header); two value
                       columns without a header are refused, as their order
                       cannot say which is the mean. Every gene of --expr
                       needs a row; rows of other genes are ignored.
  --genes FILE         for eb and ml: the genes that set the purities, one
                       gene identifier a line (its first tab-separated
                       field; a first line that names no gene is a header).
                       Without it the
                       library chooses them: the genes whose Welch t of the
                       tumor against the normal samples (matched: the paired
                       t) finds them different by the Benjamini-Hochberg
                       procedure at a false discovery rate of 0.2, per
                       direction (tumor above, below), at most 1000 of each
                       and of the direction that holds more at most 1.5
                       times the other's, those of the smallest p-values.
                       Where the direction that holds fewer has less than a
                       fifth of the other's every gene found is taken and a
                       warning says that the purities' level then rests on
                       the model's tumor part; where fewer than 20 differ,
                       every gene sets them. The other genes are fitted at
                       the purities: every gene gets its estimates and
                       deconvolved values. On whole gene sets drawn from
                       the model (2000 genes, 30% informative, 12 tumors)
                       the purities' RMSE was 0.014, as with the true
                       informative genes, and 0.019 with every gene.
  --no-select          for eb and ml: every gene sets the purities (but
                       those of low counts)
  --tmm                with --counts: the library sizes times their trimmed
                       mean of M-values factors (edgeR's calcNormFactors);
                       on counts drawn from the model it did no harm
  One of the FILEs may be -, standard input.

Output:
  --out DIR            the folder of the results:
                       purity.tsv: sample, purity, then with an interval lower
                         and upper (for eb and ml the interval from the
                         observed information, otherwise the bootstrap's; for
                         eb and ml with --bootstrap also bootstrap_lower and
                         bootstrap_upper), for eb and ml se_logit (the
                         standard error of log(purity / (1 - purity))), for
                         eb the sample's fitted departures tumor_offset,
                         tumor_strength and normal_offset (NaN in the
                         matched design), shared_share (the share of its
                         variance that all samples share) and the parts of
                         se_logit squared, var_genes, var_normal, var_factor
                         and var_departures (the genes' own noise, the normal
                         parameters' sampling error, what the effective-genes
                         factor adds and what the departures add), and last
                         at_bound (none, or lower or upper when the fit
                         stopped at an end of its range; the interval is
                         then one-sided, from that end of (0, 1));
                       covariance.tsv, for eb: the covariance of the tumor
                         samples' log(purity / (1 - purity)), every part
                         included (its diagonal is se_logit squared; NaN for
                         purities at a bound);
                       tumor_expression.tsv: genes x tumor samples, log2 (for
                         eb and ml each cell's posterior mean of log2 tumor
                         expression, and tumor_sd.tsv beside it its posterior
                         standard deviation);
                       genes.tsv: gene, normal_mean, normal_var, tumor_mean,
                         tumor_var (log2; for eb and ml the normal variance
                         moderated towards the prior of all genes), and
                         where some genes did not set the purities
                         sets_purity (yes or no);
                       fit.tsv, for the joint fit: one row per start: start,
                         normalised_loglik (the log-likelihood divided by the
                         informative cells times the tumor samples, which the
                         joint fit maximises), evaluations, step_cap, chosen,
                         and each tumor sample's purity at the start's best
                         point;
                       for ml: one row per start: start, start_purity,
                         genes, loglik, iterations, evaluations, gradient (the
                         largest absolute entry where it stopped), converged
                         (yes when it met its stopping rule), stopped (why:
                         converged, step_limit, no_gain when no step raised
                         the likelihood enough, or screened when the fit
                         stopped it on choosing another start), chosen (yes
                         on the row that gave the results), prior_df and
                         prior_var (the prior of the normal variances), and
                         on the chosen row matched_ratio (the matched
                         design's variance ratio) and singular_genes (genes
                         whose information is not positive definite at the
                         result); with more than 2000 genes the starts are
                         compared on 2000 genes spread over all, and a last
                         row is the best start's fit on all genes;
                       for eb: ml's rows, each after a first column fit
                         (exact), then a row for each stage of the
                         empirical-Bayes fit (fit eb_purities: the purities
                         with the priors; eb_departures: the sample-level
                         departures' variances, estimated with the purities
                         held, so that they widen the intervals and never
                         move the purities; eb_intervals: the standard
                         errors and one-sided bounds): the start it began
                         from, the genes, its steps (iterations),
                         evaluations, converged, stopped, and on the last row
                         loglik (the exact log-likelihood at its purities,
                         comparable with the rows above), chosen and
                         matched_ratio; and after ml's columns: objective
                         (the integrated log-likelihood where the stage
                         ended), rounds (the departures' estimates of their
                         variances), problem (none; not_finite when the
                         integrated likelihood could not be evaluated and
                         the exact fit's results stand; not_positive when its
                         curvature at the maximum is not positive definite,
                         the empirical-Bayes results standing), the priors
                         of the genes' tumor parameters shift_mean and
                         shift_var (of muT - muN) and var_df and var_scale
                         (of the tumor variance), the departures' offset_sd,
                         strength_sd and normal_offset_sd (0 where the data
                         show none), their likelihood ratios against a
                         variance of 0 offset_lr, strength_lr and
                         normal_offset_lr, departures_kept (the kinds whose
                         test at level 0.05 kept them in the intervals, or
                         none), shared_normal_offset (of all the mixtures'
                         normal parts) and variance_factor (the
                         effective-genes factor of the genes' part of the
                         purities' variances);
                       bootstrap.tsv, with --bootstrap: one row per replicate:
                         replicate, and each tumor sample's purity.
                       The results replace the folder as one set, only when
                       the run has succeeded: the folder holds the earlier set
                       or the new one, never a mix. So DIR must be new, or
                       hold only korvel's results; its parent must be
                       writable. Concurrent runs on one DIR each put a whole
                       set in place; the last to finish wins.

Settings:
  --design unmatched|matched
                       matched: each tumor sample is paired with its
                       patient's normal sample: by the groups file's third
                       column where it has one (whatever the columns' order;
                       every patient has one normal and one tumor sample, and
                       columns that pair by their order must pair the same
                       patients), otherwise by the columns' order, each tumor
                       sample's column directly after its normal sample's
                       (default: unmatched)
  --method eb|ml|joint|reference
                       how the purities are fitted (default: )" + unmatched +
         R"( in the
                       unmatched design, )" + matched + R"( in the matched design):
                       eb: the purities of the exact likelihood's model with
                         every gene's tumor mean and variance integrated out
                         under priors fitted across the genes (empirical
                         Bayes), and sample-level departures (a tumor offset
                         and strength, and unmatched a normal offset, per
                         sample) whose uncertainty, with the correlation of
                         the genes, widens the intervals; it starts from
                         ml's fit;
                       ml: the exact maximum likelihood of the same model,
                         every purity and every gene's tumor mean and
                         variance together, from starts of equal purity; in
                         the matched design each tumor's normal part is
                         centred on its patient's own normal sample;
                       joint: a multi-start Nelder-Mead maximisation of a
                         convolution likelihood over all purities together
                         (unmatched design only): take it where results must
                         match earlier ones of it;
                       reference: each sample alone against the
                         --reference profile of tumor means.
)" + kMethodFigures + R"(  --starts N           starts of the fit, 1 to 10000 (default: 3): for the
                       joint fit random starts; for eb and ml starts with
                       every purity equal, spread evenly from 0.3 to 0.7
                       (0.5 for one)
  --integration fixed|adaptive
                       the integration grid of the joint fit's likelihood
                       (default: fixed)
  --bootstrap B        also refit B times on genes resampled with replacement,
                       0 to 100000, and give each purity the percentile
                       interval of its replicates (default: 0, none). It shows
                       how much a purity owes to the genes measured, not a bias
                       that every gene shares
  --level L            the confidence level of the intervals, between 0 and 1
                       (default: 0.95)
  --seed A,B,C         the three 64-bit words of the random generator that
                       draws the starts and the bootstrap's genes
                       (default: 123456789,362436069,521288629)
  --threads N          threads of the computation, 0 for every core; the
                       results are the same for every N (default: 0)

Messages:
  --quiet              print nothing on standard output; errors and warnings
                       still go to standard error
  --verbose            print the library's own progress lines
  (default: on a terminal, one line per start, one for the empirical-Bayes
  fit and one for the bootstrap, that shows its progress; otherwise a line at
  least every 10 seconds of each and one when it ends)
  Warnings on standard error say when the fit is doubtful: starts that
  disagree, stopped at the step cap or did not converge (naming the start and
  why), the empirical-Bayes fit keeping ml's results or not converged,
  purities at a bound or without an interval, too few informative genes for
  the intervals, bootstrap intervals on few replicates or that miss their
  purity, few informative cells, deconvolved values more than 4 log2 units
  outside their gene's observed range, values that are not numbers, genes
  without variance or left out as constant, values unusually large for log2.
  -h, --help           print this help
  --version            print the version

The same bits: korvel and the R package's korvel() give the same results to
the bit from the same doubles, method, settings and seed on one machine,
whatever the threads. korvel reads each decimal as the nearest double; R's
read.delim() may round one to a neighbouring double, which moves the results
slightly (by 1e-14 to 4e-10 where it was seen): compare the two on values
exact in binary (such as multiples of 2^-10), or read the files alike.

Messages are no result: when standard output or error cannot be written (a
closed pipe, as with korvel ... | head, or a full disk), korvel stops writing
there and finishes the run (SIGPIPE does not stop it), and its exit status
tells how the run ended.

Signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU and
SIGALRM stop the run; korvel removes what it made, leaves the output folder
as it was, and ends as that signal would. One that is ignored when korvel
starts (SIGHUP under nohup, SIGINT and SIGQUIT of a background job) stays
ignored. A signal that comes while the results are being put in place is too
late to stop the run, which then ends as usual. After SIGKILL (or a crash)
the next run on the same folder, before it reads its inputs and whether it
then succeeds or fails, puts back the newest complete set if the output
folder is missing or holds no results (an empty folder, a link to the missing
folder), then removes what was left: only folders that carry korvel's mark
for that output folder; others named like them stay, with a warning.

)" + memory_help() + R"(
Exit status: 0 done; 1 the run failed (out of memory, purities that could not
be fitted, results that could not be written: nothing is written); 2 bad
input or usage (nothing is written); 128 + the signal's number when stopped
by a signal (nothing is written).
)";
}

}  // namespace korvel_cli
