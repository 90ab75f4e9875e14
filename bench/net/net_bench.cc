// One small GET through Transfer, from construction until step() reports the
// end, with the caller polling every millisecond as the update engine's
// timer would; and the download rate of a 256 MiB file through Transfer
// next to `curl --http1.0` on the same file from the same server.
//
// Starts its own nginx on a random loopback address; needs nginx and curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/transfer.h"

namespace {

constexpr size_t kLargeSize = size_t{256} << 20;

test_support::NginxServer* server = nullptr;
double transferRate = 0;  // bytes per second, last run
double curlRate = 0;

// Polls every millisecond; returns the seconds from construction to the end.
double TimedTransfer(const char* path, int* bodyLength) {
  const auto start = std::chrono::steady_clock::now();
  Transfer t(server->address().c_str(), 80, path, "", "", 0);
  while (!t.step()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *bodyLength = t.getStatusCode() == 200 ? t.getBodyLength() : -1;
  return seconds;  // the destructor's disconnect pause is not part of the figure
}

void BM_SmallGet(benchmark::State& state) {
  for (auto _ : state) {
    int length = 0;
    const double seconds = TimedTransfer("/small.txt", &length);
    if (length != 13) state.SkipWithError("small GET failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SmallGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Download256MiB_Transfer(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    int length = 0;
    const double s = TimedTransfer("/large.bin", &length);
    if (static_cast<size_t>(length) != kLargeSize) state.SkipWithError("download failed");
    state.SetIterationTime(s);
    seconds += s;
  }
  transferRate =
      static_cast<double>(kLargeSize) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kLargeSize * state.iterations()));
}
BENCHMARK(BM_Download256MiB_Transfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Download256MiB_Curl(benchmark::State& state) {
  const std::string command =
      "curl --http1.0 -s -f -o /dev/null http://" + server->address() + "/large.bin";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  curlRate = static_cast<double>(kLargeSize) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kLargeSize * state.iterations()));
}
BENCHMARK(BM_Download256MiB_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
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
  // logNet.txt goes to the current directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  HTTPConnection::startup();
  benchmark::RunSpecifiedBenchmarks();
  HTTPConnection::closeCurrentConnection();
  HTTPConnection::shutdown();
  std::filesystem::current_path(previous);
  if (transferRate > 0 && curlRate > 0) {
    std::printf("download rate: Transfer %.1f MiB/s, curl %.1f MiB/s, ratio %.2f\n",
                transferRate / (1 << 20), curlRate / (1 << 20), transferRate / curlRate);
  }
  benchmark::Shutdown();
  return 0;
}
