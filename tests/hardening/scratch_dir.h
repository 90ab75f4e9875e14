// Helpers of the hardening cases that also run in the Windows build: a fresh
// current directory for one test (tests/support/scratch_dir.h, header only)
// and reading a file whole. Owned by one test; main thread only.
#ifndef NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_
#define NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scratch_dir.h"

namespace hardening {

// The shared scratch directory under the name these tests know.
class ScratchDir : public test_support::ScratchDir {
 public:
  ScratchDir() : test_support::ScratchDir("norvane_hardening_") {}
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hardening

#endif  // NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_
