// One row of the figures table that scripts/bench.sh gathers from every
// benchmark: a benchmark prints its own report as it likes and, for each
// figure it measures against a baseline run in the same process or script,
// one line
//
//   @row<TAB>figure<TAB>baseline<TAB>ratio<TAB>goal
//
// on standard output. The ratio is figure / baseline (below 1 is faster unless
// the goal says otherwise); the goal is free text such as "<= 1.3x", or "-"
// where no goal was set. Shell benchmarks print the same line with printf.
// Header only, so every benchmark may include it; any thread may call, but a
// row is one printf and should not be interleaved with other output.
#pragma once

#include <cstdio>

namespace bench {

inline void row(const char* figure, const char* baseline, double ratio, const char* goal) {
  std::printf("@row\t%s\t%s\t%.2f\t%s\n", figure, baseline, ratio, goal);
  std::fflush(stdout);
}

}  // namespace bench
