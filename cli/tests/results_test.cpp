// korvel's output files: their layout, numbers that read back exactly, the
// warnings for values that are not numbers, and the output folder's
// write-then-rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "results.h"

namespace korvel_cli {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatNumber, ReadsBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 4.9e-324, 1.7976931348623157e308, 0.0, -0.0}) {
    const std::string text = format_number(v);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  EXPECT_EQ(format_number(0.1), "0.10000000000000001");
  EXPECT_EQ(format_number(3.0), "3");
  EXPECT_EQ(format_number(kNaN), "NaN");
  EXPECT_EQ(format_number(kInf), "Inf");
  EXPECT_EQ(format_number(-kInf), "-Inf");
}

// Four samples N1 T1 N2 T2 (T2 and T1 are the tumor samples), two genes.
struct Fixture {
  Expression expr = parse_expression("gene\tN1\tT1\tN2\tT2\nGa\t1\t2\t3\t4\nGb\t5\t6\t7\t8\n",
                                     "e.tsv");
  std::vector<int> groups{kNormal, kTumor, kNormal, kTumor};
  Results results;
  Fixture() {
    results.purity = {kNaN, 0.25, kNaN, 0.5};
    // gene g, sample s at g * 4 + s
    results.matrix = {10, 11, 12, 13, 20, 21, 22, 23};
    results.normal_mean = {1.5, 2.5};
    results.normal_var = {0.5, 0.75};
    results.tumor_mean = {3.5, 4.5};
    results.tumor_var = {0.125, 1};
  }
};

TEST(FormatResults, ThreeTablesOfTumorSamplesAndGenes) {
  Fixture f;
  std::vector<std::string> warnings;
  const std::vector<OutputFile> files = format_results(f.expr, f.groups, f.results, warnings);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "purity.tsv");
  EXPECT_EQ(files[0].content, "sample\tpurity\nT1\t0.25\nT2\t0.5\n");
  EXPECT_EQ(files[1].name, "tumor_expression.tsv");
  EXPECT_EQ(files[1].content, "gene\tT1\tT2\nGa\t11\t13\nGb\t21\t23\n");
  EXPECT_EQ(files[2].name, "genes.tsv");
  EXPECT_EQ(files[2].content,
            "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n"
            "Ga\t1.5\t0.5\t3.5\t0.125\n"
            "Gb\t2.5\t0.75\t4.5\t1\n");
  EXPECT_TRUE(warnings.empty());
}

TEST(FormatResults, ValuesThatAreNotNumbersAreWrittenAndNamed) {
  Fixture f;
  f.results.purity[3] = kNaN;
  f.results.matrix[4 + 1] = kNaN;   // gene Gb, sample T1
  f.results.matrix[4 + 3] = -kInf;  // gene Gb, sample T2
  f.results.tumor_var[0] = kNaN;
  f.results.matrix[0] = kNaN;  // a normal sample's entry is not written out
  std::vector<std::string> warnings;
  const std::vector<OutputFile> files = format_results(f.expr, f.groups, f.results, warnings);
  EXPECT_EQ(files[0].content, "sample\tpurity\nT1\t0.25\nT2\tNaN\n");
  EXPECT_EQ(files[1].content, "gene\tT1\tT2\nGa\t11\t13\nGb\tNaN\t-Inf\n");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "purity.tsv: the purity of 1 sample is not a finite number: T2",
                          "tumor_expression.tsv: 2 values are not finite numbers, in 1 gene (Gb) "
                          "of 2 samples (T1, T2)",
                          "genes.tsv: the estimates of 1 gene include values that are not "
                          "finite numbers: Ga"}));
}

TEST(FormatResults, GenesWithoutVarianceAreNamed) {
  Fixture f;
  f.results.normal_var[1] = 0.0;  // Gb: all normal values equal
  f.results.tumor_var[0] = 0.0;   // Ga: all tumor values equal
  std::vector<std::string> warnings;
  format_results(f.expr, f.groups, f.results, warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "genes.tsv: 2 genes have a normal or tumor variance of 0, so their "
                          "deconvolved values are no estimates: Ga, Gb"}));
}

TEST(FormatResults, LongListsOfNamesAreCut) {
  std::string text = "gene\tN1\tN2";
  for (int t = 1; t <= 12; ++t) text += "\tT" + std::to_string(t);
  text += "\nG\t1\t1";
  for (int t = 1; t <= 12; ++t) text += "\t1";
  text += "\n";
  const Expression expr = parse_expression(text, "e.tsv");
  std::vector<int> groups(14, kTumor);
  groups[0] = groups[1] = kNormal;
  Results r;
  r.purity.assign(14, kNaN);
  r.matrix.assign(14, 1.0);
  r.normal_mean = r.normal_var = r.tumor_mean = r.tumor_var = {1.0};
  std::vector<std::string> warnings;
  format_results(expr, groups, r, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "purity.tsv: the purity of 12 samples is not a finite number: T1, T2, T3, T4, T5, T6, "
            "T7, T8, T9, T10 and 2 more");
}

// A private scratch folder for the output-folder tests.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-cli-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    dir_ = buf.data();
  }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFolder, MakesMissingFoldersAndRenamesCompleteFiles) {
  Scratch s;
  const fs::path out = s.dir() / "a" / "b";
  {
    OutputFolder folder(out.string());
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(entries(out).empty());  // the probe file is gone
    folder.write({{"purity.tsv", "x\n"}, {"genes.tsv", "y\n"}});
  }
  EXPECT_EQ(entries(out), (std::vector<std::string>{"genes.tsv", "purity.tsv"}));
  EXPECT_EQ(slurp(out / "purity.tsv"), "x\n");

  // A second run replaces the files.
  {
    OutputFolder folder(out.string() + "/");
    folder.write({{"purity.tsv", "z\n"}});
  }
  EXPECT_EQ(slurp(out / "purity.tsv"), "z\n");
  EXPECT_EQ(entries(out), (std::vector<std::string>{"genes.tsv", "purity.tsv"}));
}

TEST(OutputFolder, ARunThatWritesNothingLeavesNothing) {
  Scratch s;
  const fs::path out = s.dir() / "new" / "deeper";
  {
    OutputFolder folder(out.string());
    EXPECT_TRUE(fs::is_directory(out));
  }
  EXPECT_TRUE(entries(s.dir()).empty());

  // An existing folder and its files stay as they were.
  fs::create_directory(s.dir() / "kept");
  std::ofstream(s.dir() / "kept" / "purity.tsv") << "old\n";
  { OutputFolder folder((s.dir() / "kept").string()); }
  EXPECT_EQ(entries(s.dir() / "kept"), (std::vector<std::string>{"purity.tsv"}));
  EXPECT_EQ(slurp(s.dir() / "kept" / "purity.tsv"), "old\n");
}

TEST(OutputFolder, APathThroughAFileIsRefused) {
  Scratch s;
  std::ofstream(s.dir() / "file") << "x";
  const std::string file = (s.dir() / "file").string();
  try {
    OutputFolder folder(file);
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot use " + file + " as the output folder: " + file + " is not a folder");
  }
  try {
    OutputFolder folder(file + "/sub");
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot use " + file + "/sub as the output folder: " + file +
                                         " is not a folder");
  }
}

TEST(OutputFolder, AFolderThatCannotBeWrittenIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Scratch s;
  const fs::path locked = s.dir() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  try {
    OutputFolder folder(locked.string());
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot write to the output folder " + locked.string() + ": Permission denied");
  }
  ::chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace korvel_cli
