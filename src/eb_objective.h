// The integrated likelihood of the empirical-Bayes fit, in parts (namespace
// korvel::eb): its layout of the dense parameters (Context), one gene's
// profile and Laplace term (GeneProfile, eb_gene.cpp), the evaluation over
// all genes (evaluate, eb_objective.cpp), and the inverses of its curvature,
// the departures' share of the purities' variances and the effective-genes
// factor (eb_intervals.cpp). The model and its mathematics are in
// eb_fit.cpp, which maximises it; nothing else calls these.
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted.
#ifndef KORVEL_EB_OBJECTIVE_H
#define KORVEL_EB_OBJECTIVE_H

#include <cstddef>
#include <vector>

#include "base.h"
#include "eb_fit.h"
#include "math_small_matrix.h"
#include "ml_block_arrow.h"
#include "ml_cell_derivatives.h"
#include "ml_cell_integral.h"
#include "ml_passes.h"

namespace korvel {
namespace eb {

constexpr double kLogTwoPi = 1.8378770664093453;

// The least ratio of the actual to the predicted gain of a step taken, on a
// gene's profile and on the dense parameters (trust-region codes'
// acceptance test).
constexpr double kLeastGain = 1e-4;

// The priors' parameters eta, in the dense layout after the purities (and
// the log variance ratio): m, log tau^2, and with a prior of the variances
// log s0^2 and log d0.
enum Hyper { kShiftMean = 0, kLogShiftVar, kLogVarScale, kLogVarDf };
constexpr int kHypers = 4;

// Per-sample sums of a pass: the gradient of F in the sample's block (theta,
// and with the departures a, b, c; kBlockMax slots), the block's information
// and its information with log r; per chunk: F, log-likelihood, the log r
// gradient and information, then the priors' gradient and information.
constexpr int kBlockMax = 4;
constexpr int kPerSample = kBlockMax + kBlockMax * kBlockMax + kBlockMax;
constexpr int kPerChunk = 4 + kHypers + kHypers * kHypers;

// The prior at a gene's parameters: log pi, its gradient and curvature
// (minus its Hessian), and the derivative of the omega curvature in omega;
// and in the priors' parameters eta: the gradient, its derivatives in mu
// and omega, minus its Hessian, and the derivatives of P's entries.
struct PriorTerms {
  double value = 0, g_mu = 0, g_om = 0, p_mm = 0, p_oo = 0, dp_oo = 0;
  double g_eta[kHypers] = {}, mu_eta[kHypers] = {}, om_eta[kHypers] = {};
  double i_eta[kHypers][kHypers] = {};
  double dp_mm_eta[kHypers] = {}, dp_oo_eta[kHypers] = {};
};

// The priors with the constants the genes share: log Gamma(d0 / 2) and
// digamma and trigamma there (formed once per evaluation: lgamma is not
// safe on several threads at once).
struct Priors {
  EbPriors p;
  bool variances = false;  // the variances have a prior
  double lgamma_half_df = 0, digamma_half_df = 0, trigamma_half_df = 0;
};

// The priors p with their shared constants (variances: the variances have a
// prior), and the prior's terms at a gene's (mu, omega), mu_n its normal mean.
Priors priors_of(const EbPriors& p, bool variances);
PriorTerms prior_at(const Priors& pr, double mu_n, double mu, double omega);

// The samples' terms of the cells: pi, log2(pi), log2(1 - pi), the tumor
// offset a, strength b and normal offset c; the variance ratio (matched) or
// the shared normal offset (unmatched).
struct SampleTerms {
  std::vector<double> pi, lp, lq, a, b, c;
  double ratio = 1.0, shared_offset = 0.0;
};

// What a pass needs of the problem, and the layout of the dense parameters:
// per tumor sample its block (theta, and with the departures a, b and,
// unmatched, c), then (matched) log r, then eta.
struct Context {
  const MlData& data;
  const KorvelMlOptions& options;
  Priors priors;
  int block = 1;     // parameters per tumor sample: 1, or 3 (matched) or 4
  int hypers = 2;    // eta's parameters: 4, or 2 without a prior of the variances
  // The departures' variances s_a^2, s_b^2, s_c^2 (with block > 1).
  double effect_var[3] = {0, 0, 0};
  // One parameter for the whole data set: the matched design's log variance
  // ratio, or, with the departures in the unmatched design, the offset that
  // the mixtures' normal parts share beyond their own (the reference normal
  // arrays are other arrays than those mixed).
  bool has_global() const { return data.matched || block > 1; }
  int global() const { return data.tumors * block; }
  int hyper0() const { return global() + (has_global() ? 1 : 0); }
  int dense() const { return hyper0() + hypers; }
};

// The layout of a fit of data: with a prior of the variances, with the
// departures (their variances 0 until set); and the samples' terms at the
// dense point x.
Context context_of(const MlData& data, const KorvelMlOptions& options, bool variances,
                   bool effects);
SampleTerms sample_terms(const Context& c, const std::vector<double>& x);

// One gene profiled at the dense point: lambda~, and what it gives F.
struct GeneResult {
  bool ok = false;
  double f = 0, loglik = 0;
  double mu = 0, omega = 0;          // lambda~ at the (larger) mode of Q_g
  double mu2 = kNaN, omega2 = kNaN;  // its other mode, if it has two
  bool held_omega = false;
  double decrement = 0;        // Q_g's Newton decrement at lambda~
  double q = -kInf, g_mu = 0, g_om = 0;  // Q_g there, its gradient
  Sym2 h_raw;                  // and J + P
  Sym2 h;                      // H at lambda~, its eigenvalues floored
  std::vector<double> sample;  // tumors x kPerSample
  std::vector<double> cross;   // dense x 2: minus d2 Q / (d lambda d dense)
  std::vector<double> post_mean, post_sd;  // per tumor: log2 T of the cell, given its value
  std::vector<double> score;  // per tumor: the cell's score for the gene's tumor mean
  std::vector<double> score_slope;  // tumors x kBlockMax: its derivatives in the sample's block
  double g_ratio = 0, i_ratio = 0;
  double g_eta[kHypers] = {}, i_eta[kHypers][kHypers] = {};
};

// The parameters a cell depends on, in the model's terms: its sample's
// theta, tumor offset a, strength b and normal offset c, the log variance
// ratio or the shared normal offset, and its gene's mu and omega. Each
// moves one of the cell's own parameters (ml_cell_derivatives.h) by a factor,
// the tumor part's mean
// m_t = mu + a + b (mu - muN) by 1 for a, mu - muN for b and 1 + b for mu,
// and m_t has the one second derivative d2 m_t / (d b d mu) = 1; so by the
// chain rule, with f(x) the factor and p(x) the cell parameter of x,
//   l_x = f(x) l_p(x),   l_xy = f(x) f(y) l_p(x)p(y) + [x, y = b, mu] l_m_t,
//   l_rsx = f(r) f(s) f(x) l_p(r)p(s)p(x)
//           + [x = b] ([r = mu] f(s) l_m_t p(s) + [s = mu] f(r) l_m_t p(r)).
enum LocalParameter {
  kLTheta = 0, kLOffset, kLStrength, kLNormal, kLRatio, kLShared, kLMu, kLOmega
};
constexpr int kLocal = 8;

struct LocalDerivatives {
  double d1[kLocal];
  double d2[kLocal][kLocal];
  double d3[2][2][kLocal];  // [r][s][x], r and s in (mu, omega)
};

// How a gene enters F, decided at the first evaluation (at the exact fit's
// estimates) and kept, so that F is one function of the dense parameters: a
// gene whose least curvature in the prior's metric is below kFlatCurvature
// there is searched for a second maximum of Q_g, and where it has one apart
// from the first, F integrates over both modes at every evaluation.
enum class GeneKind : char { kUnknown, kSingle, kFlat };

class GeneProfile {
 public:
  GeneProfile(const Context& c, const SampleTerms& st) : c_(c), st_(st) {}

