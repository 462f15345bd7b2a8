// The exact maximum-likelihood fit of the mixing model, and its C entry
// points korvel_ml_default_options and korvel_ml_fit.
//
// Model. Tumor sample j (purity pi_j) and gene g: z = log2((1 - pi_j) N + pi_j T),
// log2 T ~ Normal(muT_g, varT_g); log2 N ~ Normal(muN_g, varN_g) in the
// unmatched design, Normal(x_jg, r varN_g) in the matched one, x_jg the value of
// the normal sample that precedes tumor sample j and r one variance ratio. The
// normal means are the normal samples' means; the normal variances their
// sample variances, moderated (moderated_variance.cpp) and floored. Each cell's
// density and the posterior moments of its two parts come from
// exact_likelihood.cpp.
//
// Parameters: theta_j = log(pi_j) within the purity bounds; per gene mu_g =
// muT_g and omega_g = log varT_g >= log of the floor; in the matched design
// rho = log r within its bounds. The theta_j and rho are the "dense"
// parameters: each couples with every gene. The log scale for the purities
// is chosen because the likelihood's weakest direction, all purities rising
// by one factor while every tumor mean falls by its log2 (the tumor parts of
// all cells unchanged), is a straight line in (log pi, muT) and a curved
// valley in the logits, where Newton's method would need many short steps.
//
// Derivatives. With the cell's complete data (e, d) = (log2 N - mean,
// log2 T - muT) the complete log-likelihood is
//   L = -log(2 pi sqrt(var_n var_t) ln 2) - e^2 / (2 var_n) - d^2 / (2 var_t),
// where, for the split t held fixed, de/dtheta = pi / ((1 - pi) ln 2) and
// dd/dtheta = -1 / ln 2. Its scores are
//   S_theta = -A e + B d,  A = pi / ((1 - pi) ln 2 var_n), B = 1 / (ln 2 var_t),
//   S_mu = d / var_t,  S_omega = -1/2 + d^2 / (2 var_t),  S_rho = -1/2 + e^2 / (2 var_n).
// The observed score is the posterior mean of the complete score (Fisher's
// identity) and the observed Hessian is the posterior mean of the complete
// Hessian plus the posterior covariance of the complete score (Louis 1982,
// "Finding the observed information matrix when using the EM algorithm",
// JRSS B 44, 226-233). The posterior moments of e and d up to the fourth give
// both.
//
// The fit, from each start (every purity at the start's value):
//   1. starting tumor parameters from each cell's value less the normal
//      part's expected share;
//   2. alternation rounds: one EM step on the gene parameters (and r) given
//      the purities (Dempster, Laird & Rubin 1977, "Maximum likelihood from
//      incomplete data via the EM algorithm", JRSS B 39, 1-38): muT the mean of
//      the posterior means of log2 T, varT the mean posterior second moment
//      about it; then one safeguarded Newton step per sample on its theta,
//      the likelihood separating over samples given the genes;
//   3. damped Newton steps on all parameters together (Levenberg 1944;
//      Marquardt 1963, "An algorithm for least-squares estimation of nonlinear
//      parameters", SIAM J. Appl. Math. 11, 431-441): solve (I + lambda D) delta
//      = gradient, I the observed information and D its diagonal, but at
//      least a hundredth of the complete-data information's diagonal (which is
//      positive where I's need not be), and take the step, projected onto the
//      bounds, if it raises the likelihood. lambda follows Nielsen's rule
//      (Madsen, Nielsen & Tingleff 2004, "Methods for non-linear least squares
//      problems", IMM, DTU, section 3.2): after a success it is multiplied by
//      max(1/3, 1 - (2 rho - 1)^3), rho the ratio of the gain to the model's
//      prediction, and after failures by 2, 4, 8, ... Parameters at a bound
//      whose gradient points outwards are held there for the step. I is
//      block-arrow (a dense block over the dense parameters, a 2 x 2 block per
//      gene, their cross terms), so the gene blocks are eliminated and each
//      step solves one system of the dense size with the Schur complement.
//      A gene whose block is not positive enough (near a saddle of its own
//      likelihood, or on a plateau where its tumor part is nearly invisible)
//      is held out of that system and takes a trust-region step of its own
//      (stray_genes, trust_step), which it keeps if its likelihood at the new
//      purities is the higher.
// Stopping rule: the quadratic model's increase for the damped step, times
// (1 + lambda), is below tolerance per tumor cell (for lambda small that is
// the Newton decrement), or max_newton steps, or no step raises the
// likelihood. The iterations integrate the cells with the coarse rule until
// the rule holds, then go on with the full, verified integral until it holds
// again.
//
// Starts: every start runs its alternation and screen_steps Newton steps;
// the start with the highest log-likelihood then runs to convergence (the
// first on ties). With more genes than screen_genes, the starts run on an
// evenly spaced subset of that many genes, and the winner's purities (and its
// parameters of the subset's genes) start the fit on all genes.
//
// Bounds and floors: the purities within the options' bounds, the tumor
// variances above their floor, r within its bounds; and, as safeguards the data
// never come near, each tumor mean within kMeanReach log2 units of the gene's
// tumor values and each tumor variance below kVarCeiling.
//
// Standard errors: those of the theta_j are the square roots of the diagonal
// of the inverse of the Schur complement of the undamped information at the
// chosen point, that is of the inverse of the full information with the gene
// parameters (and r) profiled out; the normal parameters are estimates too
// (from the normal samples), and their sampling variances enter as in a
// two-step estimator (Murphy & Topel 1985, "Estimation and inference in
// two-step econometric models", J. Business & Economic Statistics 3,
// 370-379): V = S^-1 + S^-1 R S^-1, R the profiled cross information with the
// normal parameters weighted by their sampling variances. Those of logit(pi_j)
// = theta_j - log(1 - pi_j) follow by the delta method, divided by 1 - pi_j.
// Purities at a bound have none.
//
// Reproducibility: every cell is computed the same way on whatever thread;
// sums over samples are formed per chunk of kChunkGenes genes and the chunks
// added in order, sums over genes in gene order, the Schur complement's
// entries each in gene order: the same bits at every thread count.
//
// State: none beyond the caller's objects. Progress and interrupts through
// output.cpp's hooks, on the calling thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "internal.h"
#include "ml_fit.h"

