// Shared helpers of the C++ tests: capture of the library's output, whole runs
// from given generator words, run inputs and the exact fits' problems drawn
// from the model by the shared generator, and, for the tests of the
// seed-file route, a private working directory with a seed file.
#ifndef KORVEL_TEST_SUPPORT_H
#define KORVEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ml_block_arrow.h"
#include "ml_passes.h"
#include "model_data.h"
#include "parallel.h"
#include "run_state.h"

namespace korvel_test {

// A fresh temporary directory that is the working directory for the lifetime
// of the object; the previous working directory is restored afterwards. Only
// the tests of korvelft's seed file need one.
class TempWorkDir {
 public:
  TempWorkDir() : old_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    dir_ = buf.data();
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  void write_seed(const std::string& text) const {
    std::ofstream(dir_ / "seed.dat") << text;
  }
  void write_seed(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    write_seed(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "\n");
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

// Collects everything the library prints, per channel, while it lives.
class OutputCapture {
 public:
  OutputCapture() {
    out_ = std::string();
    err_ = std::string();
    korvel_set_output(&OutputCapture::write, nullptr);
  }
  ~OutputCapture() { korvel_set_output(nullptr, nullptr); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void clear() {
    out_.clear();
    err_.clear();
  }

 private:
  static void write(int channel, const char* text) {
    (channel == KORVEL_CHANNEL_OUT ? out_ : err_) += text;
  }
  static inline std::string out_;
  static inline std::string err_;
};

// The inputs of one run. expr holds the log2 value of sample s and gene g at
// s * genes + g (genes x samples, column-major); seed holds the generator words
// cong, xsh, sreg.
struct RunInput {
  std::vector<double> expr;
  std::vector<int> groups;
  int genes = 0;
  int bits = 64;
  int matched = 0;
  int method = 0;  // 0 joint fit, 1 reference fit
  std::vector<double> ref;  // genes x 2: means, then variances
  int starts = 1;
  int human = 1;
  std::array<std::uint64_t, 3> seed = {1, 2, 3};
};

struct RunOutput {
  std::vector<double> purity;
  std::vector<double> result;  // samples x genes, column-major: g * samples + s
  int status = -1;
};

enum class SeedRoute { kWords, kFile };

// Runs the exported entry point: korvelft_seeded with in.seed, or, for the
// tests of the seed file, korvelft, which reads "seed.dat" in the working
// directory. purity_fill is what the caller's proportions array holds before
// the call.
inline RunOutput run_korvelft(const RunInput& in, double purity_fill = -7.0,
                              SeedRoute route = SeedRoute::kWords) {
  RunOutput out;
  const int samples = static_cast<int>(in.groups.size());
  out.purity.assign(static_cast<std::size_t>(samples), purity_fill);
  out.result.assign(static_cast<std::size_t>(samples) * static_cast<std::size_t>(in.genes),
                    -7.0);
  std::vector<double> ref = in.ref;
  if (ref.empty()) ref.assign(2 * static_cast<std::size_t>(in.genes) + 1, 0.0);
  if (route == SeedRoute::kFile) {
    korvelft(in.expr.data(), in.groups.data(), &samples, &in.genes, &in.bits, &in.matched,
             &in.method, ref.data(), &in.starts, &in.human, out.purity.data(),
             out.result.data());
  } else {
    korvelft_seeded(in.expr.data(), in.groups.data(), &samples, &in.genes, &in.bits,
                    &in.matched, &in.method, ref.data(), &in.starts, &in.human,
                    out.purity.data(), out.result.data(), in.seed.data());
  }
  korvel_status(&out.status);
  return out;
}

// A run of data drawn from the model by the shared generator, with the true
// tumor means and variances as the reference profile.
inline RunInput model_run_input(const korvel_synth::ModelData& d) {
  RunInput in;
  in.expr = d.expr;
  in.groups = d.groups;
  in.genes = d.genes;
  in.matched = d.matched ? 1 : 0;
  in.ref = d.mu_t;
  in.ref.insert(in.ref.end(), d.var_t.begin(), d.var_t.end());
  return in;
}

// A draw of the shared generator for the exact and empirical-Bayes fits:
// normals normal and tumors tumor samples on genes genes (matched: the
// first tumors normal samples paired with them, the rest after them).
inline korvel_synth::ModelData model_draw(int normals, int tumors, int genes, bool matched,
                                          std::uint64_t seed) {
  korvel_synth::ModelSpec spec;
  spec.normals = normals;
  spec.tumors = tumors;
  spec.genes = genes;
  spec.matched = matched;
  spec.seed = seed;
  return korvel_synth::draw_model_data(spec);
}

// The exact fit's default options.
inline KorvelMlOptions ml_defaults() {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  return o;
}

// The fit's problem of a draw, in its design.
inline korvel::MlProblem problem_of(const korvel_synth::ModelData& d) {
  korvel::MlProblem p;
  p.data = d.expr.data();
  p.groups = d.groups.data();
  p.samples = static_cast<int>(d.groups.size());
  p.genes = d.genes;
  p.matched = d.matched;
  return p;
}

// A block-arrow matrix as one dense symmetric matrix over its layout (the
// dense parameters, then per gene its two), row-major.
inline std::vector<double> dense_of(const korvel::BlockArrow& b) {
  const int nd = b.dense, n = nd + 2 * b.genes;
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  auto at = [&](int i, int k) -> double& { return m[static_cast<std::size_t>(i) * n + k]; };
  for (int i = 0; i < nd; ++i) {
    for (int k = 0; k < nd; ++k) at(i, k) = b.dd[static_cast<std::size_t>(i) * nd + k];
  }
  for (int g = 0; g < b.genes; ++g) {
    const int r = nd + 2 * g;
    at(r, r) = b.gene[3 * g];
    at(r, r + 1) = at(r + 1, r) = b.gene[3 * g + 1];
    at(r + 1, r + 1) = b.gene[3 * g + 2];
    for (int i = 0; i < nd; ++i) {
      for (int c = 0; c < 2; ++c) {
        at(i, r + c) = at(r + c, i) = b.cross[(static_cast<std::size_t>(g) * nd + i) * 2 + c];
      }
    }
  }
  return m;
}

// Splits text into lines (the final newline ends the last line).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Bit pattern of a double, for exact comparisons that also hold for NaN.
inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Builds the run state as the loader leaves it, from group codes and one row
// of linear values per sample, every gene in use; the previous state is
// released first.
inline void load_state(const std::vector<int>& groups,
                       const std::vector<std::vector<double>>& rows) {
  korvel::release_run_state();
  nS = static_cast<int>(groups.size());
  nG = static_cast<int>(rows.front().size());
  korvel::allocate_run_state();
  korvel::initialSet(p);
  fNorm = 0;
  for (int s = 0; s < nS; ++s) {
    Dgroup[s] = groups[s];
    fNorm += groups[s] == 0;
    for (int g = 0; g < nG; ++g) FD[s][g] = rows[s][g];
  }
  intx = nS - fNorm;
  for (int g = 0; g < nG; ++g) use[g] = 1;
}

// A fixture for tests that change the library's process-wide settings: each
// test ends with the library as a process starts with it (every core, the
// default block work, the standard streams, no progress hook), so that a test
// leaves nothing behind for the next or for its own repeat.
class LibrarySettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    int all = 0;
    korvel_set_threads(&all);
    korvel::set_min_block_work(korvel::kDefaultBlockWork);
    korvel_set_output(nullptr, nullptr);
    korvel_set_progress(nullptr);
  }
};

// A fixture that starts and ends every test with a released run state.
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { korvel::release_run_state(); }
  void TearDown() override { korvel::release_run_state(); }
};

}  // namespace korvel_test

#endif  // KORVEL_TEST_SUPPORT_H
