/*
 * Compares the text that writeVersionHeader and writePacketBlock put into a file with literal
 * strings, and the results of nextUpdateNumber with plain numbers. For a header, fileWith turns
 * the previous version file's text into a stream, and header passes that stream to the writer
 * inside written, which returns the output. The tests share only constants, so their order does
 * not matter.
 */
#include "tools/updater/release/version_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/updater/run/run_state.h"

namespace {

// Runs `write` on a fresh temporary file and returns what it wrote.
template <typename F>
std::string written(F write) {
  // tmpfile opens in binary update mode, so the CR LF pairs come back untranslated.
  std::FILE* file = std::tmpfile();
  write(file);
  std::string out;
  // A stream must be repositioned between writing and reading.
  std::rewind(file);
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::getc(file)) != EOF) out.push_back(static_cast<char>(c));
  std::fclose(file);
  return out;
}

std::FILE* fileWith(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

std::string header(const std::string& previous, bool firstRelease, const std::string& oldVersion) {
  std::FILE* old = fileWith(previous);
  const std::string out =
      written([&](std::FILE* f) { writeVersionHeader(f, old, firstRelease, oldVersion); });
  std::fclose(old);
  return out;
}

const std::string kLines01 = "MagicVersionFile\r\nabc123 host/dl/updater.exe\r\n";

TEST(VersionHeader, CopiesTwoLinesThenNumberAndLink) {
  struct Case {
    const char* what;
    std::string previous;
    bool first;
    std::string expected;
  } cases[] = {
      {"next release", kLines01 + "41\r\n\r\n\r\nblocks\r\n", false,
       kLines01 + "42\r\nversion.r1.txt.enc\r\n\r\n"},
      {"first release ignores the old number", kLines01 + "41\r\n", true,
       kLines01 + "0\r\n\r\n\r\n"},
      {"digits followed by text", kLines01 + "7beta\r\n", false,
       kLines01 + "8\r\nversion.r1.txt.enc\r\n\r\n"},
      {"no number counts as 0", kLines01 + "x\r\n", false,
       kLines01 + "1\r\nversion.r1.txt.enc\r\n\r\n"},
      {"no third line: the link follows at once", kLines01, false,
       kLines01 + "version.r1.txt.enc\r\n\r\n"},
      {"one line only", "MagicVersionFile\r\n", true, "MagicVersionFile\r\n0\r\n\r\n\r\n"},
      {"line ends copied as they are", "MagicVersionFile\nh u/x\n5\n", false,
       "MagicVersionFile\nh u/x\n6\r\nversion.r1.txt.enc\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(header(c.previous, c.first, "version.r1.txt"), c.expected) << c.what;
}

TEST(VersionHeader, LongLineIsCutAndItsRestReadAsTheNextLine) {
  // The pieces of 1023 and 477 bytes come out joined, as the first has no line end of its own; "9
  // u/x" then counts as 9 and gives 10.
  const std::string longLine(1500, 'h');
  // Line 0 is the first 1023 bytes, line 1 the rest, and the real line 1
  // becomes the update number line.
  const std::string out = header(longLine + "\r\n9 u/x\r\n", false, "v");
  EXPECT_EQ(out, longLine + "\r\n10\r\nv.enc\r\n\r\n");
}

TEST(VersionHeader, UpdateNumberNeverWraps) {
  EXPECT_EQ(nextUpdateNumber("41"), 42);
  EXPECT_EQ(nextUpdateNumber("  -5\r\n"), -4);
  EXPECT_EQ(nextUpdateNumber("2147483646"), 2147483647);
  EXPECT_EQ(nextUpdateNumber("2147483647"), 2147483647);
  EXPECT_EQ(nextUpdateNumber("99999999999999999999999"), 2147483647);
  // A number below the range stops at INT32_MIN itself, without the one added.
  EXPECT_EQ(nextUpdateNumber("-99999999999999999999999"), INT32_MIN);
  EXPECT_EQ(nextUpdateNumber(""), 1);
}

TEST(PacketBlock, HeaderNamesAndClosingEmptyLine) {
  Options options;
  options.url = "dl.example.test/files";
  options.tag = "r7";
  uint8_t hash[32] = {};
  hash[0] = 0xab;
  hash[31] = 0x01;
  // Two digits a byte, with the leading zero of 0x01 kept: 2 + 60 + 2 = 64.
  const std::string hex = "ab" + std::string(60, '0') + "01";
  EXPECT_EQ(written([&](std::FILE* f) {
              writePacketBlock(options, f, hash, "patch.gar", 1234, {"README", "data/level.dat"});
            }),
            hex + " dl.example.test/files/r7_patch.gar 1234\r\nREADME\r\ndata/level.dat\r\n\r\n");

  const uint8_t zero[32] = {};
  EXPECT_EQ(
      written([&](std::FILE* f) { writePacketBlock(options, f, zero, "install_3.gar", 0, {}); }),
      std::string(64, '0') + " dl.example.test/files/r7_install_3.gar 0\r\n\r\n");
}

}  // namespace
