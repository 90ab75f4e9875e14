/*
 * Creates a uniquely named scratch directory for a test, fills it with files and deletes the tree
 * at the end. The constructor sets the path that both write methods build on. Pattern files and
 * in-memory pattern bytes come from the same formula, so a test can write one and compare it with
 * the other.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy; pattern
  // stays intact for the error text.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = name.data();
  // Servers that drop privileges must still read and write here.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  const char* keep = std::getenv("NORVANE_KEEP_TEMP");
  // Only the first character counts: "1" and "10" both keep the directory.
  if (keep && *keep == '1') return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::WriteFile(const std::string& relative, const std::string& bytes) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

fs::path TempDir::WritePatternFile(const std::string& relative, size_t size) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  constexpr size_t kBlock = 1 << 20;
  for (size_t done = 0; done < size;) {
    // Memory stays at one block: 1048581 bytes go out as 1048576, then 5. Size 0 leaves an empty
    // file.
    const size_t n = std::min(kBlock, size - done);
    std::string block(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // Counted from the file's start, not the block's, so block edges don't show in the pattern.
      const size_t at = done + i;
      block[i] = static_cast<char>((at * 7 + at / 251) & 0xFF);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string PatternBytes(size_t size) {
  std::string out(size, '\0');
  // Must match the formula in WritePatternFile. Byte 0 is 0, but byte 256 is (1792 + 1) & 0xFF =
  // 1.
  for (size_t at = 0; at < size; ++at) out[at] = static_cast<char>((at * 7 + at / 251) & 0xFF);
  return out;
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
