// korvel-make-example: writes a small dataset drawn from korvelv1's model, with
// its truth, for the bundled example and for the tool's tests.
//
//   korvel-make-example [--normals N] [--tumors N] [--genes N] [--seed S]
//                       [--matched] FOLDER
//
// The model: gene g has a normal component with log2 expression
// N ~ Normal(muN_g, sdN_g^2) and a tumor component T ~ Normal(muT_g, sdT_g^2);
// a tumor sample of purity pi shows, on the linear scale, (1 - pi) 2^N + pi 2^T,
// and its file value is the log2 of that. Pure normal samples show N.
//
// Files written into FOLDER (tab-separated, one header line each):
//   expression.tsv     gene, then one log2 column per sample
//   groups.tsv         sample, group (normal or tumor)
//   reference.tsv      gene, tumor_mean, tumor_var: the true tumor component,
//                      the input of korvel --method reference
//   truth_purity.tsv   sample, purity, for the tumor samples
//   truth_tumor.tsv    gene, then the true log2 tumor expression T of every
//                      tumor sample (the shape of korvel's tumor_expression.tsv)
//   truth_genes.tsv    gene, normal_mean, normal_var, tumor_mean, tumor_var
//                      (the shape of korvel's genes.tsv)
//
// The draws come from std::mt19937_64, whose sequence the C++ standard fixes,
// through the uniform and Box-Muller transforms below (std::normal_distribution
// is left out because its algorithm is not fixed). Their order is fixed: every
// gene's parameters (muN, sdN, the tumor shift, sdT) gene by gene; the
// purities; the normal samples' values, sample by sample and gene by gene; then
// each tumor sample's values, gene by gene, N before T. Values are written with
// six decimals, so the files are the same on every machine whose mathematical
// library rounds log, cos, sin, exp2 and log2 alike, and byte for byte the same
// on one machine.
//
// Design matched: the columns go N01 T01 N02 T02 ..., every tumor sample after
// the normal sample of the same patient, whose values are that tumor sample's
// normal component N; normal samples without a tumor sample come last.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Defaults of the bundled example in examples/.
constexpr int kNormals = 8;
constexpr int kTumors = 12;
constexpr int kGenes = 300;
constexpr std::uint64_t kSeed = 20240917;

