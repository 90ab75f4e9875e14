/*
 * Packs small source trees into packets and takes the result apart again with libbz2 and
 * `scramble`, so the byte layout is checked apart from the code that wrote it. The fixture's tests
 * share a temporary source and target directory through `options`; `writeArchive` fills the target
 * and `openPacket` peels the layers off in reverse order: scrambling, size field, bzip2 stream.
 * One test carries a packet on through the updater's parse and install steps. Another starts this
 * same binary again under a file-size limit to provoke a short write. The `CompressStream` tests
 * need no files and compare the stream with libbz2's one-call output.
 */
#include "tools/updater/release/archive_writer.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/pending_packets.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

// Reads raw bytes through the stream buffer, so no whitespace is skipped. A file that cannot be
// opened gives an empty vector, which the callers notice by its size.
std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories first, so names such as "dir/b" need no setup. The temporary stream
// closes at the end of its statement, which puts the bytes in the file before the writer under
// test reads it.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
}

// Gives each test its own randomly named directory tree, removed afterwards, so the child process
// started by the limit test does not share files with its parent.
class ArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("norvane_archive_" + std::to_string(rd()));
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "out");
    // The trailing "/" is required: paths are made by plain concatenation, `source` + name and
    // `target` + tag + "_" + packet name.
    options.source = (dir_ / "src").string() + "/";
    options.target = (dir_ / "out").string() + "/";
    options.tag = "r7";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The packet file descrambled with its published name; checks the layer
  // below it and returns the payload.
  std::vector<uint8_t> openPacket(const std::string& name, uint32_t size) {
    std::vector<uint8_t> bytes = readFile(dir_ / "out" / ("r7_" + name));
    EXPECT_EQ(bytes.size(), size);
    // The key is the published name with its tag, "r7_patch.gar" for example, not the bare packet
    // name. The same call that scrambles also restores the bytes.
    scramble(bytes.data(), bytes.size(), "r7_" + name);
    EXPECT_GE(bytes.size(), 7u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 7), "BZh");
    // The payload size is little-endian. The top byte is widened to unsigned first, because
    // shifting a promoted int by 24 could reach its sign bit.
    const uint32_t n = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    // The 16 spare bytes let a payload slightly longer than its size field decompress fully and
    // show up as a length mismatch; a much longer one fails with a bzip2 code instead.
    std::vector<uint8_t> payload(n + 16);
    unsigned int length = static_cast<unsigned int>(payload.size());
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(payload.data()), &length,
                                         reinterpret_cast<char*>(bytes.data() + 4),
                                         static_cast<unsigned int>(bytes.size() - 4), 0, 0),
              BZ_OK);
    EXPECT_EQ(length, n);
    payload.resize(length);
    return payload;
  }

  fs::path dir_;
  Options options;
};