namespace korvel {
namespace {


const double kDefaultStarts[] = {0.3, 0.5, 0.7};

// Genes per chunk of the per-sample sums (fixed, so that the sums' order does
// not depend on the threads).
constexpr int kChunkGenes = 16;
// Cost of one cell in the units of parallel_for (one grid point, ~20 ns).
constexpr double kCellWork = 50.0;
// Tiles of the Schur complement.
constexpr int kTile = 64;
// Damping: its value when the Newton steps begin, its bounds, and its least
// value after a failed step.
constexpr double kLambdaStart = 1.0;
constexpr double kLambdaMin = 1e-12;
constexpr double kLambdaMax = 1e12;
constexpr double kLambdaRetry = 1e-6;
// Gene blocks less positive than this, relative to their scale, take steps of
// their own, within a scaled radius that starts at kRadiusStart, doubles after
// a step the gene takes and falls fourfold after one it declines.
constexpr double kLeastEigen = 0.05;
constexpr double kRadiusStart = 1.0;
constexpr double kRadiusMin = 1e-4;
constexpr double kRadiusMax = 16.0;
// The per-sample step of the alternation, in theta, at most.
constexpr double kSampleStep = 1.0;
// Safeguard bounds of the tumor means (log2 units about the gene's tumor
// values) and variances.
constexpr double kMeanReach = 20.0;
constexpr double kVarCeiling = 400.0;
// The damping's scale is the observed information's diagonal, but at least
// this share of the complete-data information's.
constexpr double kScaleShare = 1e-2;
// Starting values: the tumor share of a cell is taken as at least this much
// of its value.
constexpr double kLeastShare = 0.05;

double purity_of(double theta) { return std::exp(theta); }

// What one pass over all tumor cells gives at a point.
struct Pass {
  double loglik = 0;
  // Gradient: the dense parameters, then per gene mu and omega at dense + 2g.
  std::vector<double> grad;
  // The damping's scale, in the gradient's layout: the diagonal of the
  // observed information, but at least kScaleShare of the diagonal of the
  // complete-data information (the posterior mean of minus the complete
  // Hessian, without its terms of either sign), which is positive.
  std::vector<double> scale;
  BlockArrow info;  // cross terms only when asked for
  // EM: per gene the mean posterior shift of log2 T and the mean posterior
  // second moment of d; the mean of E[e^2] / var_n over all cells (matched).
  std::vector<double> em_shift, em_second;
  double em_ratio = 0;
};

struct PassRequest {
  bool cross = false;
  bool coarse = false;  // the coarse rule of the cell integral
  double* post_mean = nullptr;  // tumor t, gene g at g * tumors + t
  double* post_sd = nullptr;
  // Per gene an alternative (mu, omega) at 2g, 2g + 1, or NaN for none: the
  // gene's cells are then integrated at both and the gene takes whichever has
  // the higher log-likelihood (given the purities the genes separate), which
  // chose tells.
  const std::vector<double>* alternative = nullptr;
  std::vector<char>* chose = nullptr;
  // The information's cross terms with the normal parameters (muN, log
  // varN) of each gene: with every dense parameter at (g * dense + i) * 2 + c
  // and with (muT, omega) at 4 g + 2 r + c, c = 0 for muN and 1 for log varN.
  // In the matched design the normal mean does not enter (its terms are 0).
  std::vector<double>* normal_dense = nullptr;
  std::vector<double>* normal_gene = nullptr;
};

int dense_size(const MlData& data) { return data.tumors + (data.matched ? 1 : 0); }

// Per-sample and per-chunk sums of a pass: log-likelihood, theta score,
// theta-theta and theta-rho information, theta scale; rho score, rho-rho
// information, EM sum of the ratio, rho scale.
constexpr int kPerSample = 5, kPerChunk = 4;

// What one gene's cells give at one (mu, var_t): its sums, its per-sample
// contributions and its cross terms.
struct GeneCells {
  double loglik = 0, g_mu = 0, g_om = 0, i_mm = 0, i_mo = 0, i_oo = 0, em_a = 0, em_b = 0;
  double c_mu = 0, c_om = 0;
  double chunk[kPerChunk] = {0, 0, 0, 0};
  std::vector<double> sample;  // tumors x kPerSample
  std::vector<double> cross;   // dense x 2
  std::vector<double> normal;  // dense x 2, then the 2 x 2 with (muT, omega)
};

// The per-sample quantities of a pass that depend on the purities only.
struct SampleTerms {
  std::vector<double> pi, lp, lq;  // purity, log2(pi), log2(1 - pi)
  double ratio = 1.0;
};

void gene_cells(const MlData& data, const SampleTerms& st, int g, double mu_t, double var_t,
                const PassRequest& req, CellWorkspace& ws, GeneCells* out) {
  const int nt = data.tumors, nd = dense_size(data);
  const bool matched = data.matched;
  const std::size_t gs = static_cast<std::size_t>(g), jn = static_cast<std::size_t>(nt);
  const double var_n = matched ? st.ratio * data.normal_var[gs] : data.normal_var[gs];
  const double it = 1.0 / var_t, in = 1.0 / var_n;
  GeneCells& o = *out;
  o = GeneCells{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0},
                std::move(o.sample), std::move(o.cross), std::move(o.normal)};
  o.sample.assign(jn * kPerSample, 0.0);
  o.cross.assign(static_cast<std::size_t>(nd) * 2, 0.0);
  const bool normal_terms = req.normal_dense != nullptr;
  if (normal_terms) o.normal.assign(static_cast<std::size_t>(nd) * 2 + 4, 0.0);
  double* nk = normal_terms ? &o.normal[static_cast<std::size_t>(nd) * 2] : nullptr;
  double i_mr = 0, i_or = 0;
  CellPosterior post;
  for (std::size_t j = 0; j < jn; ++j) {
    const std::size_t cell_index = gs * jn + j;
    const MixtureCell cell{data.z[cell_index], st.lp[j], st.lq[j],
                           matched ? data.pair[cell_index] : data.normal_mean[gs], var_n, mu_t,
                           var_t};
    integrate_cell(cell, true, matched || normal_terms, ws, &post, req.coarse);
    const double p = st.pi[j], q = 1.0 - p;
    const double a = p / q * kInvLn2 / var_n, b = kInvLn2 / var_t;
    const double me = post.mean_e, md = post.mean_d;
    const double ve = post.var_e, ced = post.cov_ed, vd = post.var_d;
    const double ed2 = vd + md * md;
    const double cov_d_d2 = 2 * md * vd + post.m3_d;
    const double cov_e_d2 = 2 * md * ced + post.c_e_d2;
    const double var_d2 = 4 * md * md * vd + 4 * md * post.m3_d + post.m4_d - vd * vd;

    double* s = &o.sample[j * kPerSample];
    s[0] = post.log_density;
    s[1] = -a * me + b * md;
    s[2] = a * a * var_n + a * me / q + b * kInvLn2 - (a * a * ve - 2 * a * b * ced + b * b * vd);
    s[4] = a * a * var_n + b * kInvLn2;
    o.loglik += post.log_density;
    o.g_mu += md * it;
    o.g_om += -0.5 + 0.5 * ed2 * it;
    o.i_mm += it - vd * it * it;
    o.i_mo += md * it - 0.5 * cov_d_d2 * it * it;
    o.i_oo += 0.5 * ed2 * it - 0.25 * var_d2 * it * it;
    o.c_mu += it;
    o.c_om += 0.5 * ed2 * it;
    o.em_a += md;
    o.em_b += ed2;
    o.cross[2 * j] = b - (b * vd - a * ced) * it;
    o.cross[2 * j + 1] = b * md - 0.5 * (b * cov_d_d2 - a * cov_e_d2) * it;
    if (matched) {
      const double ee2 = ve + me * me;
      const double cov_e2_e = 2 * me * ve + post.m3_e;
      const double cov_e2_d = 2 * me * ced + post.c_e2_d;
      const double cov_e2_d2 = 4 * me * md * ced + 2 * me * post.c_e_d2 + 2 * md * post.c_e2_d +
                               post.c_e2_d2 - ve * vd;
      const double var_e2 = 4 * me * me * ve + 4 * me * post.m3_e + post.m4_e - ve * ve;
      s[3] = -(a * me + 0.5 * (b * cov_e2_d - a * cov_e2_e) * in);
      o.chunk[0] += -0.5 + 0.5 * ee2 * in;
      o.chunk[1] += 0.5 * ee2 * in - 0.25 * var_e2 * in * in;
      o.chunk[2] += ee2 * in;
      o.chunk[3] += 0.5 * ee2 * in;
      i_mr += -0.5 * cov_e2_d * in * it;
      i_or += -0.25 * cov_e2_d2 * in * it;
    }
    if (normal_terms) {
      // Louis' identity again, now with the normal part's scores e / var_n
      // (its mean) and -1/2 + e^2 / (2 var_n) (its log variance, the same
      // score as the variance ratio's in the matched design).
      const double ee2 = ve + me * me;
      const double cov_e2_e = 2 * me * ve + post.m3_e;
      const double cov_e2_d = 2 * me * ced + post.c_e2_d;
      const double cov_d2_e = 2 * md * ced + post.c_e_d2;
      const double cov_e2_d2 = 4 * me * md * ced + 2 * me * post.c_e_d2 + 2 * md * post.c_e2_d +
                               post.c_e2_d2 - ve * vd;
      const double var_e2 = 4 * me * me * ve + 4 * me * post.m3_e + post.m4_e - ve * ve;
      double* kd = &o.normal[2 * j];
      if (!matched) {
        kd[0] = -(a + (b * ced - a * ve) * in);
        nk[0] += -ced * in * it;
        nk[2] += -0.5 * cov_d2_e * in * it;
      }
      kd[1] = -(a * me + 0.5 * (b * cov_e2_d - a * cov_e2_e) * in);
      nk[1] += -0.5 * cov_e2_d * in * it;
      nk[3] += -0.25 * cov_e2_d2 * in * it;
      if (matched) o.normal[2 * jn + 1] += 0.5 * ee2 * in - 0.25 * var_e2 * in * in;
    }
    if (req.post_mean != nullptr) {
      req.post_mean[cell_index] = mu_t + md;
      req.post_sd[cell_index] = std::sqrt(vd);
    }
  }
  if (matched) {
    o.cross[2 * jn] = i_mr;
    o.cross[2 * jn + 1] = i_or;
  }
}

// One pass: every cell's integral and moments, summed into the log-likelihood,
// its gradient and its observed information.
void run_pass(const MlData& data, const MlPoint& x, const PassRequest& req, Pass* out) {
  const int nt = data.tumors, ng = data.genes, nd = dense_size(data);
  const bool matched = data.matched;
  const std::size_t jn = static_cast<std::size_t>(nt);
  SampleTerms st;
  st.pi.resize(jn);
  st.lp.resize(jn);
  st.lq.resize(jn);
  for (std::size_t j = 0; j < jn; ++j) {
    st.pi[j] = purity_of(x.theta[j]);
    st.lp[j] = x.theta[j] * kInvLn2;                             // log2(pi)
    st.lq[j] = std::log1p(-std::exp(x.theta[j])) * kInvLn2;     // log2(1 - pi)
  }
  st.ratio = matched ? std::exp(x.rho) : 1.0;

  out->grad.assign(static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(ng), 0.0);
  out->scale.assign(out->grad.size(), 0.0);
  BlockArrow& info = out->info;
  info.dense = nd;
  info.genes = ng;
  info.dd.assign(static_cast<std::size_t>(nd) * nd, 0.0);
  info.gene.assign(3 * static_cast<std::size_t>(ng), 0.0);
  if (req.cross) {
    info.cross.assign(static_cast<std::size_t>(ng) * nd * 2, 0.0);
  } else {
    info.cross.clear();
  }
  out->em_shift.assign(static_cast<std::size_t>(ng), 0.0);
  out->em_second.assign(static_cast<std::size_t>(ng), 0.0);
  if (req.chose != nullptr) req.chose->assign(static_cast<std::size_t>(ng), 0);
  if (req.normal_dense != nullptr) {
    req.normal_dense->assign(static_cast<std::size_t>(ng) * nd * 2, 0.0);
    req.normal_gene->assign(4 * static_cast<std::size_t>(ng), 0.0);
  }

  const int chunks = (ng + kChunkGenes - 1) / kChunkGenes;
  std::vector<double> part(static_cast<std::size_t>(chunks) * jn * kPerSample, 0.0);
  std::vector<double> part_chunk(static_cast<std::size_t>(chunks) * kPerChunk, 0.0);

  const double work = kCellWork * kChunkGenes * nt * (matched ? 1.2 : 1.0);
  parallel_for(static_cast<std::size_t>(chunks), work, [&](std::size_t begin, std::size_t end) {
    CellWorkspace ws;
    GeneCells cells, other;
    for (std::size_t c = begin; c < end; ++c) {
      check_interrupt();
      double* ps = &part[c * jn * kPerSample];
      double* pc = &part_chunk[c * kPerChunk];
      const int g_end = std::min(ng, static_cast<int>(c + 1) * kChunkGenes);
      for (int g = static_cast<int>(c) * kChunkGenes; g < g_end; ++g) {
        const std::size_t gs = static_cast<std::size_t>(g);
        gene_cells(data, st, g, x.mu[gs], std::exp(x.omega[gs]), req, ws, &cells);
        GeneCells* use = &cells;
        if (req.alternative != nullptr && !std::isnan((*req.alternative)[2 * gs])) {
          gene_cells(data, st, g, (*req.alternative)[2 * gs], std::exp((*req.alternative)[2 * gs + 1]),
                     req, ws, &other);
          if (other.loglik > cells.loglik) {
            use = &other;
            (*req.chose)[gs] = 1;
          }
        }
        const GeneCells& u = *use;
        for (std::size_t k = 0; k < jn * kPerSample; ++k) ps[k] += u.sample[k];
        for (int k = 0; k < kPerChunk; ++k) pc[k] += u.chunk[k];
        double* gr = &out->grad[static_cast<std::size_t>(nd) + 2 * gs];
        gr[0] = u.g_mu;
        gr[1] = u.g_om;
        double* sc = &out->scale[static_cast<std::size_t>(nd) + 2 * gs];
        sc[0] = u.c_mu;
        sc[1] = u.c_om;
        double* gb = &info.gene[3 * gs];
        gb[0] = u.i_mm;
        gb[1] = u.i_mo;
        gb[2] = u.i_oo;
        out->em_shift[gs] = u.em_a / nt;
        out->em_second[gs] = u.em_b / nt;
        if (req.cross) std::copy(u.cross.begin(), u.cross.end(), &info.cross[gs * nd * 2]);
        if (req.normal_dense != nullptr) {
          std::copy(u.normal.begin(), u.normal.begin() + 2 * nd, &(*req.normal_dense)[gs * nd * 2]);
          std::copy(u.normal.begin() + 2 * nd, u.normal.end(), &(*req.normal_gene)[4 * gs]);
        }
      }
    }
  });

  // The per-sample and per-chunk sums, chunk by chunk in order.
  std::vector<double> sample_loglik(jn, 0.0);
  double rho_grad = 0, rho_info = 0, em_ratio = 0, rho_scale = 0;
  for (int c = 0; c < chunks; ++c) {
    const double* ps = &part[static_cast<std::size_t>(c) * jn * kPerSample];
    for (std::size_t j = 0; j < jn; ++j) {
      sample_loglik[j] += ps[j * kPerSample];
      out->grad[j] += ps[j * kPerSample + 1];
      info.dd[j * nd + j] += ps[j * kPerSample + 2];
      if (matched) info.dd[j * nd + jn] += ps[j * kPerSample + 3];
      out->scale[j] += ps[j * kPerSample + 4];
    }
    const double* pc = &part_chunk[static_cast<std::size_t>(c) * kPerChunk];
    rho_grad += pc[0];
    rho_info += pc[1];
    em_ratio += pc[2];
    rho_scale += pc[3];
  }
  double loglik = 0;
  for (double v : sample_loglik) loglik += v;
  out->loglik = loglik;
  if (matched) {
    for (std::size_t j = 0; j < jn; ++j) info.dd[jn * nd + j] = info.dd[j * nd + jn];
    info.dd[jn * nd + jn] = rho_info;
    out->grad[jn] = rho_grad;
    out->scale[jn] = rho_scale;
    out->em_ratio = st.ratio * em_ratio / (static_cast<double>(nt) * ng);
  }
  // The damping's scale: the observed diagonal, at least kScaleShare of the
  // complete-data one.
  for (std::size_t i = 0; i < static_cast<std::size_t>(nd); ++i) {
    out->scale[i] = std::max(info.dd[i * nd + i], kScaleShare * out->scale[i]);
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    double* sc = &out->scale[static_cast<std::size_t>(nd) + 2 * g];
    sc[0] = std::max(info.gene[3 * g], kScaleShare * sc[0]);
    sc[1] = std::max(info.gene[3 * g + 2], kScaleShare * sc[1]);
  }
}

// --- Parameters in one vector ----------------------------------------------

// The layout of the gradient: the dense parameters, then per gene mu, omega.
std::vector<double> flatten(const MlPoint& x, int nd) {
  std::vector<double> v(static_cast<std::size_t>(nd) + 2 * x.mu.size());
  std::copy(x.theta.begin(), x.theta.end(), v.begin());
  if (static_cast<std::size_t>(nd) > x.theta.size()) v[x.theta.size()] = x.rho;
  for (std::size_t g = 0; g < x.mu.size(); ++g) {
    v[static_cast<std::size_t>(nd) + 2 * g] = x.mu[g];
    v[static_cast<std::size_t>(nd) + 2 * g + 1] = x.omega[g];
  }
  return v;
}

void unflatten(const std::vector<double>& v, int nd, MlPoint* x) {
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(x->theta.size()), x->theta.begin());
  if (static_cast<std::size_t>(nd) > x->theta.size()) x->rho = v[x->theta.size()];
  for (std::size_t g = 0; g < x->mu.size(); ++g) {
    x->mu[g] = v[static_cast<std::size_t>(nd) + 2 * g];
    x->omega[g] = v[static_cast<std::size_t>(nd) + 2 * g + 1];
  }
}

