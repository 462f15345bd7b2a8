// The exact fit from one start (see ml_start_fit.h). The model, its
// parameters and its derivatives are ml_passes.cpp's; this file moves the
// parameters.
//
// Parameters: theta_j = log(pi_j) within the purity bounds; per gene mu_g =
// muT_g and omega_g = log varT_g >= log of the floor; in the matched design
// log r within its bounds. The theta_j and log r are the "dense" parameters:
// each couples with every gene. The log scale for the purities is chosen
// because the likelihood's weakest direction, all purities rising by one
// factor while every tumor mean falls by its log2 (the tumor parts of all
// cells unchanged), is a straight line in (log pi, muT) and a curved valley in
// the logits, where Newton's method would need many short steps.
//
// The fit, from a start (every purity at the start's value):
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
//      bounds, if it raises the likelihood by more than kLeastGainRatio of
//      the model's prediction. lambda follows Nielsen's rule
//      (Madsen, Nielsen & Tingleff 2004, "Methods for non-linear least squares
//      problems", IMM, DTU, section 3.2): after a success it is multiplied by
//      max(1/3, 1 - (2 q - 1)^3), q the ratio of the gain to the model's
//      prediction, and after failures by 2, 4, 8, ... Parameters at a bound
//      whose gradient points outwards are held there for the step. I is
//      block-arrow (a dense block over the dense parameters, a 2 x 2 block per
//      gene, their cross terms), so the gene blocks are eliminated and each
//      step solves one system of the dense size with the Schur complement
//      (ml_block_arrow.cpp). A gene whose block is not positive enough (near a
//      saddle of its own likelihood, or on a plateau where its tumor part is
//      nearly invisible) is held out of that system and takes a trust-region
//      step of its own (stray_genes, trust_step), which it keeps if its
//      likelihood at the new purities is the higher.
// Stopping rule: the quadratic model's increase for the damped step, times
// (1 + lambda), is below tolerance per tumor cell (for lambda small that is
// the Newton decrement), or max_newton steps, or no step raises the
// likelihood enough. The iterations integrate the cells with the coarse rule until
// the rule holds, then go on with the full, verified integral until it holds
// again.
//
// Bounds and floors: the purities within the options' bounds, the tumor
// variances above their floor, r within its bounds; and, as safeguards the data
// never come near, each tumor mean within kMeanReach log2 units of the gene's
// tumor values and each tumor variance below kVarCeiling.
//
// State: none beyond the caller's objects. Progress and interrupts through
// output.cpp's hooks, on the calling thread. Callers: the fit (ml_fit.cpp) and
// the tests.
#include "ml_start_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base.h"
#include "math_small_matrix.h"
#include "output.h"

namespace korvel {
namespace {

// Damping: its value when the Newton steps begin, its bounds, and its least
// value after a failed step.
constexpr double kLambdaStart = 1.0;
constexpr double kLambdaMin = 1e-12;
constexpr double kLambdaMax = 1e12;
constexpr double kLambdaRetry = 1e-6;
// A joint step is taken when the likelihood rises by more than this share of
// the rise the quadratic model predicted (its gain ratio), as trust-region
// methods require (Nocedal & Wright 2006, "Numerical Optimization", 2nd ed.,
// Springer, algorithm 4.1; the Levenberg-Marquardt code of Moré, Garbow &
// Hillstrom 1980, "User guide for MINPACK-1", Argonne report ANL-80-74, takes
// 1e-4 as here). A step whose gain is a sliver of the prediction
// shows the model to be wrong at that length: taking it would leave the
// damping low and the next step as poor, where a retry with more damping
// takes a shorter step that the model predicts well.
constexpr double kLeastGainRatio = 1e-4;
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
// Starting values: the tumor share of a cell is taken as at least this much
// of its value.
constexpr double kLeastShare = 0.05;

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

}  // namespace

// --- Parameters in one vector ----------------------------------------------

// The layout of the gradient: the dense parameters, then per gene mu, omega.
std::vector<double> flatten(const MlPoint& x, int nd) {
  std::vector<double> v(static_cast<std::size_t>(nd) + 2 * x.mu.size());
  std::copy(x.theta.begin(), x.theta.end(), v.begin());
  if (static_cast<std::size_t>(nd) > x.theta.size()) v[x.theta.size()] = x.log_ratio;
  for (std::size_t g = 0; g < x.mu.size(); ++g) {
    v[static_cast<std::size_t>(nd) + 2 * g] = x.mu[g];
    v[static_cast<std::size_t>(nd) + 2 * g + 1] = x.omega[g];
  }
  return v;
}

void unflatten(const std::vector<double>& v, int nd, MlPoint* x) {
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(x->theta.size()), x->theta.begin());
  if (static_cast<std::size_t>(nd) > x->theta.size()) x->log_ratio = v[x->theta.size()];
  for (std::size_t g = 0; g < x->mu.size(); ++g) {
    x->mu[g] = v[static_cast<std::size_t>(nd) + 2 * g];
    x->omega[g] = v[static_cast<std::size_t>(nd) + 2 * g + 1];
  }
}

Range log_purity_range(const KorvelMlOptions& o) {
  return {std::log(o.purity_lower), std::log(o.purity_upper)};
}

Range log_ratio_range(const KorvelMlOptions& o) {
  return {std::log(o.ratio_lower), std::log(o.ratio_upper)};
}

