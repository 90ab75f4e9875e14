// A fresh directory under $TMPDIR (else /tmp), removed with everything in it
// when the object is destroyed. Set NORVANE_KEEP_TEMP=1 to keep it for a look
// after a failed test.
//
// Owned by the test that makes it; not shared between threads while it is
// being destroyed.
#ifndef NORVANE_TESTS_SUPPORT_TEMP_DIR_H_
#define NORVANE_TESTS_SUPPORT_TEMP_DIR_H_

#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "norvane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes `bytes` to `relative` (parent directories are made); returns the full path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& bytes) const;
  // Writes `size` bytes of a position-dependent pattern (PatternBytes) to `relative`.
  std::filesystem::path WritePatternFile(const std::string& relative, size_t size) const;

 private:
  std::filesystem::path path_;
};

// The pattern WritePatternFile uses: byte i is a function of i that does not
// repeat every 256 bytes, so a shifted or dropped chunk shows.
std::string PatternBytes(size_t size);

// The whole content of a file ("" when it cannot be read).
std::string ReadFileBytes(const std::filesystem::path& file);

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_TEMP_DIR_H_