// The bounds of every parameter, in the gradient's layout: the purities' and
// the variance ratio's from the options, the tumor variance's floor; and, as
// safeguards that the data never come near, each tumor mean within kMeanReach
// of the gene's tumor values and each tumor variance below kVarCeiling, so that
// a gene whose tumor part the data cannot see (far below its normal part) has
// nowhere to run to.
struct Box {
  std::vector<double> lo, hi;
};

Box box_of(const MlData& data, const KorvelMlOptions& o) {
  const int nt = data.tumors, nd = dense_size(data);
  Box b;
  const std::size_t n = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(data.genes);
  b.lo.resize(n);
  b.hi.resize(n);
  for (int j = 0; j < nt; ++j) {
    b.lo[static_cast<std::size_t>(j)] = std::log(o.purity_lower);
    b.hi[static_cast<std::size_t>(j)] = std::log(o.purity_upper);
  }
  if (data.matched) {
    b.lo[static_cast<std::size_t>(nt)] = std::log(o.ratio_lower);
    b.hi[static_cast<std::size_t>(nt)] = std::log(o.ratio_upper);
  }
  for (int g = 0; g < data.genes; ++g) {
    const double* z = &data.z[static_cast<std::size_t>(g) * nt];
    const double least = *std::min_element(z, z + nt), most = *std::max_element(z, z + nt);
    const std::size_t at = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(g);
    b.lo[at] = least - kMeanReach;
    b.hi[at] = most + kMeanReach;
    b.lo[at + 1] = std::log(o.tumor_var_floor);
    b.hi[at + 1] = std::log(std::max(kVarCeiling, o.tumor_var_floor));
  }
  return b;
}

void project(const Box& b, std::vector<double>* v) {
  for (std::size_t i = 0; i < v->size(); ++i) (*v)[i] = std::min(std::max((*v)[i], b.lo[i]), b.hi[i]);
}

// The parameters held at a bound for a step: at a bound with the gradient
// pointing outwards.
std::vector<char> held_at(const Box& b, const std::vector<double>& v, const std::vector<double>& grad) {
  std::vector<char> held(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    held[i] = (v[i] <= b.lo[i] && grad[i] <= 0) || (v[i] >= b.hi[i] && grad[i] >= 0);
  }
  return held;
}

// The largest absolute gradient entry of the parameters not held.
double gradient_norm(const std::vector<double>& grad, const std::vector<char>& held) {
  double m = 0;
  for (std::size_t i = 0; i < grad.size(); ++i) {
    if (held[i] == 0) m = std::max(m, std::fabs(grad[i]));
  }
  return m;
}

// --- The block-arrow system -------------------------------------------------

// G = sum over genes g of U_g U_g^T, U_g a dense x 2 matrix whose rows
// i0 .. i0 + n - 1 fill(g, i0, n, u) writes, column 1 to u[0 .. n) and column
// 2 to u[kTile .. kTile + n). Tile by tile over the upper triangle, in
// parallel; each entry sums its genes in order, so the bits do not depend on
// the threads.
template <class Fill>
void gram(int nd, int ng, const Fill& fill, std::vector<double>* out) {
  const std::size_t dn = static_cast<std::size_t>(nd);
  out->assign(dn * dn, 0.0);
  const int tiles = (nd + kTile - 1) / kTile;
  std::vector<std::pair<int, int>> pairs;
  for (int a = 0; a < tiles; ++a) {
    for (int b = a; b < tiles; ++b) pairs.emplace_back(a, b);
  }
  parallel_for(pairs.size(), static_cast<double>(kTile) * kTile * ng / 20.0,
               [&](std::size_t begin, std::size_t end) {
    std::vector<double> acc(kTile * kTile), ur(2 * kTile), uc(2 * kTile);
    for (std::size_t pidx = begin; pidx < end; ++pidx) {
      const int r0 = pairs[pidx].first * kTile, c0 = pairs[pidx].second * kTile;
      const int rn = std::min(kTile, nd - r0), cn = std::min(kTile, nd - c0);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int g = 0; g < ng; ++g) {
        fill(g, r0, rn, ur.data());
        fill(g, c0, cn, uc.data());
        for (int i = 0; i < rn; ++i) {
          const double a1 = ur[i], a2 = ur[kTile + i];
          double* row = &acc[static_cast<std::size_t>(i) * kTile];
#pragma omp simd
          for (int k = 0; k < cn; ++k) row[k] += a1 * uc[k] + a2 * uc[kTile + k];
        }
      }
      for (int i = 0; i < rn; ++i) {
        for (int k = 0; k < cn; ++k) {
          const std::size_t ri = static_cast<std::size_t>(r0 + i), ck = static_cast<std::size_t>(c0 + k);
          (*out)[ri * dn + ck] = (*out)[ck * dn + ri] = acc[static_cast<std::size_t>(i) * kTile + k];
        }
      }
    }
  });
}

