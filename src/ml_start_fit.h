// The exact fit from one start (namespace korvel, ml_start_fit.cpp): the
// bounds of every parameter, the alternation rounds, the damped Newton steps
// on all parameters together and, for the genes whose block is not positive
// enough for a joint step, their trust-region steps of their own. The fit
// (ml_fit.cpp) runs one StartFit per start and compares them.
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted.
#ifndef KORVEL_ML_START_FIT_H
#define KORVEL_ML_START_FIT_H

#include <vector>

#include "korvelv1.h"
#include "math_small_matrix.h"
#include "ml_block_arrow.h"
#include "ml_passes.h"

namespace korvel {

// How one start's fit went (the counts as in KorvelMlResult).
struct MlStart {
  double start_purity = 0;
  double loglik = 0;
  int iterations = 0;
  int evaluations = 0;
  double gradient_norm = 0;
  bool converged = false;
  // Why it stopped (KORVEL_ML_STOP_*): a start that has not stopped when the
  // starts are compared stops there.
  int stop = KORVEL_ML_STOP_SCREENED;
};

// The parameters in the gradient's layout: the dense parameters, then per
// gene mu, omega.
std::vector<double> flatten(const MlPoint& x, int nd);
void unflatten(const std::vector<double>& v, int nd, MlPoint* x);

// The bounds of the parameters on their scales, which both fits take: the
// log purities' and the log variance ratio's from the options; a gene's
// tumor mean within kMeanReach of its tumor values and its log tumor
// variance from the floor of the options to kVarCeiling (ml_start_fit.cpp).
struct Range {
  double lo, hi;
};
Range log_purity_range(const KorvelMlOptions& options);
Range log_ratio_range(const KorvelMlOptions& options);
Range tumor_mean_range(const MlData& data, int gene);
Range log_tumor_var_range(const KorvelMlOptions& options);

// The bounds of every parameter, in the gradient's layout.
struct Box {
  std::vector<double> lo, hi;
};
Box box_of(const MlData& data, const KorvelMlOptions& options);

// A gene block B over the gene's free parameters, scaled by the damping's
// scale D: A = D^-1/2 B D^-1/2 and g = D^-1/2 r, r the gene's gradient.
struct ScaledBlock {
  int n = 0;                 // free parameters: 0, 1 or 2
  double a11 = 0, a12 = 0, a22 = 0, g1 = 0, g2 = 0;
  double s1 = 1, s2 = 1;     // D^-1/2 of the free parameters
  bool free_mu = true;       // with one free parameter: it is mu (else omega)
  // The least eigenvalue of the scaled block.
  double least() const;
};

// Gene g's block of info over its parameters that held leaves free, scaled
// by scale, with its gradient.
ScaledBlock scaled_block(const BlockArrow& info, const std::vector<double>& grad,
                         const std::vector<double>& scale, const std::vector<char>& held, int g);

// The genes whose scaled block is not positive enough for a joint Newton
// step: they take trust-region steps of their own (trust_step).
std::vector<char> stray_genes(const BlockArrow& info, const std::vector<double>& grad,
                              const std::vector<double>& scale, const std::vector<char>& held);

// The maximiser d of the quadratic model r' d - d' B d / 2 of a gene block
// within ||D^1/2 d|| <= radius: the step (d_mu, d_om), in the gradient's
// layout, and the model's increase.
double trust_step(const ScaledBlock& k, double radius, double* d_mu, double* d_om);

// The fit from one start, in stages that the fit interleaves with the other
// starts': begin, then steps (as often as wanted), then finish.
class StartFit {
 public:
  // data, options and box must outlive the fit. start and starts number it
  // for the progress hook.
  StartFit(const MlData& data, const KorvelMlOptions& options, const Box& box, int start,
           int starts);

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
  double best_;
  // The coarse rule until the stopping rule holds with it, then the full one.
  bool coarse_ = true;
  // The state of the Newton steps.
  MlPoint x_, next_;
  std::vector<double> v_;  // x_ in the gradient's layout
  Pass cur_, trial_;
  bool have_cur_ = false, stopped_ = false;
  int newton_steps_ = 0;
  Damping damping_;
  std::vector<double> radius_;
  MlStart result_;
};

}  // namespace korvel

#endif  // KORVEL_ML_START_FIT_H