TEST_F(ArchiveWriterTest, TwoFileTableByteForByte) {
  writeFile(dir_ / "src/a", "xyz");
  writeFile(dir_ / "src/dir/b", "");
  const Du3::StatusOr<uint32_t> packed =
      writeArchive(options, "patch.gar", {{"a", 3}, {"dir/b", 0}});
  ASSERT_TRUE(packed.ok()) << Du3::NarrowText(packed.status().text());
  ASSERT_GT(*packed, 0u);
  const std::vector<uint8_t> payload = openPacket("patch.gar", *packed);
  // Offsets count from the start of the payload. The records take 4+1+1 = 6 and 4+5+1 = 10 bytes
  // and the terminator 5, so the data of "a" starts at 21. Its 3 bytes put "dir/b" at 24, which is
  // also the payload's end, as that file is empty.
  const uint8_t expected[] = {21,  0,   0,  0, 'a', 0,                      // record 1
                              24,  0,   0,  0, 'd', 'i', 'r', '/', 'b', 0,  // record 2
                              0,   0,   0,  0, 0,                           // terminator
                              'x', 'y', 'z'};
  EXPECT_EQ(payload, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST_F(ArchiveWriterTest, EmptyPacketIsTheTerminatorAlone) {
  const uint32_t size = writeArchive(options, "patch.gar", {}).value();
  // More than the 4-byte size field must be there: even an empty table goes through bzip2.
  ASSERT_GT(size, 4u);
  EXPECT_EQ(openPacket("patch.gar", size), std::vector<uint8_t>(5, 0));
}

TEST_F(ArchiveWriterTest, LargerFilesSurviveTheRoundTrip) {
  std::string big(300000, '\0');
  std::mt19937 rng(7);
  // Only the values 0 to 6 occur, so the data compresses well, and the fixed seed makes it the
  // same in every run.
  for (char& c : big) c = static_cast<char>(rng() % 7);
  writeFile(dir_ / "src/data/level.dat", big);
  writeFile(dir_ / "src/tool.exe", "MZ");
  const uint32_t size =
      writeArchive(options, "install_1.gar", {{"data/level.dat", 300000}, {"tool.exe", 2}}).value();
  ASSERT_GT(size, 0u);
  const std::vector<uint8_t> payload = openPacket("install_1.gar", size);
  // Terminator, then per record the name's length plus 4 offset bytes and a 0 byte: 5 + 19 + 13 =
  // 37.
  const size_t table = 5 + (14 + 5) + (8 + 5);
  ASSERT_EQ(payload.size(), table + 300002);
  EXPECT_EQ(std::string(payload.begin() + table, payload.end() - 2), big);
  EXPECT_EQ(std::string(payload.end() - 2, payload.end()), "MZ");
}

TEST_F(ArchiveWriterTest, Failures) {
  // A source that vanished after the hash list was made.
  Du3::StatusOr<uint32_t> packed = writeArchive(options, "patch.gar", {{"gone", 4}});
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.status().code(), Du3::StatusCode::kIoError);
  // Widening char by char matches the message only while the temporary path is plain ASCII.
  EXPECT_EQ(packed.status().text(),
            u"File Error: could not open file '" +
                std::u16string(options.source->begin(), options.source->end()) + u"gone'");

  options.target = (dir_ / "missing").string() + "/";
  // The empty file list leaves no source to open, so the missing target directory is the only
  // thing that can fail.
  packed = writeArchive(options, "patch.gar", {});
  ASSERT_FALSE(packed.ok());
  const std::string p = *options.target + "r7_patch.gar";
  EXPECT_EQ(packed.status().text(), u"File Error: could not write to archive '" +
                                        std::u16string(p.begin(), p.end()) + u"'");
}

TEST_F(ArchiveWriterTest, CompressedSize) {
  writeFile(dir_ / "src/empty", "");
  writeFile(dir_ / "src/tiny", "q");
  writeFile(dir_ / "src/zeros", std::string(100000, '\0'));
  // Nothing to measure is no failure.
  for (const char* name : {"empty", "nothing here"}) {
    const Du3::StatusOr<uint32_t> measured = compressedSize(options, name);
    ASSERT_TRUE(measured.ok()) << name;
    EXPECT_EQ(*measured, 0u) << name;
  }

  // bzip2 makes a one-byte file larger; its true size is still reported.
  std::string q = "q";
  std::vector<char> out(1000);
  unsigned int len = static_cast<unsigned int>(out.size());
  // Block size 9, verbosity 0 and work factor 30 must match the writer's settings, or the lengths
  // could differ.
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, q.data(), 1, 9, 0, 30), BZ_OK);
  const Du3::StatusOr<uint32_t> tiny = compressedSize(options, "tiny");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, len);
  EXPECT_GT(len, 2u);

  const uint32_t zeros = compressedSize(options, "zeros").value();
  EXPECT_GT(zeros, 0u);
  EXPECT_LT(zeros, 1000u);
}