// Per gene the factor (f0, f1, f2) of its block M_g = L L^T over its free
// parameters, such that U_g = C_g L^-T has entries u1 = c1 f0 and
// u2 = (c2 - f1 u1) f2 (f0 = 1 / l11, f1 = l21, f2 = 1 / l22 with both free;
// a zero where a parameter is held). The Schur complement of the dense block.
struct Elimination {
  std::vector<double> factor;
  std::vector<double> schur;  // dense x dense, row-major; held rows are unit rows
};

// M = info + lambda diag(scale) over the parameters not held (the caller
// holds the genes whose blocks are not positive enough, see stray_genes).
// With scale null (the undamped information of the standard errors) a gene
// block that is not positive definite is left out: its gene is taken as
// known. False when a damped block or the Schur complement is not positive
// definite.
bool eliminate(const BlockArrow& info, double lambda, const double* scale,
               const std::vector<char>& held, Elimination* el) {
  const int nd = info.dense, ng = info.genes;
  el->factor.assign(3 * static_cast<std::size_t>(ng), 0.0);
  for (int g = 0; g < ng; ++g) {
    const double* b = &info.gene[3 * static_cast<std::size_t>(g)];
    const std::size_t at = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(g);
    const bool free_mu = held[at] == 0, free_om = held[at + 1] == 0;
    double m11 = b[0], m12 = b[1], m22 = b[2];
    if (scale != nullptr) {
      m11 += lambda * scale[at];
      m22 += lambda * scale[at + 1];
    }
    double* f = &el->factor[3 * static_cast<std::size_t>(g)];
    bool ok = true;
    if (free_mu && free_om) {
      const double l21 = m11 > 0 ? m12 / std::sqrt(m11) : 0.0;
      const double r = m22 - l21 * l21;
      ok = m11 > 0 && r > 0;
      if (ok) {
        f[0] = 1.0 / std::sqrt(m11);
        f[1] = l21;
        f[2] = 1.0 / std::sqrt(r);
      }
    } else if (free_mu) {
      ok = m11 > 0;
      if (ok) f[0] = 1.0 / std::sqrt(m11);
    } else if (free_om) {
      ok = m22 > 0;
      if (ok) f[2] = 1.0 / std::sqrt(m22);
    }
    if (!ok) {
      if (scale != nullptr) return false;
      f[0] = f[1] = f[2] = 0.0;
    }
  }
  // S = M_dd - U U^T with U_g = C_g L_g^-T.
  gram(nd, ng, [&](int g, int i0, int n, double* u) {
    const double* f = &el->factor[3 * static_cast<std::size_t>(g)];
    const double* cg = &info.cross[static_cast<std::size_t>(g) * nd * 2];
    for (int i = 0; i < n; ++i) {
      const double u1 = cg[2 * (i0 + i)] * f[0];
      u[i] = u1;
      u[kTile + i] = (cg[2 * (i0 + i) + 1] - f[1] * u1) * f[2];
    }
  }, &el->schur);
  const std::size_t dn = static_cast<std::size_t>(nd);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      double v = info.dd[i * dn + k];
      if (i == k && scale != nullptr) v += lambda * scale[i];
      el->schur[i * dn + k] = v - el->schur[i * dn + k];
    }
  }
  for (std::size_t i = 0; i < dn; ++i) {
    if (held[i] == 0) continue;
    for (std::size_t k = 0; k < dn; ++k) el->schur[i * dn + k] = el->schur[k * dn + i] = 0.0;
    el->schur[i * dn + i] = 1.0;
  }
  return true;
}

// In-place Cholesky factor (lower triangle) of an n x n row-major matrix;
// false when it is not positive definite.
bool cholesky(std::vector<double>& m, int n) {
  for (int j = 0; j < n; ++j) {
    double* rj = &m[static_cast<std::size_t>(j) * n];
    double dj = rj[j];
    for (int k = 0; k < j; ++k) dj -= rj[k] * rj[k];
    if (!(dj > 0)) return false;
    dj = std::sqrt(dj);
    rj[j] = dj;
    for (int i = j + 1; i < n; ++i) {
      double* ri = &m[static_cast<std::size_t>(i) * n];
      double v = ri[j];
      for (int k = 0; k < j; ++k) v -= ri[k] * rj[k];
      ri[j] = v / dj;
    }
  }
  return true;
}

// Solves M delta = grad (M as in eliminate; held parameters get 0) and gives
// the quadratic model's increase grad' delta - delta' info delta / 2. False
// when M is not positive definite.
bool damped_step(const BlockArrow& info, const std::vector<double>& grad,
                 const std::vector<double>& scale, double lambda, const std::vector<char>& held,
                 std::vector<double>* delta, double* increase) {
  const int nd = info.dense, ng = info.genes;
  const std::size_t dn = static_cast<std::size_t>(nd);
  Elimination el;
  if (!eliminate(info, lambda, scale.data(), held, &el)) return false;
  std::vector<double>& schur = el.schur;
  if (!cholesky(schur, nd)) return false;
  // w_g = L_g^-1 r_g; rhs = r_d - sum_g U_g w_g, in gene order.
  std::vector<double> w(2 * static_cast<std::size_t>(ng));
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* f = &el.factor[3 * g];
    const double* r = &grad[dn + 2 * g];
    const double w1 = r[0] * f[0];
    w[2 * g] = w1;
    w[2 * g + 1] = (r[1] - f[1] * w1) * f[2];
  }
  std::vector<double> x(dn);
  parallel_for(dn, ng / 10.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (held[i] != 0) {
        x[i] = 0.0;
        continue;
      }
      double v = grad[i];
      for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
        const double* f = &el.factor[3 * g];
        const double* cg = &info.cross[(g * dn + i) * 2];
        const double u1 = cg[0] * f[0];
        const double u2 = (cg[1] - f[1] * u1) * f[2];
        v -= u1 * w[2 * g] + u2 * w[2 * g + 1];
      }
      x[i] = v;
    }
  });
  // Forward and back substitution with the Schur complement's factor.
  for (std::size_t i = 0; i < dn; ++i) {
    double v = x[i];
    for (std::size_t k = 0; k < i; ++k) v -= schur[i * dn + k] * x[k];
    x[i] = v / schur[i * dn + i];
  }
  for (std::size_t i = dn; i-- > 0;) {
    double v = x[i];
    for (std::size_t k = i + 1; k < dn; ++k) v -= schur[k * dn + i] * x[k];
    x[i] = v / schur[i * dn + i];
  }
  delta->assign(grad.size(), 0.0);
  for (std::size_t i = 0; i < dn; ++i) (*delta)[i] = held[i] != 0 ? 0.0 : x[i];
  // delta_g = L_g^-T (w_g - U_g^T delta_d).
  parallel_for(static_cast<std::size_t>(ng), nd / 10.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const double* f = &el.factor[3 * g];
      const double* cg = &info.cross[g * dn * 2];
      double v1 = w[2 * g], v2 = w[2 * g + 1];
      for (std::size_t i = 0; i < dn; ++i) {
        const double u1 = cg[2 * i] * f[0];
        const double u2 = (cg[2 * i + 1] - f[1] * u1) * f[2];
        v1 -= u1 * (*delta)[i];
        v2 -= u2 * (*delta)[i];
      }
      const double d2 = v2 * f[2];
      (*delta)[dn + 2 * g] = (v1 - f[1] * d2) * f[0];
      (*delta)[dn + 2 * g + 1] = d2;
    }
  });
  // The quadratic model, gene by gene.
  double lin = 0;
  for (std::size_t i = 0; i < grad.size(); ++i) lin += grad[i] * (*delta)[i];
  double quad = 0;
  for (std::size_t i = 0; i < dn; ++i) {
    double v = 0;
    for (std::size_t k = 0; k < dn; ++k) v += info.dd[i * dn + k] * (*delta)[k];
    quad += (*delta)[i] * v;
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* b = &info.gene[3 * g];
    const double* cg = &info.cross[g * dn * 2];
    const double x1 = (*delta)[dn + 2 * g], x2 = (*delta)[dn + 2 * g + 1];
    double c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < dn; ++i) {
      c1 += cg[2 * i] * (*delta)[i];
      c2 += cg[2 * i + 1] * (*delta)[i];
    }
    quad += b[0] * x1 * x1 + 2 * b[1] * x1 * x2 + b[2] * x2 * x2 + 2 * (x1 * c1 + x2 * c2);
  }
  *increase = lin - 0.5 * quad;
  return std::isfinite(*increase);
}

// --- Genes that take steps of their own -----------------------------------

// A gene block over the gene's free parameters, scaled by the damping's
// scale: A = D^-1/2 B D^-1/2 and g = D^-1/2 r, with its eigen-decomposition.
struct ScaledBlock {
  int n = 0;                 // free parameters: 0, 1 or 2
  double a11 = 0, a12 = 0, a22 = 0, g1 = 0, g2 = 0;
  double s1 = 1, s2 = 1;     // D^-1/2 of the free parameters
  bool free_mu = true;
  double least() const {
    if (n == 1) return a11;
    return 0.5 * (a11 + a22) - std::sqrt(0.25 * (a11 - a22) * (a11 - a22) + a12 * a12);
  }
};

