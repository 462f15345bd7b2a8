// korvel: the command-line front end of korvelv1.
//
// It reads the expression, groups and (for the reference road) reference
// tables, checks them, runs the library once and writes purity.tsv,
// tumor_expression.tsv and genes.tsv into the output folder. Every bad input
// is found before the library is called and gets one line on standard error
// that names the file, line and column; nothing is written then.
//
// Exit status: 0 done; 1 the run failed; 2 bad input or usage; a caught
// signal ends the process as that signal would, after the clean-up.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "results.h"
#include "session.h"
#include "tables.h"

#ifndef KORVEL_VERSION
#define KORVEL_VERSION "unknown"
#endif

namespace {

using namespace korvel_cli;

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

void error_line(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvel: %s\n", text.c_str());
}

void warning_line(const std::string& text) { error_line("warning: " + text); }

std::string settings_line(const Expression& expr, const std::vector<int>& groups,
                          const Options& o) {
  int tumors = 0;
  for (int g : groups) tumors += g == kTumor ? 1 : 0;
  const int normals = static_cast<int>(groups.size()) - tumors;
  std::string line = std::to_string(normals) + " normal and " + std::to_string(tumors) +
                     " tumor samples, " + std::to_string(expr.gene_count()) + " genes; ";
  if (o.reference_method) {
    line += "reference fit";
  } else {
    line += "joint fit, " + std::to_string(o.starts) + (o.starts == 1 ? " start, " : " starts, ") +
            (o.integration == 1 ? "fixed" : "adaptive") + " integration";
  }
  return line + ", " + (o.matched ? "matched" : "unmatched") + " design\n";
}

int run(const std::vector<std::string>& args) {
  Options o;
  try {
    o = parse_options(args);
  } catch (const UsageError& e) {
    error_line(std::string(e.what()) + " (see korvel --help)");
    return kExitBadInput;
  }
  if (o.help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("korvel %s\n", KORVEL_VERSION);
    return 0;
  }

  Expression expr;
  std::vector<int> groups;
  std::vector<double> reference;
  try {
    expr = parse_expression(read_file(o.expr), o.expr);
    groups = parse_groups(read_file(o.groups), o.groups, expr, o.expr);
    check_design(groups, o.matched, expr, o.expr, o.groups);
    if (o.reference_method) {
      reference = parse_reference(read_file(o.reference), o.reference, expr, o.expr);
    }
  } catch (const InputError& e) {
    error_line(e.what());
    return kExitBadInput;
  }

  // From here korvel makes things on disk, so a signal is caught and the run
  // stops through the library's interrupt poll, leaving nothing behind.
  catch_signals();
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<OutputFolder> folder;
  try {
    folder = std::make_unique<OutputFolder>(o.out);
  } catch (const InputError& e) {
    error_line(e.what());
    return kExitBadInput;
  }

  DisplayMode display = DisplayMode::kSilent;
  if (o.verbosity == Verbosity::kNormal) {
    display = ::isatty(STDOUT_FILENO) ? DisplayMode::kTerminal : DisplayMode::kLines;
  }
  if (o.verbosity != Verbosity::kQuiet) {
    std::fputs(settings_line(expr, groups, o).c_str(), stdout);
    std::fflush(stdout);
  }

  RunOutcome outcome;
  try {
    outcome = run_library(expr, groups, reference, o, display);
  } catch (const std::runtime_error& e) {
    folder->discard();
    error_line(e.what());
    return kExitFailed;
  }
  if (outcome.end == RunEnd::kInterrupted || caught_signal() != 0) {
    folder->discard();
    error_line("interrupted; nothing was written");
    die_of_signal(caught_signal() != 0 ? caught_signal() : SIGINT);
  }
  if (outcome.end == RunEnd::kFailed) {
    folder->discard();
    error_line("the run failed; nothing was written");
    return kExitFailed;
  }

  std::vector<std::string> warnings;
  if (outcome.fitted && !(outcome.best > kLikelihoodFloor)) {
    warnings.push_back(
        std::string("no cell informed the likelihood of any start, so the purities are "
                    "not fitted to the data") +
        (o.matched ? " (the joint fit finds none in the matched design; --method reference "
                     "fits each sample to a reference profile)"
                   : ""));
  }
  const std::vector<OutputFile> files = format_results(expr, groups, outcome.results, warnings);
  if (caught_signal() != 0) {
    folder->discard();
    error_line("interrupted; nothing was written");
    die_of_signal(caught_signal());
  }
  try {
    folder->write(files);
  } catch (const std::runtime_error& e) {
    error_line(std::string(e.what()) + "; nothing was written");
    return kExitFailed;
  }
  for (const std::string& w : warnings) warning_line(w);
  if (o.verbosity != Verbosity::kQuiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("wrote purity.tsv, tumor_expression.tsv and genes.tsv to %s (%.1f s)\n",
                o.out.c_str(), seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = run(args);
  if (std::fflush(stdout) != 0 && code == 0) return kExitFailed;
  return code;
}