// A full disk while the compressed layer is written must fail the packet,
// not publish a truncated one. The child runs under a file-size limit that
// the plain layer fits and the compressed layer (random data grows a little
// under bzip2) does not.
TEST_F(ArchiveWriterTest, ChildUnderFileSizeLimit) {
  const char* blocks = std::getenv("NORVANE_FSIZE_CHILD");
  // In an ordinary run there is no size limit and packing would succeed, so the test must skip
  // unless the parent set the variable.
  if (blocks == nullptr) GTEST_SKIP() << "runs only as the child of ShortWriteFailsThePacket";
  std::string noise(300000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  writeFile(dir_ / "src/noise.bin", noise);
  const Du3::StatusOr<uint32_t> packed =
      writeArchive(options, "patch.gar", {{"noise.bin", 300000}});
  ASSERT_FALSE(packed.ok());
  const std::string p = *options.target + "r7_patch.gar";
  EXPECT_EQ(packed.status().text(), u"File Error: could not write compressed file '" +
                                        std::u16string(p.begin(), p.end()) + u"'");
}

TEST(ArchiveWriterLimit, ShortWriteFailsThePacket) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || std::system(nullptr) == 0) GTEST_SKIP() << "needs /proc and sh";
  // The shell's unit of the limit (512 or 1024 bytes), from a probe file.
  const fs::path probe =
      fs::temp_directory_path() / ("norvane_fsize_" + std::to_string(std::random_device()()));
  // `head` tries to write 4096 bytes under a limit of one unit, so the probe's final size is the
  // unit itself. Ignoring XFSZ turns the signal into a failed write, and child processes inherit
  // that setting.
  const std::string probeCommand =
      "trap '' XFSZ; ulimit -f 1 && head -c 4096 /dev/zero > '" + probe.string() + "'";
  (void)std::system(probeCommand.c_str());
  // On an error this is the largest uintmax_t value, which matches neither unit and so leads to
  // the skip below.
  const uintmax_t unit = fs::file_size(probe, ec);
  fs::remove(probe, ec);
  if (unit != 512 && unit != 1024) GTEST_SKIP() << "unknown ulimit unit";
  // 300032 bytes: room for the 300015-byte plain archive, not for its
  // compressed form.
  const std::string command =
      "trap '' XFSZ; ulimit -f " + std::to_string(300032 / unit) + " && NORVANE_FSIZE_CHILD=1 '" +
      self.string() + "' --gtest_filter=ArchiveWriterTest.ChildUnderFileSizeLimit >/dev/null";
  // Both units divide the limit evenly: 300032 is 586 × 512 or 293 × 1024. The variable and the
  // filter must stay in step with the child test's names. The shell passes on the child's exit
  // code, 0 when its expectations held.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A packet with an empty file, installed once, counts as installed at the
// next check: the builder's combined hash leaves the empty file out, and so
// does the installed side.
TEST_F(ArchiveWriterTest, ReleaseWithEmptyFileIsCurrentAfterInstall) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"data/level.dat", "level data"}, {"data/empty.cfg", ""}, {"bin/game.exe", "MZgame"}};
  std::vector<ArchiveFile> list;
  uint8_t sum[32] = {};
  for (const auto& [name, content] : files) {
    writeFile(dir_ / "src" / name, content);
    list.push_back({name, static_cast<uint32_t>(content.size())});
    if (content.empty()) continue;  // hash text "0" adds nothing
    std::string stored = content;
    // Files other than .exe are hashed in scrambled form, keyed with their relative name. `stored`
    // is a copy because `scramble` works in place.
    if (name.find(".exe") == std::string::npos) scramble(stored.data(), stored.size(), name);
    uint8_t d[32];
    sha256Buffer(stored.data(), stored.size(), d);
    // The packet's hash is the XOR of its files' digests, so their order does not matter.
    for (int i = 0; i < 32; ++i) sum[i] ^= d[i];
  }
  const uint32_t size = writeArchive(options, "patch.gar", list).value();
  ASSERT_GT(size, 0u);

  const std::string text = "MagicVersionFile\r\nh host/updater.exe\r\n1\r\n\r\n\r\n" +
                           digestToHex(sum) + " host/r7_patch.gar " + std::to_string(size) +
                           "\r\ndata/level.dat\r\ndata/empty.cfg\r\nbin/game.exe\r\n\r\n";
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  const fs::path old = fs::current_path();
  // The install works on paths relative to the current directory, so both the parsing and the
  // saving must run from inside `install`.
  fs::current_path(install);
  std::string copy = text;
  VersionFile before = parseVersionFile(copy.data());
  ASSERT_FALSE(before.bad);
  ASSERT_EQ(before.pendingPakets.size(), 1u);

  std::vector<uint8_t> body = readFile(dir_ / "out/r7_patch.gar");
  PaketBody download{body.data(), body.size()};
  const RunContext run;
  const Du3::Status saved = savePaket(run, &download, "r7_patch.gar", before.pendingPakets[0]);
  // The second parse gets a fresh copy of the same text; only the files on disk have changed, so
  // they alone must move the packet from pending to current.
  copy = text;
  VersionFile after = parseVersionFile(copy.data());
  // Restored ahead of the closing assertions, since a failed ASSERT leaves the test at once and
  // TearDown then deletes this directory.
  fs::current_path(old);
  ASSERT_TRUE(saved.ok()) << Du3::NarrowText(saved.text());
  EXPECT_TRUE(after.pendingPakets.empty());
  ASSERT_EQ(after.currentPakets.size(), 1u);
  // The hash says nothing about the empty file, so its creation is checked separately.
  EXPECT_EQ(fs::file_size(install / "data/empty.cfg"), 0u);
}