ScaledBlock scaled_block(const BlockArrow& info, const std::vector<double>& grad,
                         const std::vector<double>& scale, const std::vector<char>& held, int g) {
  const std::size_t at = static_cast<std::size_t>(info.dense) + 2 * static_cast<std::size_t>(g);
  const double* b = &info.gene[3 * static_cast<std::size_t>(g)];
  ScaledBlock k;
  const bool fm = held[at] == 0, fo = held[at + 1] == 0;
  if (fm && fo) {
    k.n = 2;
    k.s1 = 1.0 / std::sqrt(scale[at]);
    k.s2 = 1.0 / std::sqrt(scale[at + 1]);
    k.a11 = b[0] * k.s1 * k.s1;
    k.a12 = b[1] * k.s1 * k.s2;
    k.a22 = b[2] * k.s2 * k.s2;
    k.g1 = grad[at] * k.s1;
    k.g2 = grad[at + 1] * k.s2;
  } else if (fm || fo) {
    const std::size_t i = fm ? at : at + 1;
    k.n = 1;
    k.free_mu = fm;
    k.s1 = 1.0 / std::sqrt(scale[i]);
    k.a11 = b[fm ? 0 : 2] * k.s1 * k.s1;
    k.g1 = grad[i] * k.s1;
  }
  return k;
}

// Genes whose block, relative to its scale, is not positive enough for a
// joint Newton step: a gene near a saddle of its own likelihood (two ways to
// fit its tumor part) or on a plateau where its tumor part is nearly
// invisible. They are held out of the joint step and take a trust-region step
// of their own instead.
std::vector<char> stray_genes(const BlockArrow& info, const std::vector<double>& grad,
                              const std::vector<double>& scale, const std::vector<char>& held) {
  std::vector<char> stray(static_cast<std::size_t>(info.genes), 0);
  for (int g = 0; g < info.genes; ++g) {
    const ScaledBlock k = scaled_block(info, grad, scale, held, g);
    stray[static_cast<std::size_t>(g)] = k.n > 0 && !(k.least() >= kLeastEigen);
  }
  return stray;
}

// The step of a stray gene within the scaled radius: the maximiser of the
// quadratic model r' d - d' B d / 2 over ||D^1/2 d|| <= radius (Moré & Sorensen
// 1983, "Computing a trust region step", SIAM J. Sci. Stat. Comput. 4,
// 553-572): (A + tau I) y = g with the least tau >= max(0, -least eigenvalue)
// that keeps ||y|| within the radius, found by bisection. Gives the step in
// the gradient's layout (mu, omega) and the model's increase.
double trust_step(const ScaledBlock& k, double radius, double* d_mu, double* d_om) {
  *d_mu = *d_om = 0.0;
  if (k.n == 0) return 0.0;
  auto solve = [&k](double tau, double* y1, double* y2) {
    if (k.n == 1) {
      *y1 = k.g1 / (k.a11 + tau);
      *y2 = 0.0;
      return;
    }
    const double m11 = k.a11 + tau, m22 = k.a22 + tau, det = m11 * m22 - k.a12 * k.a12;
    *y1 = (m22 * k.g1 - k.a12 * k.g2) / det;
    *y2 = (m11 * k.g2 - k.a12 * k.g1) / det;
  };
  const double least = k.least();
  double lo = std::max(0.0, -least), y1 = 0, y2 = 0;
  bool inside = false;
  if (least > 0) {
    solve(0.0, &y1, &y2);
    inside = std::hypot(y1, y2) <= radius;
  }
  if (!inside) {
    // ||y(tau)|| falls from infinity at lo to 0: bracket, then bisect.
    const double gnorm = std::hypot(k.g1, k.g2);
    double hi = lo + gnorm / radius + 1.0;
    lo += 1e-12 * (1.0 + hi);
    for (int it = 0; it < 100; ++it) {
      const double mid = 0.5 * (lo + hi);
      solve(mid, &y1, &y2);
      if (std::hypot(y1, y2) > radius) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    solve(hi, &y1, &y2);
  }
  const double increase = k.g1 * y1 + k.g2 * y2 -
                          0.5 * (k.a11 * y1 * y1 + 2 * k.a12 * y1 * y2 + k.a22 * y2 * y2);
  if (k.n == 2) {
    *d_mu = y1 * k.s1;
    *d_om = y2 * k.s2;
  } else if (k.free_mu) {
    *d_mu = y1 * k.s1;
  } else {
    *d_om = y1 * k.s1;
  }
  return increase;
}

// --- The fit from one start -------------------------------------------------

class StartFit {
 public:
  StartFit(const MlData& data, const KorvelMlOptions& options, const Box& box, int start,
           int starts)
      : data_(data), o_(options), box_(box), start_(start), starts_(starts) {}

  // Starts from point: its purities (and ratio) are the start; its genes
  // flagged in given keep their parameters, the others get starting values.
  // Runs the alternation rounds.
  void begin(const std::vector<char>& given, MlPoint point);
  // Up to max_steps more Newton steps, fewer when the stopping rule holds or
  // no step raises the likelihood (then the fit has stopped).
  void steps(int max_steps);
  // Drops the passes (the fit keeps its point and damping, and steps()
  // evaluates its point again first), so that suspended starts hold little
  // memory.
  void suspend() {
    cur_ = Pass();
    trial_ = Pass();
    have_cur_ = false;
  }
  // The log-likelihood at the point: with the full rule once finish() ran,
  // else as the iterations' rule gave it.
  double loglik() const { return result_.loglik; }
  // Ends the fit: evaluates its point with the full rule if it has not yet.
  void finish();
  const MlStart& record() const { return result_; }
  const MlPoint& point() const { return x_; }

 private:
  void evaluate(const MlPoint& x, bool cross, Pass* pass) {
    PassRequest req;
    req.cross = cross;
    evaluate(x, req, pass);
  }
  void evaluate(const MlPoint& x, const PassRequest& req, Pass* pass);
  void initial_genes(const std::vector<char>& given, MlPoint* x) const;

  const MlData& data_;
  const KorvelMlOptions& o_;
  const Box& box_;
  int start_, starts_;
  int evaluations_ = 0;
  double best_ = -kInf;
  // The coarse rule until the stopping rule holds with it, then the full one.
  bool coarse_ = true;
  // The state of the Newton steps.
  MlPoint x_, next_;
  std::vector<double> v_;  // x_ in the gradient's layout
  Pass cur_, trial_;
  bool have_cur_ = false, stopped_ = false;
  int newton_steps_ = 0;
  double lambda_ = kLambdaStart, growth_ = 2.0;
  std::vector<double> radius_;
  MlStart result_;
};

void StartFit::evaluate(const MlPoint& x, const PassRequest& request, Pass* pass) {
  PassRequest req = request;
  req.coarse = coarse_;
  run_pass(data_, x, req, pass);
  if (!std::isfinite(pass->loglik)) pass->loglik = -kInf;
  ++evaluations_;
  best_ = std::max(best_, pass->loglik);
  report_progress(start_, starts_, evaluations_, pass->loglik, best_);
  check_interrupt();
}

// Each cell's log2 tumor value if the normal part took its expected share
// (at least kLeastShare of the value left to the tumor part); the tumor mean
// and variance of these values.
void StartFit::initial_genes(const std::vector<char>& given, MlPoint* x) const {
  const int nt = data_.tumors, ng = data_.genes;
  const double ratio = data_.matched ? std::exp(x->rho) : 1.0;
  std::vector<double> lp(static_cast<std::size_t>(nt)), lq(static_cast<std::size_t>(nt));
  for (std::size_t j = 0; j < lp.size(); ++j) {
    lp[j] = x->theta[j] * kInvLn2;
    lq[j] = std::log1p(-std::exp(x->theta[j])) * kInvLn2;
  }
  x->mu.resize(static_cast<std::size_t>(ng), 0.0);
  x->omega.resize(static_cast<std::size_t>(ng), 0.0);
  std::vector<double> v(static_cast<std::size_t>(nt));
  for (int g = 0; g < ng; ++g) {
    const std::size_t gs = static_cast<std::size_t>(g);
    if (given[gs] != 0) continue;
    const double var_n = ratio * data_.normal_var[gs];
    for (int j = 0; j < nt; ++j) {
      const std::size_t cell = gs * nt + static_cast<std::size_t>(j);
      const double mean_n = (data_.matched ? data_.pair[cell] : data_.normal_mean[gs]) +
                            0.5 * kLn2 * var_n;  // log2 of the normal part's mean
      const double z = data_.z[cell];
      const double rest = 1.0 - std::exp2(lq[static_cast<std::size_t>(j)] + mean_n - z);
      v[static_cast<std::size_t>(j)] = z + std::log2(std::max(rest, kLeastShare)) - lp[static_cast<std::size_t>(j)];
    }
    double mean = 0;
    for (double t : v) mean += t;
    mean /= nt;
    double ss = 0;
    for (double t : v) ss += (t - mean) * (t - mean);
    x->mu[gs] = mean;
    x->omega[gs] = std::log(ss / (nt - 1));
  }
}

void StartFit::begin(const std::vector<char>& given, MlPoint point) {
  const int nt = data_.tumors, nd = dense_size(data_), ng = data_.genes;
  x_ = std::move(point);
  initial_genes(given, &x_);
  v_ = flatten(x_, nd);
  project(box_, &v_);
  unflatten(v_, nd, &x_);
  radius_.assign(static_cast<std::size_t>(ng), kRadiusStart);

  // Alternation: EM on the genes given the purities, then one safeguarded
  // Newton step per sample given the genes.
  Pass pass;
  for (int round = 0; round < o_.alternations; ++round) {
    evaluate(x_, false, &pass);
    for (int g = 0; g < ng; ++g) {
      const std::size_t gs = static_cast<std::size_t>(g);
      const double shift = pass.em_shift[gs];
      x_.mu[gs] += shift;
      x_.omega[gs] = std::log(std::max(pass.em_second[gs] - shift * shift, o_.tumor_var_floor));
    }
    if (data_.matched) x_.rho = std::log(pass.em_ratio);
    v_ = flatten(x_, nd);
    project(box_, &v_);
    unflatten(v_, nd, &x_);
    evaluate(x_, false, &pass);
    for (int j = 0; j < nt; ++j) {
      const std::size_t js = static_cast<std::size_t>(j);
      const double gj = pass.grad[js], ij = pass.info.dd[js * nd + js];
      const double step = ij > 0 ? gj / ij : (gj > 0 ? kSampleStep : gj < 0 ? -kSampleStep : 0.0);
      v_[js] += std::min(std::max(step, -kSampleStep), kSampleStep);
    }
    project(box_, &v_);
    unflatten(v_, nd, &x_);
    ++result_.iterations;
  }
  next_ = x_;
}

// Damped Newton steps on all parameters; stray genes take steps of their own.
void StartFit::steps(int max_steps) {
  const int nt = data_.tumors, nd = dense_size(data_), ng = data_.genes;
  const double tolerance = o_.tolerance * nt * ng;
  if (stopped_) return;
  if (!have_cur_) {
    evaluate(x_, true, &cur_);
    have_cur_ = true;
  }
  std::vector<double> delta, alternative(2 * static_cast<std::size_t>(ng));
  std::vector<char> held = held_at(box_, v_, cur_.grad), chose;
  for (int step = 0; step < max_steps && newton_steps_ < o_.max_newton; ++step, ++newton_steps_) {
    const std::vector<char> stray = stray_genes(cur_.info, cur_.grad, cur_.scale, held);
    std::vector<char> joint = held;
    double stray_increase = 0;
    bool any_stray = false;
    for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
      alternative[2 * g] = kNaN;
      if (stray[g] == 0) continue;
      const std::size_t at = static_cast<std::size_t>(nd) + 2 * g;
      joint[at] = joint[at + 1] = 1;
      double d_mu, d_om;
      stray_increase += trust_step(scaled_block(cur_.info, cur_.grad, cur_.scale, held, static_cast<int>(g)),
                                   radius_[g], &d_mu, &d_om);
      alternative[2 * g] = std::min(std::max(v_[at] + d_mu, box_.lo[at]), box_.hi[at]);
      alternative[2 * g + 1] = std::min(std::max(v_[at + 1] + d_om, box_.lo[at + 1]), box_.hi[at + 1]);
      any_stray = true;
    }
    bool moved = false, converged = false;
    for (;;) {
      double increase = 0;
      if (!damped_step(cur_.info, cur_.grad, cur_.scale, lambda_, joint, &delta, &increase)) {
        lambda_ = std::max(growth_ * lambda_, kLambdaRetry);
        growth_ *= 2;
        if (lambda_ > kLambdaMax) break;
        continue;
      }
      if ((increase + stray_increase) * (1.0 + lambda_) < tolerance) {
        converged = true;
        break;
      }
      std::vector<double> w = v_;
      for (std::size_t i = 0; i < w.size(); ++i) w[i] += delta[i];
      project(box_, &w);
      unflatten(w, nd, &next_);
      PassRequest req;
      req.cross = true;
      if (any_stray) {
        req.alternative = &alternative;
        req.chose = &chose;
      }
      evaluate(next_, req, &trial_);
      if (trial_.loglik > cur_.loglik) {
        for (std::size_t g = 0; any_stray && g < static_cast<std::size_t>(ng); ++g) {
          if (stray[g] == 0) continue;
          const std::size_t at = static_cast<std::size_t>(nd) + 2 * g;
          if (chose[g] != 0) {
            w[at] = alternative[2 * g];
            w[at + 1] = alternative[2 * g + 1];
            radius_[g] = std::min(2 * radius_[g], kRadiusMax);
          } else {
            radius_[g] = std::max(0.25 * radius_[g], kRadiusMin);
          }
        }
        // Nielsen's rule: the better the quadratic model predicted the gain,
        // the more the damping falls.
        const double rho = (trial_.loglik - cur_.loglik) / (increase + stray_increase);
        const double r = 2 * std::min(rho, 1.0) - 1;
        lambda_ = std::max(lambda_ * std::max(1.0 / 3, 1 - r * r * r), kLambdaMin);
        growth_ = 2.0;
        v_ = std::move(w);
        unflatten(v_, nd, &x_);
        std::swap(cur_, trial_);
        moved = true;
        break;
      }
      lambda_ = std::max(growth_ * lambda_, kLambdaRetry);
      growth_ *= 2;
      if (lambda_ > kLambdaMax) break;
    }
    if (converged && coarse_) {
      // Converged with the coarse rule: on with the full one from here.
      coarse_ = false;
      evaluate(x_, true, &cur_);
      held = held_at(box_, v_, cur_.grad);
      continue;
    }
    held = held_at(box_, v_, cur_.grad);
    if (converged || !moved) {
      result_.converged = converged;
      stopped_ = true;
      break;
    }
    ++result_.iterations;
  }
  if (newton_steps_ >= o_.max_newton) stopped_ = true;
  result_.loglik = cur_.loglik;
  result_.gradient_norm = gradient_norm(cur_.grad, held);
  result_.evaluations = evaluations_;
}

