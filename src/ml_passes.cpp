// The passes of the exact fit over the tumor cells, and the working data
// they read.
//
// Model. Tumor sample j (purity pi_j) and gene g: z = log2((1 - pi_j) N + pi_j T),
// log2 T ~ Normal(muT_g, varT_g); log2 N ~ Normal(muN_g, varN_g) in the
// unmatched design, Normal(x_jg, r varN_g) in the matched one, x_jg the value of
// the normal sample that precedes tumor sample j and r one variance ratio. The
// normal means are the normal samples' means; the normal variances their
// sample variances, moderated (ml_moderated_variance.cpp) and floored. Each cell's
// density and the posterior moments of its two parts come from
// ml_cell_integral.cpp. Parameters: theta_j = log(pi_j), mu_g = muT_g,
// omega_g = log varT_g and, matched, log r.
//
// Derivatives. With the cell's complete data (e, d) = (log2 N - mean,
// log2 T - muT), for the split t of ml_cell_integral.cpp held fixed, the
// complete log-likelihood is
//   L = -log(2 pi sqrt(var_n var_t) ln 2) - e^2 / (2 var_n) - d^2 / (2 var_t),
// where e = z - log2(1 - pi) - log2(1 + e^t) - mean and
// d = z - log2(pi) - log2(1 + e^-t) - muT, so that
//   de/dtheta = pi / ((1 - pi) ln 2),  d2e/dtheta2 = pi / ((1 - pi)^2 ln 2),
//   dd/dtheta = -1 / ln 2,  dd/dmu = -1.
// With A = pi / ((1 - pi) ln 2 var_n) and B = 1 / (ln 2 var_t) (dB/domega = -B)
// the complete scores are
//   S_theta = -A e + B d,  S_mu = d / var_t,  S_omega = -1/2 + d^2 / (2 var_t),
//   S_logr = -1/2 + e^2 / (2 var_n)  (matched, with respect to log r),
// and minus the complete Hessian has the entries
//   theta theta: A^2 var_n + A e / (1 - pi) + B / ln 2,
//   theta mu: B,   theta omega: B d,
//   mu mu: 1 / var_t,   mu omega: d / var_t,   omega omega: d^2 / (2 var_t),
//   logr logr: e^2 / (2 var_n),   theta logr: -A e (dA/dlog r = -A).
// Each is minus a derivative of a score above: S_theta = -(e / var_n)
// de/dtheta - (d / var_t) dd/dtheta. With de/dtheta = A var_n and dA/dtheta =
// A / (1 - pi) (as d/dtheta of pi / (1 - pi) is pi / (1 - pi)^2),
// -dS_theta/dtheta = A e / (1 - pi) + A (A var_n) - B dd/dtheta, the theta theta
// entry; -dS_theta/dmu = -B dd/dmu = B; -dS_theta/domega = -(dB/domega) d = B d;
// the mu and omega entries follow from S_mu = d e^-omega and S_omega the same
// way, and the log r entries from var_n = r varN, so that S_logr =
// dL/dlog var_n and dA/dlog r = -A.
// The observed score is the posterior mean of the complete score (Fisher's
// identity) and the observed information is the posterior mean of minus the
// complete Hessian less the posterior covariance of the complete scores
// (Louis 1982, "Finding the observed information matrix when using the EM
// algorithm", JRSS B 44, 226-233). The posterior moments of e and d up to the
// fourth give both: Cov(d, d^2) = 2 E[d] Var d + E[(d - E d)^3], and so on.
//
// Reproducibility: every cell is computed the same way on whatever thread;
// sums over samples are formed per chunk of kChunkGenes genes and the chunks
// added in order, sums over genes in gene order: the same bits at every
// thread count.
//
// State: none beyond the caller's objects; interrupts polled through
// output.cpp's hook. Callers: the fit (ml_fit.cpp), the tests and benchmarks.
#include "ml_passes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base.h"
#include "ml_cell_integral.h"
#include "output.h"
#include "parallel.h"

