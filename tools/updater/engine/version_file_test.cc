/*
 * Checks how version file text is cut into header fields and packets, and how packets are sorted
 * by the contents of files on disk. The parser tests pass literal text through parse() and compare
 * fields or the exact error message. The PaketHashTest cases write files with put(), work out the
 * expected hash separately with combined(), and run both through the parser. Since parse() hands
 * over no FileDigests, every such call reads the files afresh, so a test may change a file between
 * two checks.
 */
#include "tools/updater/engine/pending_packets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/formats/digest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader =
    "MagicVersionFile\r\n"
    "0123abcd http://host/dir with space/updater.exe\r\n"
    "12abc\r\n"
    "v11.enc\r\n"
    "ignored\r\n";

// Takes the text by value because the parser writes zeros into it; the result holds its own
// strings and outlives the copy.
VersionFile parse(std::string text) { return parseVersionFile(text.data()); }

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(ParseVersionFile, ErrorTableWithLineNumbers) {
  const std::string h4 = "MagicVersionFile\r\nh u/x\r\n1\r\n";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "(short file) line 0"},
      {"MagicVersionFile \r\n", "(no magic) line 0"},
      {"MagicVersionFile\nh u/x\n1\n\n\n", "(no magic) line 0"},
      {"xMagicVersionFile\r\n", "(no magic) line 0"},
      {"MagicVersionFile\r\n h u/x\r\n", "(no space) line 1"},
      {"MagicVersionFile\r\nhash\r\n", "(no space) line 1"},
      {"MagicVersionFile\r\nh url\r\n", "(no slash) line 1"},
      {"MagicVersionFile\r\nh u/x\r\n-1\r\n", "(update number) line 2"},
      {"MagicVersionFile\r\nh u/x\r\n 1\r\n", "(update number) line 2"},
      {"MagicVersionFile\r\nh u/x\r\n\r\n", "(update number) line 2"},
      {h4 + "prev", "(short file) line 4"},
      {h4, "(short file) line 4"},  // the last line end gives an empty line 3
      {h4 + "prev\r\n\r\n   \r\n", "(no paket hash) line 5"},
      {h4 + "prev\r\n\r\nh\r\n", "(no paket url) line 5"},
      {h4 + "prev\r\n\r\n\r\n\r\nh\r\n", "(no paket url) line 7"},
      {h4 + "prev\r\n\r\nh u\r\nfile", "(end of file) line 7"},
      {h4 + "prev\r\n\r\nh u\r\n\r\nh2 u", "(end of file) line 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VersionFile f = parse(c.text);
    EXPECT_TRUE(f.bad);
    EXPECT_EQ(narrow(f.errorText), std::string("Bad VersionFile! ") + c.error);
  }
}

TEST(ParseVersionFile, HeaderFieldsAndLineCutting) {
  // CR runs count as one separator; a CR at the end opens no further line.
  const VersionFile f = parse(kHeader + "\r\r\r\n");
  ASSERT_FALSE(f.bad) << narrow(f.errorText);
  EXPECT_EQ(f.updaterHash, "0123abcd");
  EXPECT_EQ(f.updaterUrl, "http://host/dir with space/updater.exe");
  EXPECT_EQ(f.updaterFileName, "updater.exe");
  // The number needs a digit first and stops at the first other character, so "12abc" gives 12.
  EXPECT_EQ(f.updateNumber, 12);
  EXPECT_EQ(f.previousVersion, "v11.enc");
  EXPECT_TRUE(f.pendingPakets.empty());
  EXPECT_TRUE(f.currentPakets.empty());

  // Four header lines plus the line end of the fourth is a complete file.
  const VersionFile g = parse("MagicVersionFile\r\nh u/\r\n99999999999\r\nprev\r\n");
  ASSERT_FALSE(g.bad) << narrow(g.errorText);
  EXPECT_EQ(g.updaterFileName, "");
  // 99999999999 does not fit 32 bits and saturates instead of wrapping.
  EXPECT_EQ(g.updateNumber, INT32_MAX);
}