// Box-Muller (Box & Muller 1958, "A note on the generation of random normal
// deviates", Ann. Math. Statist. 29, 610-611) on uniforms from the top 53 bits
// of mt19937_64, offset by half a step so that they lie strictly inside (0, 1).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}

  double uniform() {
    return (static_cast<double>(engine_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

  // Pairs come from two uniforms; the second variate of a pair is kept for
  // the next call.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 6.283185307179586 * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
  }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

struct Gene {
  double mu_n, sd_n, mu_t, sd_t;
};

std::string numbered(char prefix, int k, int total) {
  const int width = total >= 100 ? (total >= 1000 ? 4 : 3) : 2;
  char text[16];
  std::snprintf(text, sizeof text, "%c%0*d", prefix, width, k);
  return text;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "korvel-make-example: %s\n"
               "usage: korvel-make-example [--normals N] [--tumors N] [--genes N] [--seed S] "
               "[--matched] FOLDER\n",
               why);
  return 2;
}

bool read_int(const char* s, long long min, long long max, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(s, &end, 10);
  return *s != '\0' && *end == '\0' && errno == 0 && value >= min && value <= max;
}

class Writer {
 public:
  Writer(const std::string& folder, const char* name) : path_(folder + "/" + name) {
    f_ = std::fopen(path_.c_str(), "w");
    if (f_ == nullptr) {
      std::fprintf(stderr, "korvel-make-example: cannot write %s: %s\n", path_.c_str(),
                   std::strerror(errno));
      std::exit(1);
    }
  }
  ~Writer() {
    if (std::fclose(f_) != 0) {
      std::fprintf(stderr, "korvel-make-example: cannot write %s\n", path_.c_str());
      std::exit(1);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  std::FILE* get() { return f_; }

 private:
  std::string path_;
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  long long normals = kNormals, tumors = kTumors, genes = kGenes, seed = kSeed;
  bool matched = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long long* target = nullptr;
    long long min = 1;
    if (a == "--normals") { target = &normals; min = 2; }
    else if (a == "--tumors") { target = &tumors; min = 2; }
    else if (a == "--genes") { target = &genes; }
    else if (a == "--seed") { target = &seed; min = 0; }
    else if (a == "--matched") { matched = true; continue; }
    else if (a.compare(0, 2, "--") == 0 || !folder.empty()) {
      return usage(("unexpected argument " + a).c_str());
    } else { folder = a; continue; }
    if (i + 1 == argc || !read_int(argv[++i], min, 100000000, *target)) {
      return usage((a + " wants a whole number from " + std::to_string(min) + " to 100000000")
                       .c_str());
    }
  }
  if (folder.empty()) return usage("no folder given");
  if (matched && tumors > normals) return usage("--matched needs a normal sample per tumor sample");

  const int nn = static_cast<int>(normals), nt = static_cast<int>(tumors),
            ng = static_cast<int>(genes);
  Draws draw(static_cast<std::uint64_t>(seed));

  std::vector<Gene> gene(static_cast<std::size_t>(ng));
  for (Gene& g : gene) {
    g.mu_n = 5.0 + 6.0 * draw.uniform();
    g.sd_n = 0.15 + 0.3 * draw.uniform();
    g.mu_t = g.mu_n + 1.5 * draw.normal();
    g.sd_t = 0.15 + 0.35 * draw.uniform();
  }
  // Purities on a grid of 0.01 between 0.25 and 0.90, so that the truth file
  // holds them exactly.
  std::vector<double> purity(static_cast<std::size_t>(nt));
  for (double& p : purity) p = std::round(100.0 * (0.25 + 0.65 * draw.uniform())) / 100.0;

  // log2 values: normal_value[s][g], and per tumor sample its N, T and the mixture.
  std::vector<std::vector<double>> normal_value(static_cast<std::size_t>(nn));
  for (auto& row : normal_value) {
    for (const Gene& g : gene) row.push_back(g.mu_n + g.sd_n * draw.normal());
  }
  std::vector<std::vector<double>> tumor_t(static_cast<std::size_t>(nt)),
      tumor_value(static_cast<std::size_t>(nt));
  for (int t = 0; t < nt; ++t) {
    const double pi = purity[static_cast<std::size_t>(t)];
    for (int j = 0; j < ng; ++j) {
      const Gene& g = gene[static_cast<std::size_t>(j)];
      const double n =
          matched ? normal_value[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]
                  : g.mu_n + g.sd_n * draw.normal();
      const double tv = g.mu_t + g.sd_t * draw.normal();
      tumor_t[static_cast<std::size_t>(t)].push_back(tv);
      tumor_value[static_cast<std::size_t>(t)].push_back(
          std::log2((1.0 - pi) * std::exp2(n) + pi * std::exp2(tv)));
    }
  }

  // Column order: normals then tumors, or the matched pairs first.
  struct Column {
    std::string name;
    const std::vector<double>* values;
    bool tumor;
  };
  std::vector<Column> columns;
  auto normal_column = [&](int s) {
    columns.push_back(
        {numbered('N', s + 1, nn), &normal_value[static_cast<std::size_t>(s)], false});
  };
  auto tumor_column = [&](int t) {
    columns.push_back({numbered('T', t + 1, nt), &tumor_value[static_cast<std::size_t>(t)], true});
  };
  if (matched) {
    for (int t = 0; t < nt; ++t) {
      normal_column(t);
      tumor_column(t);
    }
    for (int s = nt; s < nn; ++s) normal_column(s);
  } else {
    for (int s = 0; s < nn; ++s) normal_column(s);
    for (int t = 0; t < nt; ++t) tumor_column(t);
  }

  {
    Writer w(folder, "expression.tsv");
    std::fprintf(w.get(), "gene");
    for (const Column& c : columns) std::fprintf(w.get(), "\t%s", c.name.c_str());
    std::fprintf(w.get(), "\n");
    for (int j = 0; j < ng; ++j) {
      std::fprintf(w.get(), "%s", numbered('G', j + 1, ng).c_str());
      for (const Column& c : columns) {
        std::fprintf(w.get(), "\t%.6f", (*c.values)[static_cast<std::size_t>(j)]);
      }
      std::fprintf(w.get(), "\n");
    }
  }
  {
    Writer w(folder, "groups.tsv");
    std::fprintf(w.get(), "sample\tgroup\n");
    for (const Column& c : columns) {
      std::fprintf(w.get(), "%s\t%s\n", c.name.c_str(), c.tumor ? "tumor" : "normal");
    }
  }
  {
    Writer w(folder, "reference.tsv");
    std::fprintf(w.get(), "gene\ttumor_mean\ttumor_var\n");
    for (int j = 0; j < ng; ++j) {
      const Gene& g = gene[static_cast<std::size_t>(j)];
      std::fprintf(w.get(), "%s\t%.6f\t%.6f\n", numbered('G', j + 1, ng).c_str(), g.mu_t,
                   g.sd_t * g.sd_t);
    }
  }
  {
    Writer w(folder, "truth_purity.tsv");
    std::fprintf(w.get(), "sample\tpurity\n");
    for (int t = 0; t < nt; ++t) {
      std::fprintf(w.get(), "%s\t%.2f\n", numbered('T', t + 1, nt).c_str(),
                   purity[static_cast<std::size_t>(t)]);
    }
  }
  {
    Writer w(folder, "truth_tumor.tsv");
    std::fprintf(w.get(), "gene");
    for (int t = 0; t < nt; ++t) std::fprintf(w.get(), "\t%s", numbered('T', t + 1, nt).c_str());
    std::fprintf(w.get(), "\n");
    for (int j = 0; j < ng; ++j) {
      std::fprintf(w.get(), "%s", numbered('G', j + 1, ng).c_str());
      for (int t = 0; t < nt; ++t) {
        std::fprintf(w.get(), "\t%.6f",
                     tumor_t[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]);
      }
      std::fprintf(w.get(), "\n");
    }
  }
  {
    Writer w(folder, "truth_genes.tsv");
    std::fprintf(w.get(), "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n");
    for (int j = 0; j < ng; ++j) {
      const Gene& g = gene[static_cast<std::size_t>(j)];
      std::fprintf(w.get(), "%s\t%.6f\t%.6f\t%.6f\t%.6f\n", numbered('G', j + 1, ng).c_str(),
                   g.mu_n, g.sd_n * g.sd_n, g.mu_t, g.sd_t * g.sd_t);
    }
  }
  return 0;
}