namespace korvel {
namespace {

// Genes per chunk of the per-sample sums (fixed, so that the sums' order does
// not depend on the threads).
constexpr int kChunkGenes = 16;
// Cost of one cell in the units of parallel_for (one grid point, ~20 ns).
constexpr double kCellWork = 50.0;
// The damping's scale is the observed information's diagonal, but at least
// this share of the complete-data information's.
constexpr double kScaleShare = 1e-2;

// Per-sample and per-chunk sums of a pass: log-likelihood, theta score,
// theta-theta and theta-log r information, theta scale; log r score, log r-log r
// information, EM sum of the ratio, log r scale.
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

// The posterior moments of the normal part's complete-data scores e / var_n
// and e^2 / (2 var_n): the matched design's variance ratio and the cross terms
// with the normal parameters both take them.
struct NormalScoreMoments {
  double ee2 = 0;       // E[e^2]
  double cov_e2_e = 0;  // Cov(e^2, e)
  double cov_e2_d = 0;  // Cov(e^2, d)
  double cov_e2_d2 = 0; // Cov(e^2, d^2)
  double var_e2 = 0;    // Var(e^2)
};

NormalScoreMoments normal_score_moments(const CellPosterior& post) {
  const double me = post.mean_e, md = post.mean_d;
  const double ve = post.var_e, ced = post.cov_ed, vd = post.var_d;
  NormalScoreMoments m;
  m.ee2 = ve + me * me;
  m.cov_e2_e = 2 * me * ve + post.m3_e;
  m.cov_e2_d = 2 * me * ced + post.c_e2_d;
  m.cov_e2_d2 = 4 * me * md * ced + 2 * me * post.c_e_d2 + 2 * md * post.c_e2_d + post.c_e2_d2 -
                ve * vd;
  m.var_e2 = 4 * me * me * ve + 4 * me * post.m3_e + post.m4_e - ve * ve;
  return m;
}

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
    add_gene_cell(o, post.log_density, md, vd, ed2, cov_d_d2, var_d2, it);
    o.cross[2 * j] = b - (b * vd - a * ced) * it;
    o.cross[2 * j + 1] = b * md - 0.5 * (b * cov_d_d2 - a * cov_e_d2) * it;
    NormalScoreMoments nm;
    if (matched || normal_terms) nm = normal_score_moments(post);
    const double ee2 = nm.ee2, cov_e2_e = nm.cov_e2_e, cov_e2_d = nm.cov_e2_d;
    const double cov_e2_d2 = nm.cov_e2_d2, var_e2 = nm.var_e2;
    if (matched) {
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
      double* kd = &o.normal[2 * j];
      if (!matched) {
        kd[0] = -(a + (b * ced - a * ve) * in);
        nk[0] += -ced * in * it;
        nk[2] += -0.5 * cov_e_d2 * in * it;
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

}  // namespace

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
  st.ratio = matched ? std::exp(x.log_ratio) : 1.0;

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
  if (req.alternative_gain != nullptr) {
    req.alternative_gain->assign(static_cast<std::size_t>(ng), 0.0);
  }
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
            (*req.alternative_gain)[gs] = other.loglik - cells.loglik;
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
  double ratio_grad = 0, ratio_info = 0, em_ratio = 0, ratio_scale = 0;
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
    ratio_grad += pc[0];
    ratio_info += pc[1];
    em_ratio += pc[2];
    ratio_scale += pc[3];
  }
  double loglik = 0;
  for (double v : sample_loglik) loglik += v;
  out->loglik = loglik;
  if (matched) {
    for (std::size_t j = 0; j < jn; ++j) info.dd[jn * nd + j] = info.dd[j * nd + jn];
    info.dd[jn * nd + jn] = ratio_info;
    out->grad[jn] = ratio_grad;
    out->scale[jn] = ratio_scale;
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
  // The log variance's sampling variance: that of the log of a chi-square
  // variable with nu degrees of freedom, trigamma(nu / 2) (the log of a gamma
  // variable of shape a has variance trigamma(a)), with nu the prior's degrees
  // of freedom added to the gene's own (0 for an infinite prior).
  const double prior_df = d.prior.genes > 0 ? d.prior.df : 0.0;
  const double log_var_sampling = trigamma(0.5 * (prior_df + df));
  for (std::size_t k = 0; k < ng; ++k) {
    const double v = moderated_variance(s2[k], df, d.prior);
    d.normal_var[k] = std::max(v, o.normal_var_floor);
    d.normal_sampling[2 * k] = d.normal_var[k] / static_cast<double>(normals.size());
    d.normal_sampling[2 * k + 1] = v > o.normal_var_floor ? log_var_sampling : 0.0;
  }
  return d;
}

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

}  // namespace korvel
