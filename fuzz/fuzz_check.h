// The one way a fuzz target reports a broken property: abort, which the fuzzer
// records as a finding with its input and the corpus replay as a failed test.
// Header-only; any thread of a target may call it. scratchFile() names a file
// of the temporary directory for a target to write (removed at exit).
#ifndef NORVANE_FUZZ_FUZZ_CHECK_H_
#define NORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// One path per process, `prefix` then a random number.
inline const std::string& scratchFile(const char* prefix) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device()())))
          .string();
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    });
    return true;
  }();
  (void)registered;
  return path;
}

}  // namespace fuzz

#endif  // NORVANE_FUZZ_FUZZ_CHECK_H_
