// Measures SHA-256 over 16 KiB buffers (the size `openssl speed -bytes 16384` uses) for the
// transform in use and each available transform, plus the file form over a 64 MiB file, then runs
// `openssl speed -evp sha256` in the same run and prints the ratio.
//
//   bench_digest [seconds per measurement, default 2] [--no-openssl]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/sha256_impl.h"

namespace {

constexpr size_t kBufferBytes = 16384;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second of whole 16 KiB digests (init, 256 blocks, padding, final), as openssl counts.
double measureBuffer(sha256_impl::BlockFunction transform, double seconds) {
  std::vector<uint8_t> data(kBufferBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  uint8_t out[32];
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    for (int i = 0; i < 64; ++i) {
      if (transform) {
        uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        transform(state, data.data(), kBufferBytes / 64);
        std::memcpy(out, state, sizeof out);
      } else {
        sha256Buffer(data.data(), data.size(), out);
      }
      data[0] = out[0];
      bytes += kBufferBytes;
    }
  } while (secondsSince(start) < seconds);
  return bytes / secondsSince(start);
}

double measureFile(const std::string& path, size_t size, double seconds) {
  uint8_t out[32];
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    if (!sha256File(path, out)) return 0;
    bytes += size;
  } while (secondsSince(start) < seconds);
  return bytes / secondsSince(start);
}

// Runs openssl and returns its 16384-byte figure in bytes per second, 0 if it cannot be had.
double opensslSpeed(double seconds) {
  std::string command = "openssl speed -evp sha256 -bytes 16384 -seconds " +
                        std::to_string(static_cast<int>(seconds + 0.5)) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double value = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    double k = 0;
    if (std::sscanf(line, "sha256 %lfk", &k) == 1 || std::sscanf(line, "SHA256 %lfk", &k) == 1) {
      value = k * 1000;
    }
  }
  pclose(pipe);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  bool openssl = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-openssl") == 0) {
      openssl = false;
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  sha256_impl::BlockFunction ext = sha256_impl::shaExtensionsTransform();
  std::printf("transform in use: %s\n", ext ? "SHA extensions" : "portable");

  const double active = measureBuffer(nullptr, seconds);
  const double portable = measureBuffer(&sha256_impl::transformPortable, seconds);
  std::printf("sha256Buffer, 16 KiB:          %8.1f MB/s\n", active / 1e6);
  std::printf("portable transform, 16 KiB:    %8.1f MB/s\n", portable / 1e6);
  if (ext) {
    std::printf("SHA-ext transform, 16 KiB:     %8.1f MB/s\n", measureBuffer(ext, seconds) / 1e6);
  }

  const size_t file_size = 64u << 20;
  std::string path = (std::filesystem::temp_directory_path() / "norvane_bench_digest.bin").string();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    for (size_t i = 0; i < file_size / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    std::printf("sha256File, 64 MiB (cached):   %8.1f MB/s\n",
                measureFile(path, file_size, seconds) / 1e6);
    std::filesystem::remove(path);
  }

  if (openssl) {
    const double reference = opensslSpeed(seconds);
    if (reference > 0) {
      std::printf("openssl speed -evp sha256:     %8.1f MB/s (16384-byte blocks)\n", reference / 1e6);
      std::printf("ratio sha256Buffer / openssl:  %8.2f\n", active / reference);
      std::printf("ratio portable / openssl:      %8.2f\n", portable / reference);
    } else {
      std::printf("openssl speed: not available\n");
    }
  }
  return 0;
}
