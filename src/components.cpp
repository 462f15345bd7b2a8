// Component estimates: per gene, the mean and variance of the normal component
// (from the pure normal samples) and of the tumor component (from the mixed
// samples and their current proportions pi).
//
// Scales: getnormal_raw leaves muN/varN on the linear scale, getnormal_log on
// the log2 scale (whichever ran last decides); muT/varT are always log2.
// gettumor_raw needs the linear muN in the unmatched design; gettumor_log needs
// the log2 muN. Each mean is the sum over samples in ascending order divided by
// the sample count; each variance the sum of squared deviations from the final
// mean divided by the count less one.
// Callers: korvelft and the objectives of the joint fits.
#include <cmath>

#include "internal.h"

namespace korvel {
namespace {

// Linear remainder threshold of gettumor_raw: one unit of linear expression.
constexpr double kLinearFloor = 1.0;
// Log2 remainder threshold of gettumor_log.
constexpr double kLog2Floor = 0.1;

// Normal-component estimates from the pure normal samples (group code 0), with
// value(s, g) the observation on the estimator's scale.
template <class Value>
void normal_estimates(Value value) {
  double* mu = p->muN;
  double* var = p->varN;
  const double n = static_cast<double>(fNorm);
  const double n1 = static_cast<double>(fNorm - 1);
  for (int g = 0; g < nG; ++g) {
    double sum = 0.0;
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] == 0) sum += value(s, g);
    }
    mu[g] = sum / n;
  }
  for (int g = 0; g < nG; ++g) {
    double sum = 0.0;
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] == 0) {
        const double d = value(s, g) - mu[g];
        sum += d * d;
      }
    }
    var[g] = sum / n1;
  }
}

// Tumor-component estimates from the mixed samples (group code 1), with
// tumor(s, g) the per-cell log2 tumor value. The divisors count every sample
// that is not pure normal.
template <class Tumor>
void tumor_estimates(Tumor tumor) {
  double* mu = p->muT;
  double* var = p->varT;
  const double n = static_cast<double>(nS - fNorm);
  const double n1 = static_cast<double>(nS - fNorm - 1);
  for (int g = 0; g < nG; ++g) {
    double sum = 0.0;
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] == 1) sum += tumor(s, g, true);
    }
    mu[g] = sum / n;
  }
  for (int g = 0; g < nG; ++g) {
    double sum = 0.0;
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] == 1) {
        const double d = tumor(s, g, false) - mu[g];
        sum += d * d;
      }
    }
    var[g] = sum / n1;
  }
}

}  // namespace

void getnormal_raw() {
  normal_estimates([](int s, int g) { return FD[s][g]; });
}

void getnormal_log() {
  normal_estimates([](int s, int g) { return std::log2(FD[s][g]); });
}

void gettumor_raw(int matched) {
  for (int g = 0; g < nG; ++g) caluse[g] = 0;
  nCalc = 0;
  const double* pi = p->pi;
  if (matched != 0) {
    // The normal expression of a cell is the observation of the row before it,
    // the same patient's pure normal sample. A mixed sample in row 0 has no row
    // before it: its cells count as not informative and take their observation.
    tumor_estimates([pi](int s, int g, bool) {
      const double y = FD[s][g];
      if (s > 0) {
        const double r = y - (1.0 - pi[s]) * FD[s - 1][g];
        if (r > kLinearFloor) return std::log2(r / pi[s]);
      }
      return std::log2(y);
    });
    return;
  }
  const double* mu_n = p->muN;
  // Informative cells are counted and marked in the mean pass only.
  tumor_estimates([pi, mu_n](int s, int g, bool count) {
    const double y = FD[s][g];
    const double r = y - (1.0 - pi[s]) * mu_n[g];
    if (r > kLinearFloor) {
      if (count) {
        ++nCalc;
        caluse[g] = 1;
      }
      return std::log2(r / pi[s]);
    }
    return std::log2(y);
  });
}

void gettumor_log() {
  const double* pi = p->pi;
  const double* mu_n = p->muN;
  tumor_estimates([pi, mu_n](int s, int g, bool) {
    const double y = std::log2(FD[s][g]);
    const double d = y - (1.0 - pi[s]) * mu_n[g];
    return d > kLog2Floor ? d / pi[s] : y;
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API void getnormal_raw(void) {
  korvel::guard_void("getnormal_raw", [] { korvel::getnormal_raw(); });
}

KORVEL_API void getnormal_log(void) {
  korvel::guard_void("getnormal_log", [] { korvel::getnormal_log(); });
}

KORVEL_API void gettumor_raw(int matched) {
  korvel::guard_void("gettumor_raw", [&] { korvel::gettumor_raw(matched); });
}

KORVEL_API void gettumor_log(void) {
  korvel::guard_void("gettumor_log", [] { korvel::gettumor_log(); });
}

}  // extern "C"
