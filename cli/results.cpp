// The output files of korvel (see results.h).
#include "results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel_cli {
namespace {

// At most this many names are listed in a warning; the rest are counted.
constexpr std::size_t kNamesShown = 10;

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesShown) {
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  }
  return out;
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of text to fd, resuming after a signal.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::vector<OutputFile> format_results(const Expression& expr, const std::vector<int>& groups,
                                       const Results& results,
                                       std::vector<std::string>& warnings) {
  const std::size_t ns = expr.samples.size();
  const std::size_t ng = expr.genes.size();
  std::vector<std::size_t> tumors;
  for (std::size_t s = 0; s < ns; ++s) {
    if (groups[s] == kTumor) tumors.push_back(s);
  }

  std::string purity = "sample\tpurity\n";
  std::vector<std::string> bad_purity;
  for (std::size_t s : tumors) {
    const double v = results.purity[s];
    purity += expr.samples[s] + "\t" + format_number(v) + "\n";
    if (!std::isfinite(v)) bad_purity.push_back(expr.samples[s]);
  }
  if (!bad_purity.empty()) {
    warnings.push_back("purity.tsv: the purity of " +
                       count(bad_purity.size(), "sample", "samples") +
                       " is not a finite number: " + name_list(bad_purity));
  }

  std::string tumor = "gene";
  for (std::size_t s : tumors) tumor += "\t" + expr.samples[s];
  tumor += "\n";
  std::size_t bad_cells = 0;
  std::vector<std::string> bad_genes;
  std::vector<bool> sample_bad(ns, false);
  for (std::size_t g = 0; g < ng; ++g) {
    tumor += expr.genes[g];
    bool gene_bad = false;
    for (std::size_t s : tumors) {
      const double v = results.matrix[g * ns + s];
      tumor += "\t" + format_number(v);
      if (!std::isfinite(v)) {
        ++bad_cells;
        gene_bad = true;
        sample_bad[s] = true;
      }
    }
    tumor += "\n";
    if (gene_bad) bad_genes.push_back(expr.genes[g]);
  }
  if (bad_cells > 0) {
    std::vector<std::string> bad_samples;
    for (std::size_t s : tumors) {
      if (sample_bad[s]) bad_samples.push_back(expr.samples[s]);
    }
    warnings.push_back("tumor_expression.tsv: " +
                       count(bad_cells, "value is not a finite number",
                             "values are not finite numbers") +
                       ", in " + count(bad_genes.size(), "gene", "genes") + " (" +
                       name_list(bad_genes) + ") of " +
                       count(bad_samples.size(), "sample", "samples") + " (" +
                       name_list(bad_samples) + ")");
  }

  std::string genes = "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n";
  std::vector<std::string> bad_estimates;
  std::vector<std::string> flat_genes;
  for (std::size_t g = 0; g < ng; ++g) {
    const double v[4] = {results.normal_mean[g], results.normal_var[g], results.tumor_mean[g],
                         results.tumor_var[g]};
    // A variance of 0 (all values of the gene equal in a group) leaves the
    // densities undefined: the gene's deconvolved values are then no estimate.
    if (v[1] == 0 || v[3] == 0) flat_genes.push_back(expr.genes[g]);
    genes += expr.genes[g];
    bool bad = false;
    for (double x : v) {
      genes += "\t" + format_number(x);
      if (!std::isfinite(x)) bad = true;
    }
    genes += "\n";
    if (bad) bad_estimates.push_back(expr.genes[g]);
  }
  if (!bad_estimates.empty()) {
    warnings.push_back("genes.tsv: the estimates of " +
                       count(bad_estimates.size(), "gene include", "genes include") +
                       " values that are not finite numbers: " + name_list(bad_estimates));
  }
  if (!flat_genes.empty()) {
    warnings.push_back("genes.tsv: " + count(flat_genes.size(), "gene has", "genes have") +
                       " a normal or tumor variance of 0, so their deconvolved values are no "
                       "estimates: " + name_list(flat_genes));
  }

  return {{"purity.tsv", purity}, {"tumor_expression.tsv", tumor}, {"genes.tsv", genes}};
}

OutputFolder::OutputFolder(const std::string& path) : shown_(path) {
  // Make the missing folders of the path, outermost first.
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;  // the root, or "//"
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        discard();
        throw InputError("cannot use " + shown_ + " as the output folder: " + prefix +
                         " is not a folder");
      }
      continue;
    }
    char made[PATH_MAX];
    if (errno != ENOENT || ::mkdir(prefix.c_str(), 0777) != 0 ||
        ::realpath(prefix.c_str(), made) == nullptr) {
      const std::string why = error_text("cannot make the output folder " + shown_);
      discard();
      throw InputError(why);
    }
    // Absolute, so that the clean-up finds it from any working directory.
    created_.push_back(made);
  }

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    const std::string why = error_text("cannot use the output folder " + shown_);
    discard();
    throw InputError(why);
  }
  path_ = resolved;

  // A file that can be made now can be made after the run, so the run does not
  // start when its results would have nowhere to go.
  int fd = -1;
  const std::string probe = make_temporary("korvel-probe", fd);
  if (probe.empty()) {
    const std::string why = error_text("cannot write to the output folder " + shown_);
    discard();
    throw InputError(why);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  temporaries_.clear();
}

// A new file ".<name>.<pid>.<k>.tmp" in the folder, opened for writing with the
// permissions that a plain new file gets (0666 less the umask). Returns its
// path, or "" with errno set.
std::string OutputFolder::make_temporary(const std::string& name, int& fd) {
  for (int k = 0; k < 1000; ++k) {
    const std::string p = path_ + "/." + name + "." + std::to_string(::getpid()) + "." +
                          std::to_string(k) + ".tmp";
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporaries_.push_back(p);
      return p;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

void OutputFolder::write(const std::vector<OutputFile>& files) {
  std::vector<std::string> names;
  for (const OutputFile& f : files) {
    int fd = -1;
    const std::string temp = make_temporary(f.name, fd);
    if (temp.empty()) {
      const std::string why = error_text("cannot write to the output folder " + shown_);
      discard();
      throw std::runtime_error(why);
    }
    // fsync before the rename, so that after a crash the name holds either the
    // old file or the whole new one.
    int err = 0;
    if (!write_all(fd, f.content) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      errno = err;
      const std::string why = error_text("cannot write " + shown_ + "/" + f.name);
      discard();
      throw std::runtime_error(why);
    }
    names.push_back(temp);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string target = path_ + "/" + files[i].name;
    if (::rename(names[i].c_str(), target.c_str()) != 0) {
      const std::string why = error_text("cannot write " + shown_ + "/" + files[i].name);
      discard();
      throw std::runtime_error(why);
    }
    temporaries_.erase(std::find(temporaries_.begin(), temporaries_.end(), names[i]));
  }
  written_ = true;
}

void OutputFolder::discard() {
  for (const std::string& t : temporaries_) ::unlink(t.c_str());
  temporaries_.clear();
  if (!written_) {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }
}

}  // namespace korvel_cli
