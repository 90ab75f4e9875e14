// Test support for the release builder: a scratch release tree, the option
// values of a release run, and readers for what the run writes.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_TEST_SUPPORT_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_TEST_SUPPORT_H_

#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/release/release_builder.h"
#include "tools/updater/run/run_state.h"

namespace release_test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
}

// What was written to a temporary file, from its start; closes it.
inline std::string readBack(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

// Bytes that bzip2 cannot shrink, the same for the same seed.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

inline std::string sha256Hex(std::string bytes, bool scrambled, const std::string& key) {
  if (scrambled) scramble(bytes.data(), bytes.size(), key);
  uint8_t digest[32];
  sha256Buffer(bytes.data(), bytes.size(), digest);
  return digestToHex(digest);
}

// Lines of a text cut at CR LF; a text ending in CR LF gives no extra line.
inline std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

struct Block {
  std::string hash, url;
  uint32_t size = 0;
  std::vector<std::string> files;
};

struct WrittenVersion {
  std::vector<std::string> header;  // lines 0 to 4
  std::vector<Block> blocks;
};

inline WrittenVersion readVersion(const fs::path& p) {
  WrittenVersion v;
  const std::vector<std::string> lines = crlfLines(readFile(p));
  size_t i = 0;
  for (; i < lines.size() && i < 5; ++i) v.header.push_back(lines[i]);
  Block* open = nullptr;
  for (; i < lines.size(); ++i) {
    if (open == nullptr) {
      v.blocks.emplace_back();
      open = &v.blocks.back();
      const std::string& h = lines[i];
      const size_t a = h.find(' '), b = h.find(' ', a + 1);
      open->hash = h.substr(0, a);
      open->url = h.substr(a + 1, b - a - 1);
      open->size = static_cast<uint32_t>(std::stoul(h.substr(b + 1)));
    } else if (lines[i].empty()) {
      open = nullptr;
    } else {
      open->files.push_back(lines[i]);
    }
  }
  EXPECT_EQ(open, nullptr) << "last block not closed";
  return v;
}

// The files of a packet: descrambled with its file name, decompressed, and its
// table walked. Each file's bytes as the source tree had them.
inline std::vector<std::pair<std::string, std::string>> unpack(const fs::path& packet) {
  std::string bytes = readFile(packet);
  scramble(bytes.data(), bytes.size(), packet.filename().string());
  std::vector<std::pair<std::string, std::string>> files;
  if (bytes.size() < 7 || bytes.compare(4, 3, "BZh") != 0) {
    ADD_FAILURE() << "no bzip2 stream in " << packet;
    return files;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
  std::string payload(n, '\0');
  unsigned int length = n;
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(payload.data(), &length, bytes.data() + 4,
                                       static_cast<unsigned int>(bytes.size() - 4), 0, 0),
            BZ_OK);
  EXPECT_EQ(length, n);
  std::vector<std::pair<std::string, uint32_t>> table;
  size_t at = 0;
  for (;;) {
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data() + at);
    const uint32_t offset = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    const std::string name(payload.c_str() + at + 4);
    at += 5 + name.size();
    if (offset == 0 && name.empty()) break;
    table.emplace_back(name, offset);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const uint32_t end = i + 1 < table.size() ? table[i + 1].second : n;
    files.emplace_back(table[i].first, payload.substr(table[i].second, end - table[i].second));
  }
  if (!table.empty()) {
    EXPECT_EQ(table[0].second, at) << "first data right after the table";
  }
  return files;
}

// A scratch directory with a release tree under src/ and packets under out/.
class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("norvane_release_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(src());
    fs::create_directories(out());
    writeFile(dir_ / "version.r0.txt", "MagicVersionFile\r\n" + std::string(64, 'e') +
                                           " host/dl/updater.exe\r\n0\r\n\r\n"
                                           "\r\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The release of the fixture's options; errorText() is then its failure's text.
  bool build(const ReleaseReporting& reporting = ReleaseReporting()) {
    status_ = buildRelease(run_, reporting);
    return status_.ok();
  }
  std::string errorText() const { return Du3::NarrowText(status_.text()); }

  fs::path src() const { return dir_ / "src"; }
  fs::path out() const { return dir_ / "out"; }

  // Options of release `n` built on release `n - 1` (release 1 is a first
  // release built on the seed file version.r0.txt).
  void releaseOptions(int n) {
    const std::string prev = std::to_string(n - 1), next = std::to_string(n);
    options.release = true;
    options.old_version = (dir_ / ("version.r" + prev + ".txt")).string();
    options.old_hashes = n == 1 ? std::string() : (dir_ / ("hashes.r" + prev + ".txt")).string();
    options.new_version = (dir_ / ("version.r" + next + ".txt")).string();
    options.new_hashes = (dir_ / ("hashes.r" + next + ".txt")).string();
    options.source = src().string() + "/";
    options.target = out().string() + "/";
    options.tag = "r" + next;
    options.url = "127.0.0.1/dl";
  }

  std::vector<std::string> hashLines(int n) {
    return crlfLines(readFile(dir_ / ("hashes.r" + std::to_string(n) + ".txt")));
  }
  WrittenVersion version(int n) {
    return readVersion(dir_ / ("version.r" + std::to_string(n) + ".txt"));
  }
  std::vector<std::pair<std::string, std::string>> packet(int n, const std::string& name) {
    return unpack(out() / ("r" + std::to_string(n) + "_" + name));
  }

  fs::path dir_;
  RunContext run_;
  Options& options = run_.options;
  Du3::Status status_;
};

}  // namespace release_test

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_TEST_SUPPORT_H_
