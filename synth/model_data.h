// Synthetic expression data drawn from korvelv1's model, with its truth: the
// generator of the bundled example, the benchmarks, the fuzzers and the tests
// (whose other random numbers come from its Stream below).
//
// The model: gene g has a normal component with log2 expression
// N ~ Normal(muN_g, sdN_g^2) and a tumor component T ~ Normal(muT_g, sdT_g^2);
// a tumor sample of purity pi shows, on the linear scale, (1 - pi) 2^N + pi 2^T,
// and its log2 value is the log2 of that. Pure normal samples show N. Gene
// parameters: muN uniform on [5, 11), sdN on [0.15, 0.45), muT = muN + 1.5 z,
// sdT on [0.15, 0.5); purities uniform on [purity_min, purity_max], rounded to
// 0.01 so that a truth file holds them exactly.
//
// Two departures from the model, both off by default, test estimators where
// the model does not hold:
//   - tumor_t_df > 0: the tumor component's log2 deviations follow Student's t
//     with that many degrees of freedom (heavier tails), scaled to the same
//     standard deviation (df > 2);
//   - odd_gene_fraction > 0: that share of the genes ignore the model in the
//     tumor cells: each tumor cell's log2 tumor value is uniform on
//     [muN - 4, muN + 4], whatever muT and sdT say.
// Their draws come from a second stream, so the model's own draws, and the
// bundled example made from them, stay the same.
//
// The draws come from std::mt19937_64, whose sequence the C++ standard fixes,
// through the uniform and Box-Muller transforms of model_data.cpp
// (std::normal_distribution and the other distributions of <random> are left
// out because their algorithms are not fixed, so their draws change with the
// standard library).
// Their order is fixed: every gene's parameters (muN, sdN, the tumor shift,
// sdT) gene by gene; the purities; the normal samples' values, sample by sample
// and gene by gene; then each tumor sample's values, gene by gene, N before T.
//
// Design matched: the columns go N01 T01 N02 T02 ..., every tumor sample after
// the normal sample of the same patient, whose values are that tumor sample's
// normal component N; normal samples without a tumor sample come last. With
// matched_ratio > 0 (off by default) a tumor sample's normal component is
// instead drawn about its patient's normal sample, N = x + sqrt(r) sdN z with
// x that sample's value, r = matched_ratio and z from the second stream: the
// matched model of the exact fit, with a known variance ratio r.
#ifndef KORVEL_SYNTH_MODEL_DATA_H
#define KORVEL_SYNTH_MODEL_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace korvel_synth {

struct ModelSpec {
  int normals = 8;
  int tumors = 12;
  int genes = 300;
  std::uint64_t seed = 20240917;
  bool matched = false;
  double purity_min = 0.25;
  double purity_max = 0.90;
  double tumor_t_df = 0.0;         // > 2: Student-t tumor deviations; 0: normal
  double odd_gene_fraction = 0.0;  // share of genes whose tumor cells ignore the model
  double matched_ratio = 0.0;      // matched: > 0 draws N about the paired sample (above)
};

struct ModelData {
  int normals = 0;
  int tumors = 0;
  int genes = 0;
  bool matched = false;
  // Samples in column order; groups 0 normal, 1 tumor.
  std::vector<std::string> sample_names;
  std::vector<int> groups;
  std::vector<std::string> gene_names;
  // log2 values, column (sample) s and gene g at s * genes + g: the layout
  // that korvelft reads.
  std::vector<double> expr;
  // Truth. Per tumor sample, in tumor order (T01, T02, ...): its purity and its
  // column; per gene: the components; per tumor sample t and gene g at
  // t * genes + g: the log2 tumor value T of the cell.
  std::vector<double> purity;
  std::vector<int> tumor_column;
  std::vector<double> mu_n, var_n, mu_t, var_t;
  std::vector<double> tumor_log2;
  std::vector<int> odd_gene;  // 1 for the genes of the odd_gene_fraction departure
};

// Draws one data set. Needs normals, tumors >= 1, genes >= 1, and, matched,
// tumors <= normals.
ModelData draw_model_data(const ModelSpec& spec);

// A stream of the generator's own uniform and standard normal draws (those of
// draw_model_data, from its own seed), for tests that need random numbers
// whose sequence does not change with the standard library.
class Stream {
 public:
  explicit Stream(std::uint64_t seed);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  double uniform();  // in (0, 1)
  double normal();   // standard normal
  // Chi-square with a whole number df >= 1 of degrees of freedom: a sum of df
  // squared normals.
  double chi_square(int df);

 private:
  struct State;
  State* state_;
};

// "N01", "T12", "G0300": a prefix and k zero-padded to the width of total
// (at least two digits).
std::string numbered(char prefix, int k, int total);

// Pearson's correlation of two series of one length (NaN when either is
// constant): how the benchmarks and tests compare estimates with the truth.
double correlation(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace korvel_synth

#endif  // KORVEL_SYNTH_MODEL_DATA_H