  // Profiles gene g from (mu, omega) and fills out. kind is decided at the
  // first evaluation; a flat gene is also climbed from (mu2, omega2), its
  // other maximum found before (NaN the first time).
  void run(int g, double mu, double omega, double mu2, double omega2, GeneKind* kind,
           GeneResult* out);

 private:
  // The gene's Q, gradient and J + P at (mu, omega), from the posterior
  // moments.
  struct Local {
    double q = -kInf, g_mu = 0, g_om = 0;
    Sym2 j;
  };
  Local local(int g, double mu, double omega);
  // Trust-region steps on Q_g from (mu, omega) (where start holds Q_g there,
  // from it), the region measured in the prior's metric; leaves the maximum
  // found in (mu, omega).
  Local climb(int g, double* mu, double* omega, const Local* start = nullptr);
  // One mode of Q_g from (mu, omega), warm or cold, to its Laplace step in
  // out; leaves the mode in (mu, omega).
  void profile_mode(int g, double* mu, double* omega, bool warm, GeneResult* out);
  // The prior's metric at omega: P's diagonal, or without a prior of the
  // variances the information n / 2 of a log variance in its place.
  void metric(double omega, double* m1, double* m2) const;
  // F's part at a maximum by Laplace's method, and its gradient's.
  void laplace(int g, double mu, double omega, bool held, GeneResult* out);
  // The log determinant of the Laplace term as a function of H and of the
  // prior's metric m at lambda~: its slope G in the curvature b = m^-1/2 H
  // m^-1/2 (r1, r2 the diagonal of m^-1/2), and half its change.
  struct LogDeterminant {
    LogDeterminant(const Sym2& slope, const Sym2& b, double r1, double r2, bool held);
    double half_change(const Sym2& dh, double dl1, double dl2) const;
    Sym2 slope, b;
    double r1, r2;
    bool held;
    double gb11, gb22;  // the diagonal of G b
  };
  // The gene's part of F's gradient in the dense parameters and its cross
  // terms with them, v = H^-1 w the log determinant's change through
  // lambda~ (laplace's second half).
  void dense_terms(const PriorTerms& p, const LogDeterminant& ld, double v_mu, double v_om,
                   GeneResult* out);
  MixtureCell cell(int g, int j, double mu, double omega) const {
    const MlData& d = c_.data;
    const std::size_t at = static_cast<std::size_t>(g) * d.tumors + static_cast<std::size_t>(j);
    const std::size_t gs = static_cast<std::size_t>(g), js = static_cast<std::size_t>(j);
    // The tumor part's mean mu + a + b (mu - muN), the normal part's muN + c
    // plus the shared offset (matched: the paired sample's value).
    const double mu_n = d.normal_mean[gs];
    return MixtureCell{d.z[at], st_.lp[js], st_.lq[js],
                       d.matched ? d.pair[at] : mu_n + st_.c[js] + st_.shared_offset,
                       d.matched ? st_.ratio * d.normal_var[gs] : d.normal_var[gs],
                       mu + st_.a[js] + st_.b[js] * (mu - mu_n), std::exp(omega)};
  }
  double clamp(double v, double lo, double hi) const { return std::min(std::max(v, lo), hi); }