void StartFit::finish() {
  if (!coarse_ && have_cur_) return;
  coarse_ = false;
  evaluate(x_, true, &cur_);
  have_cur_ = true;
  result_.loglik = cur_.loglik;
  result_.gradient_norm = gradient_norm(cur_.grad, held_at(box_, v_, cur_.grad));
  result_.evaluations = evaluations_;
}

bool in_open_unit(double v) { return v > 0 && v < 1; }

}  // namespace

// --- Data, checks and the whole fit ----------------------------------------

int check_ml_problem(const MlProblem& pr, const KorvelMlOptions& o) {
  const bool options_ok =
      o.starts >= 1 && o.start_purity != nullptr && in_open_unit(o.purity_lower) &&
      in_open_unit(o.purity_upper) && o.purity_lower < o.purity_upper &&
      o.normal_var_floor > 0 && std::isfinite(o.normal_var_floor) && o.tumor_var_floor > 0 &&
      std::isfinite(o.tumor_var_floor) && o.ratio_lower > 0 && o.ratio_lower <= o.ratio_upper &&
      std::isfinite(o.ratio_upper) && o.ratio_start >= o.ratio_lower &&
      o.ratio_start <= o.ratio_upper && o.alternations >= 0 && o.max_newton >= 0 &&
      o.tolerance > 0 && std::isfinite(o.tolerance) && o.screen_genes >= 0 && o.screen_steps >= 0;
  if (!options_ok) return KORVEL_ML_BAD_OPTIONS;
  for (int k = 0; k < o.starts; ++k) {
    const double v = o.start_purity[k];
    if (!(v >= o.purity_lower && v <= o.purity_upper)) return KORVEL_ML_BAD_OPTIONS;
  }
  int normals = 0, tumors = 0;
  for (int s = 0; s < pr.samples; ++s) {
    normals += pr.groups[s] == 0;
    tumors += pr.groups[s] == 1;
  }
  if (normals < 2) return KORVEL_ML_TOO_FEW_NORMALS;
  if (tumors < 2) return KORVEL_ML_TOO_FEW_TUMORS;
  const int genes = pr.gene_index != nullptr ? pr.gene_count : pr.genes;
  if (genes < 1 || pr.genes < 1) return KORVEL_ML_NO_GENES;
  if (pr.matched) {
    for (int s = 0; s < pr.samples; ++s) {
      if (pr.groups[s] == 1 && (s == 0 || pr.groups[s - 1] != 0)) return KORVEL_ML_UNPAIRED;
    }
  }
  for (int s = 0; s < pr.samples; ++s) {
    if (pr.groups[s] != 0 && pr.groups[s] != 1) continue;
    const double* col = pr.data + static_cast<std::size_t>(s) * pr.genes;
    for (int k = 0; k < genes; ++k) {
      const int g = pr.gene_index != nullptr ? pr.gene_index[k] : k;
      if (!std::isfinite(col[g])) return KORVEL_ML_NOT_FINITE;
    }
  }
  return KORVEL_ML_OK;
}