// Only a hash and a URL are required in a packet header. A missing or non-numeric size counts as
// 0, and words after the size are ignored.
TEST(ParseVersionFile, PacketHeadersFilesAndIndexes) {
  const VersionFile f = parse(kHeader +
                              "\r\n"
                              "aaa   host:81/p/r7_patch.gar    1234 extra words\r\n"
                              "missing/one\r\n"
                              "\r\n\r\n"
                              "bbb host/r7_install_1.gar\r\n"
                              "\r\n"
                              "ccc host/r7_install_2.gar size\r\n"
                              "x\r\n"
                              "y\r\n"
                              "\r\n");
  ASSERT_FALSE(f.bad) << narrow(f.errorText);
  ASSERT_EQ(f.pendingPakets.size(), 3u);
  const Paket& p = f.pendingPakets[0];
  EXPECT_EQ(p.hash, "aaa");
  EXPECT_EQ(p.url, "host:81/p/r7_patch.gar");
  EXPECT_EQ(p.size, 1234);
  EXPECT_EQ(p.index, 0);
  EXPECT_EQ(p.files, std::vector<std::string>{"missing/one"});
  EXPECT_EQ(f.pendingPakets[1].size, 0);
  // The index counts packet headers, so the extra blank lines before this block do not shift it.
  EXPECT_EQ(f.pendingPakets[1].index, 1);
  EXPECT_TRUE(f.pendingPakets[1].files.empty());
  EXPECT_EQ(f.pendingPakets[2].size, 0);
  EXPECT_EQ(f.pendingPakets[2].index, 2);
  EXPECT_EQ(f.pendingPakets[2].files, (std::vector<std::string>{"x", "y"}));
}

TEST(FileNameOf, TextAfterLastSlash) {
  EXPECT_EQ(fileNameOf("host:80/a/b/r7_patch.gar"), "r7_patch.gar");
  EXPECT_EQ(fileNameOf("host/"), "");
  EXPECT_EQ(fileNameOf("noslash"), "");
}

// Classification against installed files, in a scratch installation
// directory that is the current directory.
class PaketHashTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane_vf_"};
  // Must stay declared after scratch_, since members are initialised in declaration order and this
  // one calls path() on it.
  const fs::path& dir_ = scratch_.path();
  static void put(const std::string& name, const std::string& bytes) {
    if (fs::path(name).has_parent_path()) fs::create_directories(fs::path(name).parent_path());
    std::ofstream(name, std::ios::binary).write(bytes.data(), bytes.size());
  }
  // The combined hash as the release builder makes it: XOR of the SHA-256 of
  // each non-empty stored form.
  static std::string combined(const std::vector<std::string>& contents) {
    uint8_t sum[32] = {};
    for (const std::string& c : contents) {
      // SHA-256 of no bytes is not zero, so including it would change the sum; combinedHash()
      // leaves that digest out too.
      if (c.empty()) continue;
      uint8_t d[32];
      sha256Buffer(c.data(), c.size(), d);
      for (int i = 0; i < 32; ++i) sum[i] ^= d[i];
    }
    return digestToHex(sum);
  }
  // An empty string in files would close the block early, and the next name would be read as a
  // packet header.
  static VersionFile parseOne(const std::string& hash, const std::vector<std::string>& files) {
    std::string text = kHeader + "\r\n" + hash + " host/p.gar 10\r\n";
    for (const std::string& f : files) text += f + "\r\n";
    return parse(text + "\r\n");
  }
  static bool current(const std::string& hash, const std::vector<std::string>& files) {
    const VersionFile f = parseOne(hash, files);
    EXPECT_FALSE(f.bad) << narrow(f.errorText);
    EXPECT_EQ(f.currentPakets.size() + f.pendingPakets.size(), 1u);
    return f.currentPakets.size() == 1;
  }

};

TEST_F(PaketHashTest, CurrentUntilOneByteChangesOrAFileGoes) {
  put("data/a", "alpha");
  put("b.exe", "MZbeta");
  const std::string hash = combined({"alpha", "MZbeta"});
  EXPECT_EQ(paketHash(Paket{hash, "u", 0, 0, {"data/a", "b.exe"}}), hash);
  EXPECT_TRUE(current(hash, {"data/a", "b.exe"}));

  // Same length as before, so only the content tells the two apart.
  put("data/a", "alphA");
  EXPECT_FALSE(current(hash, {"data/a", "b.exe"}));
  // Restored so that the missing b.exe is the only reason left for a mismatch.
  put("data/a", "alpha");
  fs::remove("b.exe");
  EXPECT_FALSE(current(hash, {"data/a", "b.exe"}));
  // Even a hash made without the missing file leaves the packet pending.
  EXPECT_FALSE(current(combined({"alpha"}), {"data/a", "b.exe"}));
}