// Safeguards that the data never come near, so that a gene whose tumor part
// the data cannot see (far below its normal part) has nowhere to run to.
Range tumor_mean_range(const MlData& data, int gene) {
  const int nt = data.tumors;
  const double* z = &data.z[static_cast<std::size_t>(gene) * nt];
  return {*std::min_element(z, z + nt) - kMeanReach, *std::max_element(z, z + nt) + kMeanReach};
}

Range log_tumor_var_range(const KorvelMlOptions& o) {
  return {std::log(o.tumor_var_floor), std::log(std::max(kVarCeiling, o.tumor_var_floor))};
}

Box box_of(const MlData& data, const KorvelMlOptions& o) {
  const int nt = data.tumors, nd = dense_size(data);
  Box b;
  const std::size_t n = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(data.genes);
  b.lo.resize(n);
  b.hi.resize(n);
  const Range purity = log_purity_range(o), variance = log_tumor_var_range(o);
  for (int j = 0; j < nt; ++j) {
    b.lo[static_cast<std::size_t>(j)] = purity.lo;
    b.hi[static_cast<std::size_t>(j)] = purity.hi;
  }
  if (data.matched) {
    const Range ratio = log_ratio_range(o);
    b.lo[static_cast<std::size_t>(nt)] = ratio.lo;
    b.hi[static_cast<std::size_t>(nt)] = ratio.hi;
  }
  for (int g = 0; g < data.genes; ++g) {
    const std::size_t at = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(g);
    const Range mean = tumor_mean_range(data, g);
    b.lo[at] = mean.lo;
    b.hi[at] = mean.hi;
    b.lo[at + 1] = variance.lo;
    b.hi[at + 1] = variance.hi;
  }
  return b;
}

// --- Genes that take steps of their own -----------------------------------

double ScaledBlock::least() const {
  if (n == 1) return a11;
  return eigen(Sym2{a11, a12, a22}).l1;
}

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
// quadratic model r' d - d' B d / 2 over ||D^1/2 d|| <= radius, that is of
// g' y - y' A y / 2 over ||y|| <= radius with y = D^1/2 d
// (trust_region_step, which completes the step to the boundary in Moré and
// Sorensen's hard case). Gives the step in the gradient's layout (mu,
// omega) and the model's increase.
double trust_step(const ScaledBlock& k, double radius, double* d_mu, double* d_om) {
  *d_mu = *d_om = 0.0;
  if (k.n == 0) return 0.0;
  double y1 = 0, y2 = 0;
  const double increase =
      trust_region_step(Sym2{k.a11, k.a12, k.a22}, k.g1, k.g2, k.n == 1, radius, &y1, &y2);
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

StartFit::StartFit(const MlData& data, const KorvelMlOptions& options, const Box& box, int start,
                   int starts)
    : data_(data), o_(options), box_(box), start_(start), starts_(starts), best_(-kInf),
      damping_(kLambdaStart, kLambdaMin, kLambdaRetry, kLambdaMax) {}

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
  const double ratio = data_.matched ? std::exp(x->log_ratio) : 1.0;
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
    if (data_.matched) x_.log_ratio = std::log(pass.em_ratio);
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
  std::vector<char> held = held_at(box_, v_, cur_.grad);
  std::vector<double> stray_gain;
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
      const double lambda = damping_.lambda();
      if (!damped_step(cur_.info, cur_.grad, cur_.scale, lambda, joint, &delta, &increase)) {
        if (!damping_.refused()) break;
        continue;
      }
      if ((increase + stray_increase) * (1.0 + lambda) < tolerance) {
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
        req.alternative_gain = &stray_gain;
      }
      evaluate(next_, req, &trial_);
      // The gain of the joint step alone: the stray genes' steps are kept only
      // where they raise their gene's likelihood, so they need no test, and
      // their gains are not the joint model's to claim.
      double joint_gain = trial_.loglik - cur_.loglik;
      for (std::size_t g = 0; any_stray && g < static_cast<std::size_t>(ng); ++g) {
        joint_gain -= stray_gain[g];
      }
      const bool taken = increase > 0 ? joint_gain > kLeastGainRatio * increase
                                      : trial_.loglik >= cur_.loglik;
      if (taken) {
        for (std::size_t g = 0; any_stray && g < static_cast<std::size_t>(ng); ++g) {
          if (stray[g] == 0) continue;
          const std::size_t at = static_cast<std::size_t>(nd) + 2 * g;
          if (stray_gain[g] > 0) {
            w[at] = alternative[2 * g];
            w[at + 1] = alternative[2 * g + 1];
            radius_[g] = std::min(2 * radius_[g], kRadiusMax);
          } else {
            radius_[g] = std::max(0.25 * radius_[g], kRadiusMin);
          }
        }
        // Nielsen's rule: the better the quadratic model predicted the gain,
        // the more the damping falls.
        damping_.taken(increase > 0 ? joint_gain / increase : 1.0);
        v_ = std::move(w);
        unflatten(v_, nd, &x_);
        std::swap(cur_, trial_);
        moved = true;
        break;
      }
      if (!damping_.refused()) break;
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
      result_.stop = converged ? KORVEL_ML_STOP_CONVERGED : KORVEL_ML_STOP_NO_GAIN;
      stopped_ = true;
      break;
    }
    ++result_.iterations;
  }
  if (!stopped_ && newton_steps_ >= o_.max_newton) {
    result_.stop = KORVEL_ML_STOP_STEP_LIMIT;
    stopped_ = true;
  }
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

}  // namespace korvel