  const Context& c_;
  const SampleTerms& st_;
  CellWorkspace ws_;
  std::vector<LocalDerivatives> cells_;
  GeneResult other_;
  // The gene being profiled and its bounds.
  double mu_n_ = 0, mu_lo_ = 0, mu_hi_ = 0, om_lo_ = 0, om_hi_ = 0;
};

// The dense parameters, in the gradient's layout: the tumor samples' theta,
// (matched) log r, then eta.
using Dense = std::vector<double>;

// The priors' parameters at the dense point x.
Priors priors_at(const Context& c, const Dense& x);

// One evaluation of F: every gene profiled at the dense point.
struct Evaluation {
  bool ok = false;
  double f = -kInf, loglik = -kInf;
  std::vector<double> grad;  // dense
  BlockArrow info;           // dd: minus the Hessian of Q in the dense parameters;
                             // gene: H; cross: minus d2 Q / (d lambda d dense)
  std::vector<char> held;    // the gradient's layout: omega held at the floor
  std::vector<double> mu, omega;    // lambda~ of each gene (its larger mode)
  std::vector<double> mu2, omega2;  // its other mode, or NaN
  std::vector<double> post_mean, post_sd;  // tumor t, gene g at g * tumors + t
  std::vector<double> scores;  // the cells' scores for their genes' tumor means, same layout
  std::vector<double> score_slopes;  // their derivatives in the sample's block, kBlockMax per cell
};

// Evaluates F at x, each gene from (mu0, omega0) and, where given, its
// other mode; kinds are decided where unknown.
void evaluate(Context c, const Dense& x, const std::vector<double>& mu0,
              const std::vector<double>& omega0, const std::vector<double>& mu2,
              const std::vector<double>& omega2, std::vector<GeneKind>* kinds, Evaluation* ev);

// The Schur complement S of an evaluation's information (H in the gene
// blocks): minus the Hessian of F's profile part in the dense parameters;
// held rows are unit rows. Empty when a gene block is not positive definite.
std::vector<double> schur_of(const Evaluation& ev, const std::vector<char>& held);

// The inverse of the model's curvature B = S + A over the dense parameters
// not held (held rows and columns 0), or, where the secant correction A has
// made B indefinite, of S alone; empty when neither is positive definite.
std::vector<double> model_inverse(const Evaluation& ev, const std::vector<char>& held,
                                  const std::vector<double>& correction);

// What not knowing the departures adds to the purities' variances. With S
// the curvature over the log purities T and the departures U (the rest
// held), K = S_TT^-1 S_TU is the purities' response to the departures and
// W = (S_UU - S_UT K)^-1 the departures' covariance with the purities
// profiled out; the joint inverse's purity block is S_TT^-1 + K W K', so a log
// purity's variance grows by (K W K')_jj over its variance with the
// departures known (the two-step form of Murphy & Topel 1985 that the exact
// fit uses for the normal parameters). Where the data would leave a
// departure more uncertain than its prior (the profiled curvature missing
// the log determinant's part can be indefinite), S_UU - S_UT K is factored
// by the modified Cholesky factorisation of Gill & Murray (Gill, Murray &
// Wright 1981, "Practical optimization", section 4.4.2.2), each pivot at
// least the prior's curvature of its departure, and the share is at most
// sum_p K_jp^2 s_p^2, what the departures' priors alone would add: no
// departure is less certain than its prior makes it (the modified factor
// bounds the pivots, not the inverse, and left alone it gave a sample of
// model data 0.36 on the log purity's variance where the prior allows
// 0.004).
// Gives those (per tumor sample) and diag(W); empty where S_TT is not
// positive definite.
struct DepartureShare {
  std::vector<double> added, departure_var;
};

DepartureShare departure_share(const std::vector<double>& s, const std::vector<double>& a,
                               std::size_t dn, const std::vector<std::size_t>& t,
                               const std::vector<std::size_t>& u, const std::vector<double>& least);

// The effective-genes factor of the purities' variance: VIF = max(1,
// tr(Sigma^2) / G), Sigma the correlation of the genes' score residuals
// across the tumor samples. Each gene's cell scores for its tumor mean (the
// cells' tumor residuals, what a departure shared by the genes of a sample
// moves together) are standardised over the tumors (mean 0, variance 1: a
// row of Z), and with
// R = Z'Z / (n - 1) (n x n, the genes' correlation ZZ' / (n - 1) has the same
// squared norm) tr(Sigma^2) is estimated by
//   (n - 1)^2 / ((n - 2)(n + 1)) (||R||_F^2 - G^2 / (n - 1)),
// unbiased for normal rows (the sample correlation's squared norm exceeds
// tr(Sigma^2) by about G^2 / (n - 1) where the genes are independent). The
// scores of one gene across samples are used, not sums over genes: the
// purities' efficient scores, summed over genes, are zero at the fit for
// every sample. 1 with fewer than 3 tumors.
double effective_genes_factor(std::vector<double> scores, const std::vector<double>& slopes,
                              int block, int tumors, int genes);

}  // namespace eb
}  // namespace korvel

#endif  // KORVEL_EB_OBJECTIVE_H
