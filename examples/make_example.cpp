// korvel-make-example: writes a small dataset drawn from korvelv1's model, with
// its truth, for the bundled example and for the tool's tests.
//
//   korvel-make-example [--normals N] [--tumors N] [--genes N] [--seed S]
//                       [--matched] FOLDER
//
// The data come from the shared generator of synth/model_data.h (the model,
// the order of the draws and the matched layout are described there).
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
// Values are written with six decimals, so the files are the same on every
// machine whose mathematical library rounds log, cos, sin, exp2 and log2
// alike, and byte for byte the same on one machine.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_data.h"

namespace {

// Defaults of the bundled example in examples/.
constexpr int kNormals = 8;
constexpr int kTumors = 12;
constexpr int kGenes = 300;
constexpr std::uint64_t kSeed = 20240917;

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

  korvel_synth::ModelSpec spec;
  spec.normals = static_cast<int>(normals);
  spec.tumors = static_cast<int>(tumors);
  spec.genes = static_cast<int>(genes);
  spec.seed = static_cast<std::uint64_t>(seed);
  spec.matched = matched;
  const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
  const int nt = d.tumors, ng = d.genes, ns = d.normals + d.tumors;
  const std::size_t stride = static_cast<std::size_t>(ng);
  auto value = [&](int s, int j) {
    return d.expr[static_cast<std::size_t>(s) * stride + static_cast<std::size_t>(j)];
  };

  {
    Writer w(folder, "expression.tsv");
    std::fprintf(w.get(), "gene");
    for (const std::string& name : d.sample_names) std::fprintf(w.get(), "\t%s", name.c_str());
    std::fprintf(w.get(), "\n");
    for (int j = 0; j < ng; ++j) {
      std::fprintf(w.get(), "%s", d.gene_names[static_cast<std::size_t>(j)].c_str());
      for (int s = 0; s < ns; ++s) std::fprintf(w.get(), "\t%.6f", value(s, j));
      std::fprintf(w.get(), "\n");
    }
  }
  {
    Writer w(folder, "groups.tsv");
    std::fprintf(w.get(), "sample\tgroup\n");
    for (int s = 0; s < ns; ++s) {
      std::fprintf(w.get(), "%s\t%s\n", d.sample_names[static_cast<std::size_t>(s)].c_str(),
                   d.groups[static_cast<std::size_t>(s)] == 1 ? "tumor" : "normal");
    }
  }
  {
    Writer w(folder, "reference.tsv");
    std::fprintf(w.get(), "gene\ttumor_mean\ttumor_var\n");
    for (int j = 0; j < ng; ++j) {
      const std::size_t g = static_cast<std::size_t>(j);
      std::fprintf(w.get(), "%s\t%.6f\t%.6f\n", d.gene_names[g].c_str(), d.mu_t[g], d.var_t[g]);
    }
  }
  auto tumor_name = [&](int t) {
    return d.sample_names[static_cast<std::size_t>(d.tumor_column[static_cast<std::size_t>(t)])];
  };
  {
    Writer w(folder, "truth_purity.tsv");
    std::fprintf(w.get(), "sample\tpurity\n");
    for (int t = 0; t < nt; ++t) {
      std::fprintf(w.get(), "%s\t%.2f\n", tumor_name(t).c_str(),
                   d.purity[static_cast<std::size_t>(t)]);
    }
  }
  {
    Writer w(folder, "truth_tumor.tsv");
    std::fprintf(w.get(), "gene");
    for (int t = 0; t < nt; ++t) std::fprintf(w.get(), "\t%s", tumor_name(t).c_str());
    std::fprintf(w.get(), "\n");
    for (int j = 0; j < ng; ++j) {
      std::fprintf(w.get(), "%s", d.gene_names[static_cast<std::size_t>(j)].c_str());
      for (int t = 0; t < nt; ++t) {
        std::fprintf(w.get(), "\t%.6f",
                     d.tumor_log2[static_cast<std::size_t>(t) * stride + static_cast<std::size_t>(j)]);
      }
      std::fprintf(w.get(), "\n");
    }
  }
  {
    Writer w(folder, "truth_genes.tsv");
    std::fprintf(w.get(), "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n");
    for (int j = 0; j < ng; ++j) {
      const std::size_t g = static_cast<std::size_t>(j);
      std::fprintf(w.get(), "%s\t%.6f\t%.6f\t%.6f\t%.6f\n", d.gene_names[g].c_str(), d.mu_n[g],
                   d.var_n[g], d.mu_t[g], d.var_t[g]);
    }
  }
  return 0;
}