// XOR cancels equal digests in pairs: two listings of a file give zeros, three give its plain
// digest. With no files the sum keeps its starting zeros.
TEST_F(PaketHashTest, NoFilesAndDuplicatedLinesGiveZeros) {
  const std::string zeros(64, '0');
  EXPECT_TRUE(current(zeros, {}));
  put("twice", "content");
  EXPECT_TRUE(current(zeros, {"twice", "twice"}));
  EXPECT_TRUE(current(combined({"content"}), {"twice", "twice", "twice"}));
  EXPECT_FALSE(current(zeros, {"twice"}));
}

TEST_F(PaketHashTest, EmptyFileContributesNothing) {
  put("empty", "");
  put("full", "x");
  EXPECT_TRUE(current(combined({"", "x"}), {"empty", "full"}));
  EXPECT_TRUE(current(std::string(64, '0'), {"empty"}));
}

TEST_F(PaketHashTest, UnsafeOrIrregularNamesArePendingAndUntouched) {
  put("inside", "x");
  fs::create_directories("adir");
  // The scratch directory's own path put together again, so this name leads back to the file
  // "inside".
  const std::string outside = (dir_.parent_path() / dir_.filename()).string() + "/inside";
  const std::string zeros(64, '0');
  for (const std::string& name :
       {outside, std::string("./inside"), std::string("adir/../inside"), std::string("adir"),
        std::string("/dev/null"), std::string("adir\\..\\inside")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(paketHash(Paket{zeros, "u", 0, 0, {name}}), "");
    // This is the hash the content of "inside" would give, so a name followed to that file would
    // wrongly make the packet current.
    EXPECT_FALSE(current(combined({"x"}), {name}));
  }
}

// The pool hashes the whole version file at once; the sorting into current
// and pending must not depend on how many threads did it or in which order.
TEST_F(PaketHashTest, OnePoolOrOneThreadSortTheSame) {
  // A fixed seed gives the same files and sizes on every run.
  std::mt19937 random(7);
  std::string text = kHeader + "\r\n";
  std::vector<bool> expectCurrent;
  for (int p = 0; p < 40; ++p) {
    std::vector<std::string> contents;
    std::string block;
    for (int f = 0; f < 1 + p % 7; ++f) {
      // Shared files between packets, big and empty ones among them.
      const std::string name = "d" + std::to_string(p % 5) + "/f" + std::to_string((p * 3 + f) % 60);
      std::string bytes(random() % 3 == 0 ? 0 : random() % 200000, 'x');
      for (char& c : bytes) c = static_cast<char>(random());
      // Packets 20 apart share names: 0 and 20 both list d0/f0. Rewriting the file would spoil the
      // hash already made for the earlier packet.
      if (!fs::exists(name)) put(name, bytes);
      // Reads back what is on disk, because the bytes just generated are dropped when the file
      // already existed.
      std::ifstream in(name, std::ios::binary);
      contents.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
      block += name + "\r\n";
    }
    if (p % 6 == 0) block += "missing" + std::to_string(p) + "\r\n";
    // Packets 2, 3 and 4 are current; 1 and 5 get a wrong hash; 0 and 6 get one too and also list
    // a missing file.
    const bool current = p % 6 != 0 && p % 4 != 1;
    const std::string hash = current ? combined(contents) : std::string(64, 'f');
    text += hash + " host/p" + std::to_string(p) + ".gar 1\r\n" + block + "\r\n";
    expectCurrent.push_back(current);
  }
  std::vector<int32_t> reference;
  for (unsigned threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    // A new object for each thread count, so no digest remembered from an earlier round stands in
    // for hashing.
    FileDigests digests(FileDigests::CacheUse::kNone);
    digests.setThreadsForTesting(threads);
    // The first parse puts a zero after the magic line, so parsing the same buffer again would end
    // as a short file.
    std::string copy = text;
    const VersionFile f = parseVersionFile(copy.data(), &digests);
    ASSERT_FALSE(f.bad);
    std::vector<int32_t> current;
    for (const Paket& paket : f.currentPakets) current.push_back(paket.index);
    // Pending packets must all be expected so, current ones likewise, and the sizes must add up,
    // which rules out a lost packet.
    for (const Paket& paket : f.pendingPakets) EXPECT_FALSE(expectCurrent[paket.index]);
    for (int32_t index : current) EXPECT_TRUE(expectCurrent[index]);
    EXPECT_EQ(current.size() + f.pendingPakets.size(), expectCurrent.size());
    if (reference.empty()) reference = current;
    // Compares order as well as membership, since packets must stay in file order whichever thread
    // finishes first.
    EXPECT_EQ(current, reference);
  }
}

}  // namespace
