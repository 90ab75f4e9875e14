// Measures SHA-256 over 16 KiB buffers (the size `openssl speed -bytes 16384` uses) for the
// transform in use and each available transform, plus the file form over a 64 MiB file, then runs
// `openssl speed -evp sha256` in the same run and prints the ratio.
//
//   bench_digest [seconds per measurement, default 1] [--rounds=N, default 5] [--no-openssl]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef NORVANE_BENCH_WITH_LIBCRYPTO
#include <openssl/evp.h>
#endif

#include "bench/bench_row.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/sha256_impl.h"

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

// Runs openssl and returns its 16384-byte figure in bytes per second, 0 if it cannot be had. With
// `withoutSha`, OpenSSL is told that the processor has no SHA extensions (CPUID leaf 7 EBX bit 29
// masked), so it runs the code it runs on such processors.
double opensslSpeed(double seconds, bool withoutSha = false) {
  std::string command = std::string(withoutSha ? "OPENSSL_ia32cap=':~0x20000000' " : "") +
                        "openssl speed -evp sha256 -bytes 16384 -seconds " +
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

#ifdef NORVANE_BENCH_WITH_LIBCRYPTO
// Ours and OpenSSL's EVP SHA-256 over the same 16 KiB buffer in alternating slices of 16 digests,
// each side timed on its own; returns ours / OpenSSL's throughput and both figures.
double interleavedRatio(double seconds, double* ours_out, double* theirs_out) {
  std::vector<uint8_t> data(kBufferBytes, 0xA5);
  uint8_t out[32];
  unsigned int length = 0;
  double ours = 0, theirs = 0;
  size_t slices = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) sha256Buffer(data.data(), data.size(), out);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i)
      EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    ++slices;
  } while (secondsSince(start) < seconds);
  const double bytes = double(slices) * 16 * kBufferBytes;
  *ours_out = bytes / ours;
  *theirs_out = bytes / theirs;
  return theirs / ours;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 5;
  bool openssl = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-openssl") == 0) {
      openssl = false;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      seconds = std::max(1.0, std::atof(argv[i]));
    }
  }
  sha256_impl::BlockFunction ext = sha256_impl::shaExtensionsTransform();
  sha256_impl::BlockFunction avx2 = sha256_impl::avx2Transform();
  sha256_impl::BlockFunction avx512 = sha256_impl::avx512Transform();
  // What this processor would run without the SHA extensions.
  sha256_impl::BlockFunction noSha = avx512 ? avx512 : avx2;
  std::printf("transform in use: %s\n", ext      ? "SHA extensions"
                                        : avx512 ? "AVX-512VL schedule"
                                        : avx2   ? "AVX2"
                                                 : "portable");
  std::printf("%d rounds of %.0f s each, alternating with openssl; best of the rounds shown\n",
              rounds, seconds);

  // A shared machine gives noisy figures: alternate the measurements round by round, so that both
  // sides see the same load, and keep the best of each.
  double best_active = 0, best_portable = 0, best_avx2 = 0, best_avx512 = 0, best_ext = 0;
  double best_openssl = 0, best_openssl_nosha = 0;
  for (int r = 0; r < rounds; ++r) {
    best_active = std::max(best_active, measureBuffer(nullptr, seconds));
    best_portable =
        std::max(best_portable, measureBuffer(&sha256_impl::transformPortable, seconds));
    if (avx2) best_avx2 = std::max(best_avx2, measureBuffer(avx2, seconds));
    if (avx512) best_avx512 = std::max(best_avx512, measureBuffer(avx512, seconds));
    if (ext) best_ext = std::max(best_ext, measureBuffer(ext, seconds));
    if (openssl) best_openssl = std::max(best_openssl, opensslSpeed(seconds));
    if (openssl && ext && noSha) {
      best_openssl_nosha = std::max(best_openssl_nosha, opensslSpeed(seconds, true));
    }
  }
  std::printf("sha256Buffer, 16 KiB:          %8.1f MB/s\n", best_active / 1e6);
  std::printf("portable transform, 16 KiB:    %8.1f MB/s\n", best_portable / 1e6);
  if (avx2) std::printf("AVX2 transform, 16 KiB:        %8.1f MB/s\n", best_avx2 / 1e6);
  if (avx512) std::printf("AVX-512VL transform, 16 KiB:   %8.1f MB/s\n", best_avx512 / 1e6);
  if (ext) std::printf("SHA-ext transform, 16 KiB:     %8.1f MB/s\n", best_ext / 1e6);

  const size_t file_size = 64u << 20;
  std::string path = (std::filesystem::temp_directory_path() / "norvane_bench_digest.bin").string();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    for (size_t i = 0; i < file_size / chunk.size(); ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    std::printf("sha256File, 64 MiB (cached):   %8.1f MB/s\n",
                measureFile(path, file_size, seconds) / 1e6);
    std::filesystem::remove(path);
  }

#ifdef NORVANE_BENCH_WITH_LIBCRYPTO
  {
    double ours = 0, theirs = 0;
    const double ratio = interleavedRatio(seconds * rounds, &ours, &theirs);
    std::printf("interleaved with libcrypto EVP: ours %.1f MB/s, EVP %.1f MB/s, ratio %.2f\n",
                ours / 1e6, theirs / 1e6, ratio);
    bench::row("SHA-256 throughput (higher is faster)", "OpenSSL EVP, interleaved", ratio,
               ">= 1.0x");
  }
#endif
  if (openssl) {
    if (best_openssl > 0) {
      std::printf("openssl speed -evp sha256:     %8.1f MB/s (16384-byte blocks)\n",
                  best_openssl / 1e6);
      std::printf("ratio sha256Buffer / openssl:  %8.2f\n", best_active / best_openssl);
      std::printf("ratio portable / openssl:      %8.2f\n", best_portable / best_openssl);
      if (best_openssl_nosha > 0) {
        const double ours = avx512 ? best_avx512 : best_avx2;
        std::printf("without SHA extensions: openssl %.1f MB/s, ours (%s) %.1f MB/s, ratio %.2f\n",
                    best_openssl_nosha / 1e6, avx512 ? "AVX-512VL" : "AVX2", ours / 1e6,
                    ours / best_openssl_nosha);
      }
    } else {
      std::printf("openssl speed: not available\n");
    }
  }
  return 0;
}
