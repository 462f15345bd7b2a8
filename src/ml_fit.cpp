// The exact maximum-likelihood fit of the mixing model (the model and its
// derivatives: ml_passes.cpp), and its C entry points
// korvel_ml_default_options and korvel_ml_fit.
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
//      max(1/3, 1 - (2 q - 1)^3), q the ratio of the gain to the model's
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
// Reproducibility: the passes (ml_passes.cpp) and the block-arrow solver
// (block_arrow.cpp) give the same bits at every thread count, and everything
// else here runs on the calling thread.
//
// State: none beyond the caller's objects. Progress and interrupts through
// output.cpp's hooks, on the calling thread.
#include "ml_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "block_arrow.h"
#include "internal.h"
#include "ml_passes.h"

namespace korvel {
namespace {

const double kDefaultStarts[] = {0.3, 0.5, 0.7};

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
// Starting values: the tumor share of a cell is taken as at least this much
// of its value.
constexpr double kLeastShare = 0.05;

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
        const double gain_ratio = (trial_.loglik - cur_.loglik) / (increase + stray_increase);
        const double r = 2 * std::min(gain_ratio, 1.0) - 1;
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

// --- Checks and the whole fit ---------------------------------------------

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
    x.log_ratio = data.matched ? std::log(options.ratio_start) : 0.0;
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
    x.log_ratio = best.log_ratio;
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
  fit.matched_ratio = data.matched ? std::exp(best.log_ratio) : kNaN;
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

void write_ml_result(const MlFit& fit, int n_samples, int n_genes, KorvelMlResult* r) {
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
    write_ml_result(fit, n_samples, n_genes, r);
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