// The packet writer and the size estimate feed bzip2 in pieces; the stream
// must be the one a single call makes, whatever the pieces. Random bytes fill
// a 900k block at exactly 899981 bytes (nothing for the run-length stage to
// fold), so the cases put a block's end at the input's end, just before and
// after it, and at a piece's end inside the input.
TEST(CompressStream, PiecesGiveTheStreamOfOneCall) {
  constexpr size_t kBlock = 899981;
  struct Case {
    size_t length, piece;
  };
  // Piece sizes range from single bytes to more than a block. {0, 4096} never calls `add`, {5, 2}
  // feeds 2, 2 and 1 bytes, and {262145, 262144} leaves one byte for the last piece.
  const Case cases[] = {{0, 4096},
                        {1, 1},
                        {5, 2},
                        {kBlock - 1, 65536},
                        {kBlock, 65536},
                        {kBlock + 1, 65536},
                        {kBlock, kBlock},
                        {kBlock + 7, kBlock},
                        {2 * kBlock, 300000},
                        {262144, 262144},
                        {262145, 262144},
                        {3 * kBlock + 100, 1 << 20}};
  for (const Case& c : cases) {
    std::string data(c.length, '\0');
    std::mt19937 rng(static_cast<uint32_t>(c.length));
    for (char& ch : data) ch = static_cast<char>(rng());
    // Runs of one byte take the run-length stage's other path.
    if (c.length > 1000) std::fill(data.begin() + 500, data.begin() + 900, 'x');

    // One percent plus 600 bytes is the room libbz2 asks for in the worst case; the 600 also
    // covers the empty input.
    std::vector<char> expected(c.length + c.length / 100 + 600);
    unsigned int length = static_cast<unsigned int>(expected.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(expected.data(), &length, data.data(),
                                       static_cast<unsigned int>(c.length), 9, 0, 30),
              BZ_OK);
    expected.resize(length);

    std::string streamed;
    CompressStream stream([&](const uint8_t* bytes, size_t n) {
      streamed.append(reinterpret_cast<const char*>(bytes), n);
      return true;
    });
    for (size_t at = 0; at < c.length; at += c.piece)
      ASSERT_TRUE(stream.add(reinterpret_cast<const uint8_t*>(data.data()) + at,
                             std::min(c.piece, c.length - at)));
    ASSERT_EQ(stream.finish(), BZ_OK);
    EXPECT_EQ(stream.bytesOut(), streamed.size());
    // Compared as a bool so that a mismatch prints the case and not megabytes of binary data.
    EXPECT_TRUE(streamed == std::string(expected.begin(), expected.end()))
        << c.length << " bytes in pieces of " << c.piece;
  }
}

TEST(CompressStream, FailingSinkStopsTheStream) {
  CompressStream stream([](const uint8_t*, size_t) { return false; });
  const std::string data(2000000, 'a');
  // The result is left unchecked on purpose: runs of 255 equal bytes are coded as 5, so the input
  // shrinks to about 39,000 bytes, far below a block, and the sink may first be called in
  // `finish`. That is where the failure must be reported.
  stream.add(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(stream.finish(), BZ_IO_ERROR);
}

}  // namespace
