// The choice of the genes that set the purities (korvel_select_genes): the
// t distribution's tail, the directions found and their balance, the guard
// of one direction, the fallback to every gene, the eligible genes and the
// matched design's paired statistic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "input.h"
#include "korvelv1.h"
#include "model_data.h"

namespace {

// P(T >= t), against R's pt(t, df, lower.tail = FALSE), to 1e-12 relative
// (the continued fraction converges to 1e-15; lgamma adds a few units).
TEST(StudentTail, IsRsUpperTail) {
  struct Case {
    double t, df, tail;
  };
  const Case cases[] = {{2, 5, 0.05096973941492914},
                        {0.5, 2.5, 0.32884895993485741},
                        {8, 40.3, 3.7482833256876591e-10},
                        {-1.5, 7, 0.91135075650501496},
                        {30, 3, 4.0676402135819837e-05},
                        {1e-3, 1e4, 0.49960106775952628}};
  for (const Case& c : cases) {
    EXPECT_NEAR(korvel::student_t_tail(c.t, c.df) / c.tail, 1.0, 1e-12) << c.t << ", " << c.df;
  }
  EXPECT_EQ(korvel::student_t_tail(0, 3), 0.5);
  EXPECT_TRUE(std::isnan(korvel::student_t_tail(1, 0)));
}

// normals and tumors samples (in that order) of genes genes: gene g's
// normal values are shift-free noise about 8; its tumor values are shifted
// by shift[g].
struct Data {
  int samples, genes;
  std::vector<double> x;
  std::vector<int> groups;
};

Data shifted(int normals, int tumors, const std::vector<double>& shift, std::uint64_t seed) {
  korvel_synth::Stream s(seed);
  Data d{normals + tumors, static_cast<int>(shift.size()), {}, {}};
  for (int k = 0; k < d.samples; ++k) {
    const bool tumor = k >= normals;
    d.groups.push_back(tumor ? 1 : 0);
    for (double sh : shift) d.x.push_back(8.0 + 0.3 * s.normal() + (tumor ? sh : 0.0));
  }
  return d;
}

struct Selection {
  std::vector<double> statistic, p;
  std::vector<int> direction, selected;
  KorvelSelection report{};
  int chosen = 0;
};

Selection select(const Data& d, int matched = 0, const int* eligible = nullptr) {
  Selection s;
  const std::size_t n = static_cast<std::size_t>(d.genes);
  s.statistic.assign(n, -1);
  s.p.assign(n, -1);
  s.direction.assign(n, 9);
  s.selected.assign(n, 9);
  s.chosen = korvel_select_genes(d.x.data(), d.groups.data(), d.samples, d.genes, matched,
                                 eligible, s.statistic.data(), s.p.data(), s.direction.data(),
                                 s.selected.data(), &s.report);
  return s;
}

// 40 genes up by steps of 0.05 from 1, 20 down from -1 the same way, 140
// without a difference.
std::vector<double> both_directions() {
  std::vector<double> shift;
  for (int k = 0; k < 40; ++k) shift.push_back(1.0 + 0.05 * k);
  for (int k = 0; k < 20; ++k) shift.push_back(-1.0 - 0.05 * k);
  shift.resize(200, 0.0);
  return shift;
}

TEST(SelectGenes, BalancesTheDirectionsWithTheSmallestPValues) {
  const Data d = shifted(8, 12, both_directions(), 11);
  const Selection s = select(d);
  const KorvelSelection& r = s.report;
  EXPECT_EQ(r.outcome, KORVEL_SELECTION_BALANCED);
  EXPECT_EQ(r.candidates, 200);
  // Every shifted gene is found (and at a false discovery rate of 0.2 a few
  // of the others may be).
  EXPECT_GE(r.informative_up, 40);
  EXPECT_GE(r.informative_down, 20);
  EXPECT_LE(r.informative_up + r.informative_down, 70);
  for (int g = 0; g < 60; ++g) EXPECT_EQ(s.direction[g], g < 40 ? 1 : -1) << g;
  // The direction that holds more keeps at most 1.5 times the other's.
  EXPECT_EQ(r.selected_down, r.informative_down);
  EXPECT_EQ(r.selected_up, static_cast<int>(std::floor(1.5 * r.informative_down)));
  EXPECT_EQ(r.selected, r.selected_up + r.selected_down);
  EXPECT_EQ(s.chosen, r.selected);
  // The up genes kept are those of the smallest p-values, so the largest
  // shifts (the last of the forty) are all among them.
  int kept_up = 0;
  double worst_kept = 0, best_left = 1;
  for (int g = 0; g < 200; ++g) {
    if (s.direction[g] != 1) continue;
    if (s.selected[g] == 1) {
      ++kept_up;
      worst_kept = std::fmax(worst_kept, s.p[g]);
    } else {
      best_left = std::fmin(best_left, s.p[g]);
    }
  }
  EXPECT_EQ(kept_up, r.selected_up);
  EXPECT_LE(worst_kept, best_left);
  for (int g = 30; g < 40; ++g) EXPECT_EQ(s.selected[g], 1) << g;
  for (int g = 0; g < 200; ++g) {
    if (s.direction[g] == 0) EXPECT_EQ(s.selected[g], 0) << g;
  }
  // Gene 45 by hand: Welch's t and its Welch-Satterthwaite degrees of freedom.
  double mean[2] = {0, 0}, ss[2] = {0, 0};
  const double n[2] = {8, 12};
  for (int k = 0; k < d.samples; ++k) mean[d.groups[k]] += d.x[k * 200 + 45] / n[d.groups[k]];
  for (int k = 0; k < d.samples; ++k) {
    const double e = d.x[k * 200 + 45] - mean[d.groups[k]];
    ss[d.groups[k]] += e * e;
  }
  const double en = ss[0] / (n[0] - 1) / n[0], et = ss[1] / (n[1] - 1) / n[1];
  // Less the median difference of all genes.
  std::vector<double> differences;
  for (int g = 0; g < 200; ++g) {
    double m[2] = {0, 0};
    for (int k = 0; k < d.samples; ++k) m[d.groups[k]] += d.x[k * 200 + g] / n[d.groups[k]];
    differences.push_back(m[1] - m[0]);
  }
  std::sort(differences.begin(), differences.end());
  const double centre = 0.5 * (differences[99] + differences[100]);
  const double t = (mean[1] - mean[0] - centre) / std::sqrt(en + et);
  const double df = (en + et) * (en + et) / (en * en / (n[0] - 1) + et * et / (n[1] - 1));
  EXPECT_NEAR(s.statistic[45], t, 1e-12 * std::fabs(t));
  EXPECT_NEAR(s.p[45], korvel::student_t_tail(std::fabs(t), df), 1e-14);
}

TEST(SelectGenes, OneDirectionTakesWhatThereIs) {
  std::vector<double> shift(200, 0.0);
  for (int k = 0; k < 40; ++k) shift[static_cast<std::size_t>(k)] = 1.0 + 0.05 * k;
  const Selection s = select(shifted(8, 12, shift, 12));
  EXPECT_EQ(s.report.outcome, KORVEL_SELECTION_ONE_DIRECTION);
  EXPECT_LT(s.report.informative_down, 0.2 * s.report.informative_up);
  EXPECT_EQ(s.report.selected_up, s.report.informative_up);
  EXPECT_EQ(s.report.selected_down, s.report.informative_down);
  for (int g = 0; g < 40; ++g) EXPECT_EQ(s.selected[g], 1) << g;
}

// Fewer than 20 genes that differ, in all: no choice. (A balance of 13 and
// 8 is one: 12 and 8.)
TEST(SelectGenes, TooFewTakesEveryEligibleGene) {
  const Data d = shifted(4, 4, std::vector<double>(50, 0.0), 13);
  std::vector<int> eligible(50, 1);
  eligible[3] = eligible[7] = 0;
  const Selection s = select(d, 0, eligible.data());
  EXPECT_EQ(s.report.outcome, KORVEL_SELECTION_TOO_FEW);
  EXPECT_EQ(s.report.candidates, 48);
  EXPECT_EQ(s.chosen, 48);
  EXPECT_EQ(s.report.selected_up + s.report.selected_down, 0);
  for (int g = 0; g < 50; ++g) {
    const bool in = eligible[static_cast<std::size_t>(g)] == 1;
    EXPECT_EQ(s.selected[g], in ? 1 : 0) << g;
    EXPECT_EQ(std::isnan(s.statistic[g]), !in) << g;
    EXPECT_EQ(std::isnan(s.p[g]), !in) << g;
    EXPECT_EQ(s.direction[g], 0) << g;
  }
}

// What every gene shares is no gene's difference: the same data with every
// tumor sample's values raised by 0.7 (a difference of composition or
// scale) give the same statistics and the same choice.
TEST(SelectGenes, WhatEveryGeneSharesIsNoDifference) {
  const Data d = shifted(8, 12, both_directions(), 11);
  Data raised = d;
  for (int k = 0; k < d.samples; ++k) {
    if (d.groups[k] != 1) continue;
    for (int g = 0; g < d.genes; ++g) raised.x[k * d.genes + g] += 0.7;
  }
  const Selection s = select(d), r = select(raised);
  EXPECT_EQ(r.selected, s.selected);
  EXPECT_EQ(r.direction, s.direction);
  for (int g = 0; g < d.genes; ++g) EXPECT_NEAR(r.statistic[g], s.statistic[g], 1e-9) << g;
}

// The outcome by the numbers found in each direction: fewer than 20 in all
// is too few, a smaller direction under a fifth of the larger is one
// direction, else the larger is cut to 1.5 times the smaller. (Among genes
// that do not differ, as most genes of an experiment, which a few of may
// join those found.)
TEST(SelectGenes, TheOutcomeFollowsTheNumbersFound) {
  struct Case {
    int up, down, outcome;
  };
  const Case cases[] = {{13, 8, KORVEL_SELECTION_BALANCED},
                        {8, 4, KORVEL_SELECTION_TOO_FEW},
                        {60, 3, KORVEL_SELECTION_ONE_DIRECTION},
                        {3, 60, KORVEL_SELECTION_ONE_DIRECTION}};
  for (const Case& c : cases) {
    std::vector<double> shift;
    for (int k = 0; k < c.up; ++k) shift.push_back(3.0);
    for (int k = 0; k < c.down; ++k) shift.push_back(-3.0);
    shift.resize(shift.size() + 150, 0.0);
    const Selection s = select(shifted(8, 12, shift, 15));
    const KorvelSelection& r = s.report;
    const int up = r.informative_up, down = r.informative_down;
    EXPECT_GE(up, c.up);
    EXPECT_GE(down, c.down);
    // At a false discovery rate of 0.2, about a fifth more at most.
    EXPECT_LE(up + down, (c.up + c.down) * 13 / 10 + 2);
    EXPECT_EQ(r.outcome, c.outcome) << up << " up, " << down << " down";
    if (r.outcome == KORVEL_SELECTION_BALANCED) {
      EXPECT_EQ(r.selected_up, std::min(up, down * 3 / 2));
      EXPECT_EQ(r.selected_down, std::min(down, up * 3 / 2));
    } else if (r.outcome == KORVEL_SELECTION_ONE_DIRECTION) {
      EXPECT_EQ(r.selected, up + down);
    }
  }
}

// Matched: each tumor sample is its patient's normal sample shifted, the
// patients far apart; the paired t sees the shift that the unpaired t,
// swamped by the patients' spread, does not.
TEST(SelectGenes, TheMatchedDesignPairsEachTumorWithItsNormalSample) {
  korvel_synth::Stream noise(14);
  const int pairs = 6, genes = 3;
  Data d{2 * pairs, genes, {}, {}};
  const double shift[genes] = {0.5, -0.5, 0.0};
  for (int p = 0; p < pairs; ++p) {
    std::vector<double> normal;
    for (int g = 0; g < genes; ++g) normal.push_back(6.0 + 1.5 * p + 0.01 * noise.normal());
    d.x.insert(d.x.end(), normal.begin(), normal.end());
    for (int g = 0; g < genes; ++g) {
      d.x.push_back(normal[static_cast<std::size_t>(g)] + shift[g] + 0.01 * noise.normal());
    }
    d.groups.push_back(0);
    d.groups.push_back(1);
  }
  const Selection paired = select(d, 1);
  const Selection unpaired = select(d, 0);
  EXPECT_GT(paired.statistic[0], 20);
  EXPECT_LT(paired.statistic[1], -20);
  EXPECT_LT(std::fabs(paired.statistic[2]), 5);
  EXPECT_LT(std::fabs(unpaired.statistic[0]), 1);
  EXPECT_EQ(paired.direction[0], 1);
  EXPECT_EQ(paired.direction[1], -1);
  EXPECT_EQ(unpaired.direction[0], 0);
  // A tumor sample without its normal sample takes no part.
  Data broken = d;
  broken.groups[0] = 2;
  const Selection fewer = select(broken, 1);
  EXPECT_NE(fewer.statistic[0], paired.statistic[0]);
  EXPECT_TRUE(std::isfinite(fewer.statistic[0]));
}

}  // namespace
