// Timing a program part against its anchor on a loaded machine: rounds of one
// run each, the order alternating from round to round, so that load that
// comes and goes falls on both sides alike; ratios are taken per round.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace yelt::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PairedRuns {
  std::vector<double> ours;    // seconds
  std::vector<double> anchor;  // seconds
};

// Each function answers the seconds of one run, or a negative value when the
// run failed, which ends the rounds.
inline bool run_pairs(int rounds, const std::function<double()>& ours, const std::function<double()>& anchor,
                      PairedRuns& out) {
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = ours();
      if (a < 0) return false;
      b = anchor();
    } else {
      b = anchor();
      if (b < 0) return false;
      a = ours();
    }
    if (a < 0 || b < 0) return false;
    out.ours.push_back(a);
    out.anchor.push_back(b);
  }
  return true;
}

struct RatioSpread {
  double median = 0, low = 0, high = 0;
};

// Per round `value(ours, anchor)`; its median, lowest and highest.
inline RatioSpread ratio_spread(const PairedRuns& runs, const std::function<double(double, double)>& value) {
  std::vector<double> r;
  for (size_t i = 0; i < runs.ours.size(); ++i) r.push_back(value(runs.ours[i], runs.anchor[i]));
  if (r.empty()) return {};
  return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

inline void print_spread(const char* what, const RatioSpread& s, const char* goal) {
  std::printf("%s: median %.2f (rounds %.2f-%.2f) %s\n", what, s.median, s.low, s.high, goal);
}

}  // namespace yelt::bench