MlData prepare_ml_data(const MlProblem& pr, const KorvelMlOptions& o) {
  MlData d;
  d.matched = pr.matched;
  d.genes = pr.gene_index != nullptr ? pr.gene_count : pr.genes;
  std::vector<int> normals;
  for (int s = 0; s < pr.samples; ++s) {
    if (pr.groups[s] == 0) normals.push_back(s);
    if (pr.groups[s] == 1) d.tumor_column.push_back(s);
  }
  d.tumors = static_cast<int>(d.tumor_column.size());
  const std::size_t nt = d.tumor_column.size(), ng = static_cast<std::size_t>(d.genes);
  auto value = [&](int s, std::size_t k) {
    const int g = pr.gene_index != nullptr ? pr.gene_index[k] : static_cast<int>(k);
    return pr.data[static_cast<std::size_t>(s) * pr.genes + g];
  };
  d.z.resize(nt * ng);
  if (d.matched) d.pair.resize(nt * ng);
  for (std::size_t k = 0; k < ng; ++k) {
    for (std::size_t j = 0; j < nt; ++j) {
      d.z[k * nt + j] = value(d.tumor_column[j], k);
      if (d.matched) d.pair[k * nt + j] = value(d.tumor_column[j] - 1, k);
    }
  }
  // Normal means and sample variances, then the prior and the moderation.
  const double df = static_cast<double>(normals.size()) - 1.0;
  d.normal_mean.resize(ng);
  std::vector<double> s2(ng);
  for (std::size_t k = 0; k < ng; ++k) {
    double sum = 0;
    for (int s : normals) sum += value(s, k);
    const double mean = sum / static_cast<double>(normals.size());
    double ss = 0;
    for (int s : normals) ss += (value(s, k) - mean) * (value(s, k) - mean);
    d.normal_mean[k] = mean;
    s2[k] = ss / df;
  }
  if (o.moderate != 0) d.prior = fit_variance_prior(s2, df);
  d.normals = static_cast<int>(normals.size());
  d.normal_var.resize(ng);
  d.normal_sampling.resize(2 * ng);
  // The log variance's sampling variance: 2 / df of its chi-square, the
  // prior's degrees of freedom added to the gene's own.
  const double prior_df = d.prior.genes > 0 ? d.prior.df : 0.0;
  for (std::size_t k = 0; k < ng; ++k) {
    const double v = moderated_variance(s2[k], df, d.prior);
    d.normal_var[k] = std::max(v, o.normal_var_floor);
    d.normal_sampling[2 * k] = d.normal_var[k] / static_cast<double>(normals.size());
    d.normal_sampling[2 * k + 1] = v > o.normal_var_floor ? 2.0 / (prior_df + df) : 0.0;
  }
  return d;
}

double ml_loglik(const MlData& data, const MlPoint& point, std::vector<double>* gradient,
                 BlockArrow* info) {
  Pass pass;
  PassRequest req;
  req.cross = info != nullptr;
  run_pass(data, point, req, &pass);
  if (gradient != nullptr) *gradient = pass.grad;
  if (info != nullptr) *info = std::move(pass.info);
  return pass.loglik;
}

bool ml_newton_step(const BlockArrow& info, const std::vector<double>& grad,
                    const std::vector<double>& scale, double lambda, std::vector<double>* delta,
                    double* increase) {
  return damped_step(info, grad, scale, lambda, std::vector<char>(grad.size(), 0), delta, increase);
}

std::vector<double> profiled_standard_errors(const BlockArrow& info, const std::vector<char>& held) {
  const int nd = info.dense;
  Elimination el;
  if (!eliminate(info, 0.0, nullptr, held, &el)) return {};
  std::vector<double>& l = el.schur;
  if (!cholesky(l, nd)) return {};
  // diag(S^-1)_j = sum over i of (L^-1)_ij^2: column j of L^-1 by forward
  // substitution.
  const std::size_t dn = static_cast<std::size_t>(nd);
  std::vector<double> se(dn), col(dn);
  for (std::size_t j = 0; j < dn; ++j) {
    if (held[j] != 0) {
      se[j] = kNaN;
      continue;
    }
    double sum = 0;
    for (std::size_t i = j; i < dn; ++i) {
      double v = i == j ? 1.0 : 0.0;
      for (std::size_t k = j; k < i; ++k) v -= l[i * dn + k] * col[k];
      v /= l[i * dn + i];
      col[i] = v;
      sum += v * v;
    }
    se[j] = std::sqrt(sum);
  }
  return se;
}

namespace {

// The inverse of an n x n symmetric positive definite matrix from its
// Cholesky factor l (lower triangle): L^-T L^-1, row-major.
std::vector<double> inverse_from_cholesky(const std::vector<double>& l, int n) {
  const std::size_t dn = static_cast<std::size_t>(n);
  std::vector<double> li(dn * dn, 0.0);  // L^-1, lower triangle
  for (std::size_t j = 0; j < dn; ++j) {
    li[j * dn + j] = 1.0 / l[j * dn + j];
    for (std::size_t i = j + 1; i < dn; ++i) {
      double v = 0;
      for (std::size_t k = j; k < i; ++k) v -= l[i * dn + k] * li[k * dn + j];
      li[i * dn + j] = v / l[i * dn + i];
    }
  }
  std::vector<double> inv(dn * dn, 0.0);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0;
      for (std::size_t k = i; k < dn; ++k) v += li[k * dn + i] * li[k * dn + j];
      inv[i * dn + j] = inv[j * dn + i] = v;
    }
  }
  return inv;
}

}  // namespace

std::vector<double> two_step_standard_errors(const BlockArrow& info, const std::vector<char>& held,
                                             const std::vector<double>& normal_dense,
                                             const std::vector<double>& normal_gene,
                                             const std::vector<double>& normal_sampling) {
  const int nd = info.dense, ng = info.genes;
  const std::size_t dn = static_cast<std::size_t>(nd);
  Elimination el;
  if (!eliminate(info, 0.0, nullptr, held, &el)) return {};
  std::vector<double> l = el.schur;
  if (!cholesky(l, nd)) return {};
  const std::vector<double> s_inv = inverse_from_cholesky(l, nd);
  // Per gene X = M_g^-1 K_gg (the gene's own response to its normal
  // parameters), then u = (K_gd - C_g X) diag(sqrt(sampling variance)).
  std::vector<double> x(4 * static_cast<std::size_t>(ng));
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* f = &el.factor[3 * g];
    for (int c = 0; c < 2; ++c) {
      const double y1 = normal_gene[4 * g + c] * f[0];
      const double y2 = (normal_gene[4 * g + 2 + c] - f[1] * y1) * f[2];
      const double x2 = y2 * f[2];
      x[4 * g + 2 + c] = x2;
      x[4 * g + c] = (y1 - f[1] * x2) * f[0];
    }
  }
  std::vector<double> r;
  gram(nd, ng, [&](int g, int i0, int n, double* u) {
    const std::size_t gs = static_cast<std::size_t>(g);
    const double* cg = &info.cross[gs * dn * 2];
    const double* kd = &normal_dense[gs * dn * 2];
    const double w0 = std::sqrt(normal_sampling[2 * gs]), w1 = std::sqrt(normal_sampling[2 * gs + 1]);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(i0 + k);
      if (held[i] != 0) {
        u[k] = u[kTile + k] = 0.0;
        continue;
      }
      u[k] = (kd[2 * i] - cg[2 * i] * x[4 * gs] - cg[2 * i + 1] * x[4 * gs + 2]) * w0;
      u[kTile + k] = (kd[2 * i + 1] - cg[2 * i] * x[4 * gs + 1] - cg[2 * i + 1] * x[4 * gs + 3]) * w1;
    }
  }, &r);
  // The diagonal of S^-1 + S^-1 R S^-1.
  std::vector<double> se(dn);
  std::vector<double> t(dn);
  for (std::size_t j = 0; j < dn; ++j) {
    if (held[j] != 0) {
      se[j] = kNaN;
      continue;
    }
    for (std::size_t a = 0; a < dn; ++a) {
      double v = 0;
      for (std::size_t b = 0; b < dn; ++b) v += r[a * dn + b] * s_inv[b * dn + j];
      t[a] = v;
    }
    double extra = 0;
    for (std::size_t a = 0; a < dn; ++a) extra += s_inv[j * dn + a] * t[a];
    se[j] = std::sqrt(s_inv[j * dn + j] + extra);
  }
  return se;
}

// The data of some of the genes (with the normal parameters and the prior
// fitted on all of them).
MlData subset_of(const MlData& d, const std::vector<int>& genes) {
  MlData s;
  s.tumors = d.tumors;
  s.genes = static_cast<int>(genes.size());
  s.matched = d.matched;
  s.tumor_column = d.tumor_column;
  s.normals = d.normals;
  s.prior = d.prior;
  const std::size_t nt = static_cast<std::size_t>(d.tumors);
  for (int g : genes) {
    const std::size_t gs = static_cast<std::size_t>(g);
    s.z.insert(s.z.end(), d.z.begin() + static_cast<std::ptrdiff_t>(gs * nt),
               d.z.begin() + static_cast<std::ptrdiff_t>((gs + 1) * nt));
    if (d.matched) {
      s.pair.insert(s.pair.end(), d.pair.begin() + static_cast<std::ptrdiff_t>(gs * nt),
                    d.pair.begin() + static_cast<std::ptrdiff_t>((gs + 1) * nt));
    }
    s.normal_mean.push_back(d.normal_mean[gs]);
    s.normal_var.push_back(d.normal_var[gs]);
    s.normal_sampling.push_back(d.normal_sampling[2 * gs]);
    s.normal_sampling.push_back(d.normal_sampling[2 * gs + 1]);
  }
  return s;
}

