// The empirical-Bayes fit's integrated likelihood F over all genes (the
// model is in eb_fit.cpp): the dense parameters' layout and the samples'
// terms, every gene profiled at a dense point on the threads, and F's
// gradient and information summed in a fixed order, with the departures'
// priors added. Called by the fit (eb_fit.cpp) and its intervals.
//
// Reproducibility: each gene is profiled the same way on whatever thread;
// per-sample and per-chunk sums are formed per chunk of kChunkGenes genes and
// the chunks added in order: the same bits at every thread count.

#include "eb_objective.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "output.h"
#include "parallel.h"

namespace korvel {
namespace eb {
namespace {

// Genes per chunk of the per-sample sums (fixed, so that the sums' order does
// not depend on the threads).
constexpr int kChunkGenes = 16;

// Cost of one cell in the units of parallel_for: the table of moments and
// the derivatives, and the profile's several integrals, about four times
// the exact fit's cell.
constexpr double kCellWork = 200.0;

}  // namespace

Context context_of(const MlData& data, const KorvelMlOptions& options, bool variances,
                   bool effects) {
  Context c{data, options, Priors()};
  c.block = effects ? (data.matched ? 3 : 4) : 1;
  c.hypers = variances ? kHypers : 2;
  return c;
}

SampleTerms sample_terms(const Context& c, const std::vector<double>& x) {
  SampleTerms st;
  const std::size_t k = static_cast<std::size_t>(c.block);
  for (std::size_t j = 0; j < static_cast<std::size_t>(c.data.tumors); ++j) {
    const double t = x[j * k];
    st.pi.push_back(purity_of(t));
    st.lp.push_back(t * kInvLn2);
    st.lq.push_back(std::log1p(-std::exp(t)) * kInvLn2);
    st.a.push_back(k > 1 ? x[j * k + 1] : 0.0);
    st.b.push_back(k > 1 ? x[j * k + 2] : 0.0);
    st.c.push_back(k > 3 ? x[j * k + 3] : 0.0);
  }
  if (c.data.matched) st.ratio = std::exp(x[static_cast<std::size_t>(c.global())]);
  if (!c.data.matched && c.has_global()) st.shared_offset = x[static_cast<std::size_t>(c.global())];
  return st;
}

Priors priors_at(const Context& c, const Dense& x) {
  EbPriors p;
  const std::size_t h = static_cast<std::size_t>(c.hyper0());
  p.shift_mean = x[h + kShiftMean];
  p.shift_var = std::exp(x[h + kLogShiftVar]);
  if (c.hypers == kHypers) {
    p.var_scale = std::exp(x[h + kLogVarScale]);
    p.var_df = std::exp(x[h + kLogVarDf]);
  }
  return priors_of(p, c.hypers == kHypers);
}

void evaluate(Context c, const Dense& x, const std::vector<double>& mu0,
              const std::vector<double>& omega0, const std::vector<double>& mu2,
              const std::vector<double>& omega2, std::vector<GeneKind>* kinds, Evaluation* ev) {
  const MlData& d = c.data;
  c.priors = priors_at(c, x);
  const int nt = d.tumors, ng = d.genes, nd = c.dense();
  const std::size_t jn = static_cast<std::size_t>(nt), dn = static_cast<std::size_t>(nd);
  const std::size_t kb = static_cast<std::size_t>(c.block);
  const SampleTerms st = sample_terms(c, x);
  ev->grad.assign(dn, 0.0);
  BlockArrow& info = ev->info;
  info.dense = nd;
  info.genes = ng;
  info.dd.assign(dn * dn, 0.0);
  info.gene.assign(3 * static_cast<std::size_t>(ng), 0.0);
  info.cross.assign(static_cast<std::size_t>(ng) * dn * 2, 0.0);
  ev->held.assign(dn + 2 * static_cast<std::size_t>(ng), 0);
  ev->mu.assign(static_cast<std::size_t>(ng), 0.0);
  ev->omega.assign(static_cast<std::size_t>(ng), 0.0);
  ev->mu2.assign(static_cast<std::size_t>(ng), kNaN);
  ev->omega2.assign(static_cast<std::size_t>(ng), kNaN);
  ev->post_mean.assign(jn * static_cast<std::size_t>(ng), kNaN);
  ev->post_sd.assign(jn * static_cast<std::size_t>(ng), kNaN);
  ev->scores.assign(jn * static_cast<std::size_t>(ng), 0.0);
  ev->score_slopes.assign(jn * static_cast<std::size_t>(ng) * kBlockMax, 0.0);
  const int chunks = (ng + kChunkGenes - 1) / kChunkGenes;
  std::vector<double> part(static_cast<std::size_t>(chunks) * jn * kPerSample, 0.0);
  std::vector<double> part_chunk(static_cast<std::size_t>(chunks) * kPerChunk, 0.0);
  std::vector<char> gene_ok(static_cast<std::size_t>(ng), 0);
  parallel_for(static_cast<std::size_t>(chunks), kCellWork * kChunkGenes * nt,
               [&](std::size_t begin, std::size_t end) {
    GeneProfile profile(c, st);
    GeneResult r;
    for (std::size_t ch = begin; ch < end; ++ch) {
      check_interrupt();
      double* ps = &part[ch * jn * kPerSample];
      double* pc = &part_chunk[ch * kPerChunk];
      const int g_end = std::min(ng, static_cast<int>(ch + 1) * kChunkGenes);
      for (int g = static_cast<int>(ch) * kChunkGenes; g < g_end; ++g) {
        const std::size_t gs = static_cast<std::size_t>(g);
        profile.run(g, mu0[gs], omega0[gs], mu2.empty() ? kNaN : mu2[gs],
                    omega2.empty() ? kNaN : omega2[gs], &(*kinds)[gs], &r);
        gene_ok[gs] = r.ok ? 1 : 0;
        ev->mu[gs] = r.mu;
        ev->omega[gs] = r.omega;
        ev->mu2[gs] = r.mu2;
        ev->omega2[gs] = r.omega2;
        ev->held[dn + 2 * gs + 1] = r.held_omega ? 1 : 0;
        if (!r.ok) continue;
        std::copy(r.post_mean.begin(), r.post_mean.end(), &ev->post_mean[gs * jn]);
        std::copy(r.post_sd.begin(), r.post_sd.end(), &ev->post_sd[gs * jn]);
        std::copy(r.score.begin(), r.score.end(), &ev->scores[gs * jn]);
        std::copy(r.score_slope.begin(), r.score_slope.end(),
                  &ev->score_slopes[gs * jn * kBlockMax]);
        for (std::size_t k = 0; k < jn * kPerSample; ++k) ps[k] += r.sample[k];
        pc[0] += r.f;
        pc[1] += r.loglik;
        pc[2] += r.g_ratio;
        pc[3] += r.i_ratio;
        for (int a = 0; a < kHypers; ++a) {
          pc[4 + a] += r.g_eta[a];
          for (int b = 0; b < kHypers; ++b) pc[4 + kHypers + a * kHypers + b] += r.i_eta[a][b];
        }
        info.gene[3 * gs] = r.h.a11;
        info.gene[3 * gs + 1] = r.h.a12;
        info.gene[3 * gs + 2] = r.h.a22;
        std::copy(r.cross.begin(), r.cross.end(), &info.cross[gs * dn * 2]);
      }
    }
  });
  ev->ok = std::all_of(gene_ok.begin(), gene_ok.end(), [](char v) { return v != 0; });
  double sums[kPerChunk] = {};
  for (int ch = 0; ch < chunks; ++ch) {
    const double* ps = &part[static_cast<std::size_t>(ch) * jn * kPerSample];
    for (std::size_t j = 0; j < jn; ++j) {
      const double* sj = &ps[j * kPerSample];
      for (std::size_t q = 0; q < kb; ++q) {
        const std::size_t i = j * kb + q;
        ev->grad[i] += sj[q];
        for (std::size_t q2 = 0; q2 < kb; ++q2)
          info.dd[i * dn + j * kb + q2] += sj[kBlockMax + q * kBlockMax + q2];
        if (c.has_global())
          info.dd[i * dn + static_cast<std::size_t>(c.global())] +=
              sj[kBlockMax + kBlockMax * kBlockMax + q];
      }
    }
    const double* pc = &part_chunk[static_cast<std::size_t>(ch) * kPerChunk];
    for (int k = 0; k < kPerChunk; ++k) sums[k] += pc[k];
  }
  if (c.has_global()) {
    const std::size_t r = static_cast<std::size_t>(c.global());
    for (std::size_t i = 0; i < r; ++i) info.dd[r * dn + i] = info.dd[i * dn + r];
    info.dd[r * dn + r] = sums[3];
    ev->grad[r] = sums[2];
    // The shared normal offset's prior: Normal(0, the normal offsets' variance).
    if (!d.matched) {
      const double v = c.effect_var[2];
      sums[0] += -0.5 * (kLogTwoPi + std::log(v)) - 0.5 * x[r] * x[r] / v;
      ev->grad[r] -= x[r] / v;
      info.dd[r * dn + r] += 1.0 / v;
    }
  }
  // The departures' prior: each of a_j, b_j, c_j ~ Normal(0, its variance).
  for (std::size_t j = 0; j < jn; ++j) {
    for (std::size_t q = 1; q < kb; ++q) {
      const std::size_t i = j * kb + q;
      const double v = c.effect_var[q - 1];
      sums[0] += -0.5 * (kLogTwoPi + std::log(v)) - 0.5 * x[i] * x[i] / v;
      ev->grad[i] -= x[i] / v;
      info.dd[i * dn + i] += 1.0 / v;
    }
  }
  const std::size_t h = static_cast<std::size_t>(c.hyper0());
  for (int a = 0; a < c.hypers; ++a) {
    ev->grad[h + static_cast<std::size_t>(a)] = sums[4 + a];
    for (int b = 0; b < c.hypers; ++b) {
      info.dd[(h + static_cast<std::size_t>(a)) * dn + h + static_cast<std::size_t>(b)] =
          sums[4 + kHypers + a * kHypers + b];
    }
  }
  ev->f = ev->ok && std::isfinite(sums[0]) ? sums[0] : -kInf;
  ev->loglik = sums[1];
  if (!std::isfinite(ev->f)) ev->ok = false;
}

std::vector<double> schur_of(const Evaluation& ev, const std::vector<char>& held) {
  Elimination el;
  if (!eliminate(ev.info, 0.0, nullptr, held, &el)) return {};
  return std::move(el.schur);
}

}  // namespace eb
}  // namespace korvel
