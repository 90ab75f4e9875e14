// The network client next to one curl process on loopback, against the same
// nginx and the same files, in the same run:
//
//   build/bench/net/net_bench
//
// - a check-size GET (a 13-byte file): a Transfer from construction through
//   its deletion, driven as the engine drives it (step, then sleep on the
//   wake signal), against `curl --http1.0` fetching the file (the process
//   start included: it is what one curl invocation costs);
// - a 256 MiB download: a Transfer holding the body, a Transfer streaming it
//   to a sink that drops it, and curl writing it to /dev/null.
//
// Prints each figure and its ratio to curl's at the end. Needs nginx and curl.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "lib/core/wake_signal.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/transfer.h"

extern char** environ;

namespace {

constexpr size_t kLargeSize = size_t{256} << 20;
constexpr int kSmallRuns = 50;
constexpr int kLargeRuns = 5;

test_support::NginxServer* server = nullptr;
std::string curlPath;
// Seconds per run, by benchmark name.
std::map<std::string, std::vector<double>> runs;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class DroppingSink : public BodySink {
 public:
  bool begin(int64_t, int64_t) override { return true; }
  bool write(const char*, size_t length) override {
    bytes += length;
    return true;
  }
  size_t bytes = 0;
};

// One transfer, construction to deletion; the body length, or -1.
int64_t RunTransfer(const char* path, BodySink* sink) {
  WakeSignal signal;
  Transfer t(server->address().c_str(), 80, path, "", "", 0);
  t.setWakeSignal(&signal);
  if (sink) t.setBodySink(sink);
  for (;;) {
    const uint64_t seen = signal.generation();
    if (t.step()) break;
    signal.waitFor(seen, 100);
  }
  if (t.getStatusCode() != 200 || t.getBody() == nullptr) return -1;
  return sink ? t.getStreamedBytes() : t.getBodyLength();
}

bool RunCurl(const std::string& path) {
  const std::string url = "http://" + server->address() + path;
  std::vector<std::string> args = {curlPath, "--http1.0", "-s", "-f", "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, curlPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times `fetch` per iteration under `name`; `bytes` per fetch for the rate.
void Timed(benchmark::State& state, const std::string& name, size_t bytes,
           const std::function<bool()>& fetch) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!fetch()) state.SkipWithError((name + " failed").c_str());
    const double seconds = Since(start);
    state.SetIterationTime(seconds);
    runs[name].push_back(seconds);
  }
  if (bytes > 0) state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_SmallGet_Transfer(benchmark::State& state) {
  Timed(state, "small/transfer", 0, [] { return RunTransfer("/small.txt", nullptr) == 13; });
}
void BM_SmallGet_Curl(benchmark::State& state) {
  Timed(state, "small/curl", 0, [] { return RunCurl("/small.txt"); });
}
void BM_Download256MiB_Transfer(benchmark::State& state) {
  Timed(state, "large/transfer", kLargeSize,
        [] { return RunTransfer("/large.bin", nullptr) == static_cast<int64_t>(kLargeSize); });
}
void BM_Download256MiB_TransferToSink(benchmark::State& state) {
  Timed(state, "large/transfer-sink", kLargeSize, [] {
    DroppingSink sink;
    return RunTransfer("/large.bin", &sink) == static_cast<int64_t>(kLargeSize);
  });
}
void BM_Download256MiB_Curl(benchmark::State& state) {
  Timed(state, "large/curl", kLargeSize, [] { return RunCurl("/large.bin"); });
}
BENCHMARK(BM_SmallGet_Transfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSmallRuns);
BENCHMARK(BM_SmallGet_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSmallRuns);
BENCHMARK(BM_Download256MiB_Transfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kLargeRuns);
BENCHMARK(BM_Download256MiB_TransferToSink)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kLargeRuns);
BENCHMARK(BM_Download256MiB_Curl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kLargeRuns);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRatio(const char* what, const std::string& ours, const std::string& base) {
  const double a = Median(runs[ours]);
  const double b = Median(runs[base]);
  if (a <= 0 || b <= 0) return;
  std::printf("%-34s %9.2f ms  curl %9.2f ms  ratio %.2f\n", what, a * 1000, b * 1000, a / b);
  bench::row(what, "one curl process, same file", a / b, "<= 1.0x");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curlPath = test_support::FindExecutable("curl");
  if (curlPath.empty()) {
    std::fprintf(stderr, "net_bench: curl not found\n");
    return 1;
  }
  test_support::TempDir root("norvane-net-bench");
  root.WriteFile("small.txt", "hello, world\n");
  root.WritePatternFile("large.bin", kLargeSize);
  test_support::NginxServer nginx(root.str());
  std::string error;
  if (!nginx.Start(&error)) {
    std::fprintf(stderr, "net_bench: cannot start nginx: %s\n", error.c_str());
    return 1;
  }
  server = &nginx;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  HTTPConnection::startup();
  benchmark::RunSpecifiedBenchmarks();
  HTTPConnection::closeCurrentConnection();
  HTTPConnection::shutdown();
  std::filesystem::current_path(previous);
  std::printf("\nmedians (ratio = client / one curl process; below 1 is faster)\n");
  PrintRatio("check-size GET, Transfer", "small/transfer", "small/curl");
  PrintRatio("256 MiB, Transfer held", "large/transfer", "large/curl");
  PrintRatio("256 MiB, Transfer to a sink", "large/transfer-sink", "large/curl");
  benchmark::Shutdown();
  return 0;
}