MlFit fit_ml(const MlProblem& problem, const KorvelMlOptions& options) {
  MlFit fit;
  fit.reason = check_ml_problem(problem, options);
  if (fit.reason != KORVEL_ML_OK) {
    fit.status = KORVEL_REFUSED;
    return fit;
  }
  const MlData data = prepare_ml_data(problem, options);
  const int nt = data.tumors, ng = data.genes, nd = dense_size(data);
  fit.tumor_column = data.tumor_column;
  fit.prior_df = data.prior.genes > 0 ? data.prior.df : 0.0;
  fit.prior_var = data.prior.genes > 0 ? data.prior.var : kNaN;
  fit.normal_mean = data.normal_mean;
  fit.normal_var = data.normal_var;

  // The starts, on all genes or on an evenly spaced subset of them.
  const Box box = box_of(data, options);
  const bool screen = options.screen_genes > 0 && ng > options.screen_genes;
  std::vector<int> subset;
  if (screen) {
    for (int k = 0; k < options.screen_genes; ++k) {
      subset.push_back(static_cast<int>(static_cast<long long>(k) * ng / options.screen_genes));
    }
  }
  const MlData sub = screen ? subset_of(data, subset) : MlData();
  const MlData& compared = screen ? sub : data;
  const Box sub_box = screen ? box_of(sub, options) : Box();
  const Box& compared_box = screen ? sub_box : box;
  const int reported = options.starts + (screen ? 1 : 0);
  // Every start takes screen_steps Newton steps (all it needs, without
  // screening); the best then goes on to convergence.
  const int first_steps = options.screen_steps > 0 ? options.screen_steps : options.max_newton;
  std::vector<StartFit> fits;
  fits.reserve(static_cast<std::size_t>(options.starts));
  fit.screened_genes = compared.genes;
  for (int k = 0; k < options.starts; ++k) {
    MlPoint x;
    x.theta.assign(static_cast<std::size_t>(nt), std::log(options.start_purity[k]));
    x.rho = data.matched ? std::log(options.ratio_start) : 0.0;
    fits.emplace_back(compared, options, compared_box, k, reported);
    StartFit& f = fits.back();
    f.begin(std::vector<char>(static_cast<std::size_t>(compared.genes), 0), std::move(x));
    f.steps(first_steps);
    f.suspend();
    if (fit.chosen < 0 || f.loglik() > fits[static_cast<std::size_t>(fit.chosen)].loglik()) fit.chosen = k;
  }
  StartFit& winner = fits[static_cast<std::size_t>(fit.chosen)];
  winner.steps(options.max_newton);
  winner.finish();
  for (const StartFit& f : fits) {
    fit.starts.push_back(f.record());
    fit.starts.back().start_purity = options.start_purity[fit.starts.size() - 1];
  }
  fit.final_fit = winner.record();
  MlPoint best = winner.point();
  fits.clear();
  if (screen) {
    // The winner on all genes: its purities, and its parameters for the genes
    // it was fitted on.
    MlPoint x;
    x.theta = best.theta;
    x.rho = best.rho;
    x.mu.assign(static_cast<std::size_t>(ng), 0.0);
    x.omega.assign(static_cast<std::size_t>(ng), 0.0);
    std::vector<char> given(static_cast<std::size_t>(ng), 0);
    for (std::size_t k = 0; k < subset.size(); ++k) {
      const std::size_t g = static_cast<std::size_t>(subset[k]);
      x.mu[g] = best.mu[k];
      x.omega[g] = best.omega[k];
      given[g] = 1;
    }
    StartFit all(data, options, box, options.starts, reported);
    all.begin(given, std::move(x));
    all.steps(options.max_newton);
    all.finish();
    fit.final_fit = all.record();
    fit.final_fit.start_purity = options.start_purity[fit.chosen];
    best = all.point();
  }

  // The chosen point once more: posterior moments and the information.
  fit.post_mean.assign(static_cast<std::size_t>(nt) * ng, kNaN);
  fit.post_sd.assign(static_cast<std::size_t>(nt) * ng, kNaN);
  Pass pass;
  PassRequest req;
  req.cross = true;
  req.post_mean = fit.post_mean.data();
  req.post_sd = fit.post_sd.data();
  std::vector<double> normal_dense, normal_gene;
  req.normal_dense = &normal_dense;
  req.normal_gene = &normal_gene;
  run_pass(data, best, req, &pass);
  fit.loglik = pass.loglik;

  // Purities at a bound have no standard error; every parameter at a bound
  // is held there for the others' standard errors.
  const std::vector<double> v = flatten(best, nd);
  std::vector<char> held(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) held[i] = v[i] <= box.lo[i] || v[i] >= box.hi[i];
  fit.purity.resize(static_cast<std::size_t>(nt));
  fit.at_bound.resize(static_cast<std::size_t>(nt));
  for (std::size_t j = 0; j < static_cast<std::size_t>(nt); ++j) {
    const int where = v[j] <= box.lo[j] ? KORVEL_AT_LOWER : v[j] >= box.hi[j] ? KORVEL_AT_UPPER : KORVEL_INSIDE;
    fit.at_bound[j] = where;
    fit.purity[j] = where == KORVEL_AT_LOWER   ? options.purity_lower
                    : where == KORVEL_AT_UPPER ? options.purity_upper
                                               : purity_of(v[j]);
  }
  const std::vector<double> se =
      two_step_standard_errors(pass.info, held, normal_dense, normal_gene, data.normal_sampling);
  fit.purity_se.assign(static_cast<std::size_t>(nt), kNaN);
  for (std::size_t j = 0; j < static_cast<std::size_t>(nt) && !se.empty(); ++j) {
    fit.purity_se[j] = se[j] / (1.0 - fit.purity[j]);
  }

  fit.tumor_mean = best.mu;
  fit.tumor_var.resize(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) fit.tumor_var[static_cast<std::size_t>(g)] = std::exp(best.omega[static_cast<std::size_t>(g)]);
  fit.matched_ratio = data.matched ? std::exp(best.rho) : kNaN;
  return fit;
}

// --- The C entry points ------------------------------------------------------

void korvel_ml_default_options(KorvelMlOptions* o) {
  o->starts = 3;
  o->start_purity = kDefaultStarts;
  o->purity_lower = 0.001;
  o->purity_upper = 0.999;
  o->normal_var_floor = 1e-4;
  o->tumor_var_floor = 1e-2;
  o->moderate = 1;
  o->ratio_lower = 0.05;
  o->ratio_upper = 4.0;
  o->ratio_start = 0.25;
  o->alternations = 1;
  o->max_newton = 100;
  o->tolerance = 1e-9;
  o->screen_genes = 2000;
  o->screen_steps = 8;
}

int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* r) noexcept {
  KorvelMlOptions defaults;
  korvel::korvel_ml_default_options(&defaults);
  const KorvelMlOptions& o = options != nullptr ? *options : defaults;
  const MlProblem problem{data, groups, n_samples, n_genes, matched != 0};
  try {
    const MlFit fit = fit_ml(problem, o);
    r->reason = fit.reason;
    if (fit.status != KORVEL_DONE) return fit.status;
    const std::size_t ns = static_cast<std::size_t>(n_samples);
    for (std::size_t j = 0; j < fit.tumor_column.size(); ++j) {
      const std::size_t s = static_cast<std::size_t>(fit.tumor_column[j]);
      if (r->purity != nullptr) r->purity[s] = fit.purity[j];
      if (r->purity_se != nullptr) r->purity_se[s] = fit.purity_se[j];
      if (r->at_bound != nullptr) r->at_bound[s] = fit.at_bound[j];
    }
    auto copy = [](const std::vector<double>& v, double* to) {
      if (to != nullptr) std::copy(v.begin(), v.end(), to);
    };
    copy(fit.normal_mean, r->normal_mean);
    copy(fit.normal_var, r->normal_var);
    copy(fit.tumor_mean, r->tumor_mean);
    copy(fit.tumor_var, r->tumor_var);
    const std::size_t nt = fit.tumor_column.size();
    // Tumor-major per gene inside the fit; korvelft's layout outside.
    auto spread = [&](const std::vector<double>& v, double* to) {
      if (to == nullptr) return;
      std::fill(to, to + ns * static_cast<std::size_t>(n_genes), kNaN);
      for (std::size_t g = 0; g < static_cast<std::size_t>(n_genes); ++g) {
        for (std::size_t j = 0; j < nt; ++j) {
          to[g * ns + static_cast<std::size_t>(fit.tumor_column[j])] = v[g * nt + j];
        }
      }
    };
    spread(fit.post_mean, r->tumor_post_mean);
    spread(fit.post_sd, r->tumor_post_sd);
    for (std::size_t k = 0; k < fit.starts.size(); ++k) {
      const MlStart& s = fit.starts[k];
      if (r->start_loglik != nullptr) r->start_loglik[k] = s.loglik;
      if (r->start_iterations != nullptr) r->start_iterations[k] = s.iterations;
      if (r->start_evaluations != nullptr) r->start_evaluations[k] = s.evaluations;
      if (r->start_gradient != nullptr) r->start_gradient[k] = s.gradient_norm;
      if (r->start_converged != nullptr) r->start_converged[k] = s.converged ? 1 : 0;
    }
    const MlStart& c = fit.final_fit;
    r->loglik = fit.loglik;
    r->chosen = fit.chosen;
    r->iterations = c.iterations;
    r->evaluations = c.evaluations;
    r->gradient_norm = c.gradient_norm;
    r->converged = c.converged ? 1 : 0;
    r->prior_df = fit.prior_df;
    r->prior_var = fit.prior_var;
    r->matched_ratio = fit.matched_ratio;
    r->screened_genes = fit.screened_genes;
    return KORVEL_DONE;
  } catch (const Interrupted&) {
    return KORVEL_INTERRUPTED;
  } catch (...) {
    return KORVEL_FAILED;
  }
}

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_ml_default_options(KorvelMlOptions* options) {
  korvel::korvel_ml_default_options(options);
}

KORVEL_API int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes,
                             int matched, const KorvelMlOptions* options,
                             KorvelMlResult* result) {
  return korvel::korvel_ml_fit(data, groups, n_samples, n_genes, matched, options, result);
}

}  // extern "C"
