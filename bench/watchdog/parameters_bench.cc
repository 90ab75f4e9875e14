// Time per SetParameter line of a child when it sets `n` keys of one length, for a small and a
// large n, interleaved round by round so that the machine's load falls on both alike. A table
// whose lookups stay flat gives a ratio near 1; one chain for all keys gives about n_large/n_small.
//
//   bench_parameters [rounds, default 5] [large n, default 40000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_row.h"
#include "lib/watchdog/win_watchdog_server.h"

namespace {

// Seconds per key for setting keys 0..n-1 into a fresh server.
double secondsPerKey(int n) {
  Du3::WinWatchdogServer server;
  const Du3::Caller child{Du3::String("child")};
  Du3::TArray<Du3::String> results(1, 1);
  char line[80];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "SetParameter;key%08d;%d", i, i);
    server.ProcessLine(child, Du3::String(line), results);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int large = argc > 2 ? std::max(2000, std::atoi(argv[2])) : 40000;
  constexpr int kSmall = 1000;
  std::vector<double> small_times, large_times;
  for (int r = 0; r < rounds; ++r) {
    small_times.push_back(secondsPerKey(kSmall));
    large_times.push_back(secondsPerKey(large));
  }
  std::sort(small_times.begin(), small_times.end());
  std::sort(large_times.begin(), large_times.end());
  const double small = small_times[small_times.size() / 2];
  const double big = large_times[large_times.size() / 2];
  std::printf("SetParameter per key, median of %d rounds: %d keys %.3f us, %d keys %.3f us\n",
              rounds, kSmall, small * 1e6, large, big * 1e6);
  std::printf("ratio %d keys / %d keys: %.2f\n", large, kSmall, big / small);
  const std::string what = "SetParameter per key at " + std::to_string(large) + " keys";
  bench::row(what.c_str(), "per key at 1000 keys", big / small, "-");
  return 0;
}
