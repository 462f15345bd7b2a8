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
// Sample-level departures, as real arrays show them, also off by default
// (departures = true turns them on, with the sizes of ModelSpec):
//   - a tumor offset a_j ~ Normal(0, tumor_offset_sd^2) added to every gene of
//     tumor sample j's tumor part, and a tumor strength b_j ~ Normal(0,
//     tumor_strength_sd^2) that adds b_j (muT_g - muN_g): the sample's tumor
//     cells show T + a_j + b_j (muT_g - muN_g);
//   - every normal array carries an offset c_k ~ Normal(0, array_offset_sd^2)
//     on all its genes: muN_g + sdN_g e_gk + c_k. The pure normal samples are
//     such arrays, and so is the normal part of every mixture. In the
//     unmatched design the mixtures' normal parts come from mixing_arrays
//     arrays of their own, mixture j (from 1) taking array ((j - 1) mod
//     mixing_arrays) + 1, so that mixtures made from one array share its
//     values exactly; mixing_arrays = 0 gives every mixture a normal part of
//     its own (with an offset of its own). In the matched design the normal
//     part is the paired normal sample, offset and all.
// Their draws come from a third stream, in this order: the a_j, the b_j (both
// in tumor order), the c_k of the normal samples (in their order), those of
// the mixing arrays (or of each mixture's own normal part), then the mixing
// arrays' values, array by array and gene by gene. Each offset is its sd
// times a standard normal draw, so an sd of 0 leaves the others as they are.
// The model's own draws stay as they are: a mixture's own normal part is
// still drawn where a mixing array replaces it, so with every size 0 the data
// are the model's, bit for bit.
//
// wide_genes = true draws the gene parameters from wider ranges, from the
// same uniform and normal draws: sdN log-uniform on [0.1, 1], sdT log-uniform
// on [0.3, 1.5] and muT = muN + z.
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
// The whole gene set of an experiment (informative_share < 1, off by
// default): only that share of the genes, spread evenly (gene g, from 0, where
// floor((g + 1) share) > floor(g share)), has a tumor part unlike its normal
// part, by at least half a log2 unit: muT = muN + (0.5 + 1.5 |z|) for z >= 0,
// muN - (0.5 + 1.5 |z|) below (a difference of less is no informative gene
// in any analyst's sense); the others take muT = muN and sdT = sdN, their z
// drawn all the same so that every other draw stays as it is. one_direction
// = true puts the tumor part of every informative gene above its normal
// part: muT = muN + 1.5 |z|, or with a whole gene set muN + 0.5 + 1.5 |z|
// (muN + |z| with wide_genes).
//
// RNA-seq counts (counts_depth > 0, off by default): every sample's counts,
// beside its log2 values, drawn negative-binomially from its linear-scale
// values, as the reads of a library of kLibraryGenes genes of which the
// genes drawn are some and the others alike in every sample: gene g of
// sample s has the mean m = D y_sg / (R + sum_g y_sg), D = counts_depth,
// y = 2^x the linear value and R the other genes' linear total (their number
// times the mean of 2^muN over the genes drawn), and its count is
// Poisson(lambda) with lambda ~ Gamma(1 / phi, phi m), so that its variance
// is m + phi m^2 (phi = counts_dispersion). library_size is each sample's
// reads over the whole library: its counts' sum and its expected reads of
// the other genes, D R / (R + sum_g y_sg), rounded. So the counts' library
// sizes over all of an experiment's genes, which follow its purity little,
// come from library_size, and those over the genes drawn (which follow it
// more, as the genes that differ are more of them) from the counts. The
// draws come from a fourth stream: Marsaglia & Tsang's
// gamma variates (2000, "A simple method for generating gamma variables",
// ACM TOMS 26, 363-372) and Poisson variates by inversion below a mean of 30
// and by Hörmann's transformed rejection above (1993, "The transformed
// rejection method for generating Poisson random variables", Insurance:
// Mathematics and Economics 12, 39-45), sample by sample and gene by gene.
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

  // The sample-level departures and their sizes (see above).
  bool departures = false;
  double tumor_offset_sd = 0.3;     // a_j
  double tumor_strength_sd = 0.25;  // b_j
  double array_offset_sd = 0.2;     // c_k
  int mixing_arrays = 4;            // >= 0; unmatched design only
  bool wide_genes = false;

  // The whole gene set and RNA-seq counts (see above).
  double informative_share = 1.0;  // in (0, 1]
  bool one_direction = false;
  double counts_depth = 0.0;       // reads of a library of kLibraryGenes genes; 0: none
  double counts_dispersion = 0.05; // phi > 0
};

// The genes of the library whose reads counts_depth counts.
constexpr int kLibraryGenes = 20000;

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
  std::vector<int> informative;  // 1 for the genes whose tumor part differs
  // With counts_depth > 0, the counts, in expr's layout, and each sample's
  // library size over the whole library (else both empty).
  std::vector<double> counts;
  std::vector<double> library_size;

  // Truth of the sample-level departures (zeros without them). Per tumor
  // sample: a_j, b_j, the offset c of its normal part and the mixing array it
  // came from (0 to mixing_arrays - 1; -1 where it has one of its own); per
  // normal sample, in column order: its offset c. tumor_log2 above holds the
  // tumor cells as mixed, offsets included. Per tumor sample t and gene g at
  // t * genes + g: the log2 normal part of the cell.
  std::vector<double> tumor_offset, tumor_strength, mixed_offset;
  std::vector<int> mixing_array;
  std::vector<double> normal_offset;
  std::vector<double> normal_log2;
};

// Draws one data set. Needs normals, tumors >= 1, genes >= 1, and, matched,
// tumors <= normals; with departures, mixing_arrays >= 0.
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
