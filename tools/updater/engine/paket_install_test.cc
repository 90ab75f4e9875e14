#include "tools/updater/engine/paket_install.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/core/wake_signal.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/paket_install_queue.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct File {
  std::string name;
  std::string data;
};

void putLe32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The plain archive as the packet writer lays it out.
Bytes payloadOf(const std::vector<File>& files) {
  uint32_t offset = 5;
  for (const File& f : files) offset += static_cast<uint32_t>(f.name.size() + 5);
  Bytes out;
  for (const File& f : files) {
    putLe32(&out, offset);
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
    offset += static_cast<uint32_t>(f.data.size());
  }
  out.insert(out.end(), 5, 0);
  for (const File& f : files) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

// Size word and bzip2 stream, not yet scrambled. `declared` overrides n.
Bytes compressedOf(const Bytes& payload, int64_t declared = -1) {
  std::vector<char> packed(payload.size() + payload.size() / 100 + 600);
  unsigned int len = static_cast<unsigned int>(packed.size());
  EXPECT_EQ(
      BZ2_bzBuffToBuffCompress(packed.data(), &len,
                               const_cast<char*>(reinterpret_cast<const char*>(payload.data())),
                               static_cast<unsigned int>(payload.size()), 9, 0, 30),
      BZ_OK);
  Bytes out;
  putLe32(&out,
          declared < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(declared));
  out.insert(out.end(), packed.begin(), packed.begin() + len);
  return out;
}

// The version-file block that signs these files: the XOR of the SHA-256 of
// each non-empty stored form.
Paket paketOf(const std::vector<File>& files) {
  Paket p;
  p.url = "host/r7_patch.gar";
  uint8_t sum[32] = {};
  for (const File& f : files) {
    p.files.push_back(f.name);
    if (f.data.empty()) continue;
    std::string stored = f.data;
    if (!isPlainInstallName(f.name)) scramble(stored.data(), stored.size(), f.name);
    uint8_t d[32];
    sha256Buffer(stored.data(), stored.size(), d);
    for (int i = 0; i < 32; ++i) sum[i] ^= d[i];
  }
  p.hash = digestToHex(sum);
  return p;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Every test runs in its own scratch installation directory.
class PaketInstallTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane_install_"};
  const fs::path& dir_ = scratch_.path();

  // Downloads "r7_patch.gar" holding `files`, signed by `signedBy`. With
  // fromFile_ the body is handed over as a partial file is, open and read as
  // it is unpacked; with `cutTo` the file holds only that many bytes of the
  // body it was handed over for (a file cut short since).
  bool install(const std::vector<File>& files, const Paket& signedBy, Bytes compressed = {},
               size_t cutTo = 0) {
    body_ = compressed.empty() ? compressedOf(payloadOf(files)) : compressed;
    scramble(body_.data(), body_.size(), "r7_patch.gar");
    error_.clear();
    Du3::Status status;
    if (fromFile_) {
      writeFile(kHeld, std::string_view(reinterpret_cast<const char*>(body_.data()),
                                        cutTo > 0 ? cutTo : body_.size()));
      HeldBody held(std::fopen(kHeld, "rb"), body_.size());
      PreparedPaket prepared = preparePaket(run_.texts, &held, "r7_patch.gar", signedBy);
      held.release();
      fs::remove(kHeld);
      status = commitPaket(run_, &prepared);
    } else {
      PaketBody body{body_.data(), body_.size()};
      status = savePaket(run_, &body, "r7_patch.gar", signedBy);
    }
    status.applyTo(&error_);
    return status.ok();
  }
  static constexpr char kHeld[] = "body.held";
  bool fromFile_ = false;

  // Names of everything below the installation directory but the update log.
  std::vector<std::string> tree() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string rel = fs::relative(e.path(), dir_).generic_string();
      if (rel != "updater.log") names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Bytes body_;
  std::u16string error_;
  RunContext run_;  // window mode without a display: boxes go to the update log
};

TEST_F(PaketInstallTest, OneFileArchiveIsStoredScrambled) {
  const std::vector<File> files = {{"data/a.txt", "hello world"}};
  ASSERT_TRUE(install(files, paketOf(files))) << narrow(error_);
  std::string stored = readFile("data/a.txt");
  EXPECT_NE(stored, "hello world");
  scramble(stored.data(), stored.size(), "data/a.txt");
  EXPECT_EQ(stored, "hello world");
  EXPECT_EQ(tree(), (std::vector<std::string>{"data", "data/a.txt"}));
}

// The run learns an installed file's digest from the bytes it wrote, never
// from what it read before the install.
TEST_F(PaketInstallTest, InstalledFilesAreKnownToTheRunByTheBytesWritten) {
  writeFile("data/a.txt", "old");
  writeFile("tool.exe", "MZold");
  FileDigests digests(FileDigests::CacheUse::kUse);
  const std::string a = "data/a.txt", tool = "tool.exe";
  digests.hashAll({&a, &tool});
  run_.fileDigests = &digests;
  const std::vector<File> files = {{a, "new text"}, {tool, "MZnew"}};
  const bool installed = install(files, paketOf(files));
  run_.fileDigests = nullptr;
  ASSERT_TRUE(installed) << narrow(error_);
  for (const std::string& name : {a, tool}) {
    SCOPED_TRACE(name);
    const std::string stored = readFile(name);
    uint8_t d[32];
    sha256Buffer(stored.data(), stored.size(), d);
    ASSERT_NE(digests.find(name), nullptr);
    EXPECT_EQ(digestToHex(digests.find(name)->digest), digestToHex(d));
  }
  EXPECT_EQ(digests.counts().read, 2u) << "the installed files were not read again";
}

TEST_F(PaketInstallTest, NestedDirectoriesPlainExecutablesAndModes) {
  writeFile("keep/old", "x");  // an existing directory is no error
  const std::vector<File> files = {{"bin/tool.EXE", "MZ\x90"},
                                   {"bin/lib.dll", "MZlib"},
                                   {"keep/x/y/z/readme", "deep"},
                                   {"data/empty", ""},
                                   {"top", "t"}};
  ASSERT_TRUE(install(files, paketOf(files))) << narrow(error_);
  EXPECT_EQ(readFile("bin/tool.EXE"), "MZ\x90");
  EXPECT_EQ(readFile("bin/lib.dll"), "MZlib");
  std::string deep = readFile("keep/x/y/z/readme");
  scramble(deep.data(), deep.size(), "keep/x/y/z/readme");
  EXPECT_EQ(deep, "deep");
  EXPECT_TRUE(fs::is_regular_file("data/empty"));
  EXPECT_EQ(fs::file_size("data/empty"), 0u);
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"bin", "bin/lib.dll", "bin/tool.EXE", "data", "data/empty",
                                      "keep", "keep/old", "keep/x", "keep/x/y", "keep/x/y/z",
                                      "keep/x/y/z/readme", "top"}));

  // 0755 and 0644, less what the umask takes (a fresh file shows it).
  writeFile("probe", "");
  const fs::perms created = fs::status("probe").permissions();
  const fs::perms exe = fs::status("bin/tool.EXE").permissions();
  const fs::perms data = fs::status("top").permissions();
  EXPECT_EQ(data, created & fs::perms(0644));
  EXPECT_EQ(exe & fs::perms(0644), created & fs::perms(0644));
  EXPECT_EQ((exe & fs::perms::owner_exec) != fs::perms::none,
            (created & fs::perms::owner_read) != fs::perms::none);
  EXPECT_EQ(fs::status("bin/lib.dll").permissions(), created & fs::perms(0644));
}

// Every refusal leaves the installation exactly as it was.
TEST_F(PaketInstallTest, RefusalsWriteNothing) {
  writeFile("data/a", "installed");
  const std::vector<File> good = {{"data/a", "new"}, {"b", "bee"}};
  const Paket signedGood = paketOf(good);
  const std::string archive = "\nArchive: r7_patch.gar";

  Bytes shortDeclared = compressedOf(payloadOf(good), payloadOf(good).size() - 1);
  Bytes truncated = compressedOf(payloadOf(good));
  truncated.resize(truncated.size() / 2);
  Bytes corrupt = compressedOf(payloadOf(good));
  corrupt[20] ^= 0xFF;
  Bytes beyond = payloadOf(good);
  beyond[0] = 0xF0;  // first data offset far past the end
  Bytes overlap = payloadOf(good);
  overlap[12] = 3;  // second file's data starts inside the table
  Bytes noMagic = compressedOf(payloadOf(good));
  noMagic[4] = 'X';

  struct Case {
    const char* what;
    std::vector<File> files;
    Paket paket;
    Bytes compressed;
    std::string error;
  } cases[] = {
      {"other order",
       {good[1], good[0]},
       signedGood,
       {},
       "fail file update\nfiles differ from the version file"},
      {"extra file",
       {good[0], good[1], {"c", "c"}},
       signedGood,
       {},
       "fail file update\nfiles differ from the version file"},
      {"missing file",
       {good[0]},
       signedGood,
       {},
       "fail file update\nfiles differ from the version file"},
      {"changed byte",
       {{"data/a", "neW"}, good[1]},
       signedGood,
       {},
       "fail file update\nhash differs from the version file"},
      {"absolute", {{"/tmp/x", "1"}}, paketOf({{"/tmp/x", "1"}}), {}, "unsafe file name\n/tmp/x"},
      {"parent", {{"../x", "1"}}, paketOf({{"../x", "1"}}), {}, "unsafe file name\n../x"},
      {"drive", {{"C:x", "1"}}, paketOf({{"C:x", "1"}}), {}, "unsafe file name\nC:x"},
      {"backslash",
       {{"a\\..\\..\\x", "1"}},
       paketOf({{"a\\..\\..\\x", "1"}}),
       {},
       "unsafe file name\na\\..\\..\\x"},
      {"dot", {{"a/./b", "1"}}, paketOf({{"a/./b", "1"}}), {}, "unsafe file name\na/./b"},
      {"empty part", {{"a//b", "1"}}, paketOf({{"a//b", "1"}}), {}, "unsafe file name\na//b"},
      {"control", {{"a\x1b", "1"}}, paketOf({{"a\x1b", "1"}}), {}, "unsafe file name\na\x1b"},
      {"no magic", good, signedGood, noMagic, "Bad Magic Bytes"},
      {"size too small", good, signedGood, shortDeclared, "Decompression Error -8"},
      {"truncated", good, signedGood, truncated, "Decompression Error -7"},
      {"corrupt", good, signedGood, corrupt, "Decompression Error -4"},
      {"beyond", good, signedGood, compressedOf(beyond), "Bad Archive Header"},
      {"overlap", good, signedGood, compressedOf(overlap), "Bad Archive Header"},
  };
  // The same from a body in memory and from one read out of its file.
  for (const bool fromFile : {false, true}) {
    fromFile_ = fromFile;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (fromFile ? " (file)" : " (memory)"));
      EXPECT_FALSE(install(c.files, c.paket, c.compressed));
      EXPECT_EQ(narrow(error_), c.error + archive);
      EXPECT_EQ(tree(), (std::vector<std::string>{"data", "data/a"}));
      EXPECT_EQ(readFile("data/a"), "installed");
    }
  }
  // A partial file cut short after it was handed over reads as a body cut
  // short; the one handed over whole installs.
  EXPECT_FALSE(install(good, signedGood, {}, compressedOf(payloadOf(good)).size() / 2));
  EXPECT_EQ(narrow(error_), "Decompression Error -7" + archive);
  EXPECT_EQ(readFile("data/a"), "installed");
  EXPECT_TRUE(install(good, signedGood)) << narrow(error_);
  EXPECT_EQ(tree(), (std::vector<std::string>{"b", "data", "data/a"}));
}

TEST_F(PaketInstallTest, WrongKeyGivesBadMagicBytes) {
  const std::vector<File> files = {{"a", "1"}};
  Bytes bytes = compressedOf(payloadOf(files));
  scramble(bytes.data(), bytes.size(), "r7_install_1.gar");
  PaketBody body{bytes.data(), bytes.size()};
  const Du3::Status status = savePaket(run_, &body, "r7_patch.gar", paketOf(files));
  EXPECT_EQ(status.code(), Du3::StatusCode::kBadInput);
  EXPECT_EQ(status.join(), Du3::Status::Join::kAppend);
  EXPECT_EQ(narrow(status.text()), "Bad Magic Bytes\nArchive: r7_patch.gar");
}

TEST_F(PaketInstallTest, NoTransferAndEmptyBody) {
  // Both replace what the run held before.
  error_ = u"old";
  Du3::Status status = savePaket(run_, nullptr, "p.gar", Paket());
  EXPECT_EQ(status.code(), Du3::StatusCode::kNoData);
  status.applyTo(&error_);
  EXPECT_EQ(error_, u"Nothing to save.\n");
  PaketBody empty;
  status = savePaket(run_, &empty, "p.gar", Paket());
  EXPECT_EQ(status.code(), Du3::StatusCode::kNoData);
  status.applyTo(&error_);
  EXPECT_EQ(error_, u"no data to save.\np.gar");
}

// A file that cannot be written fails the packet, and the files staged
// before it are not installed either.
TEST_F(PaketInstallTest, FailedFileLeavesEarlierFilesAlone) {
  writeFile("first", "old first");
  fs::create_directories("second/inner");  // a directory where a file should go
  const std::vector<File> files = {{"first", "new first"}, {"second", "2"}};
  error_ = u"before: ";
  Bytes bytes = compressedOf(payloadOf(files));
  scramble(bytes.data(), bytes.size(), "r7_patch.gar");
  PaketBody body{bytes.data(), bytes.size()};
  const Du3::Status status = savePaket(run_, &body, "r7_patch.gar", paketOf(files));
  EXPECT_EQ(status.code(), Du3::StatusCode::kIoError);
  status.applyTo(&error_);  // follows what the run held
  EXPECT_EQ(narrow(error_), "before: fail file update\nsecond\nArchive: r7_patch.gar");
  EXPECT_EQ(readFile("first"), "old first");
  EXPECT_EQ(tree(), (std::vector<std::string>{"first", "second", "second/inner"}));
}

// A declared size is a bound, not an allocation: 4 GiB claimed, a few bytes
// real, installs; and the other direction is covered by the child below.
TEST_F(PaketInstallTest, DeclaredSizeLargerThanContentInstalls) {
  const std::vector<File> files = {{"a.exe", "MZ"}};
  ASSERT_TRUE(install(files, paketOf(files), compressedOf(payloadOf(files), 0xFFFFFFFF)))
      << narrow(error_);
  EXPECT_EQ(readFile("a.exe"), "MZ");
}

TEST_F(PaketInstallTest, SaveFile) {
  uint8_t data[] = {'a', 'b', 'c'};
  EXPECT_TRUE(saveFile(run_, "d/e/f.dat", data, 3).ok());
  std::string stored = readFile("d/e/f.dat");
  scramble(stored.data(), stored.size(), "d/e/f.dat");
  EXPECT_EQ(stored, "abc");
  EXPECT_TRUE(saveFile(run_, "zero", data, 0).ok());
  EXPECT_TRUE(fs::exists("zero"));
  // Unsafe names and files that cannot be created fail, also at length 0.
  Du3::Status status = saveFile(run_, "../zero", data, 0);
  EXPECT_EQ(status.code(), Du3::StatusCode::kRefused);
  EXPECT_EQ(narrow(status.text()), "fail file update../zero");
  status = saveFile(run_, "d/e", data, 0);
  EXPECT_EQ(status.code(), Du3::StatusCode::kIoError);
  EXPECT_EQ(status.join(), Du3::Status::Join::kAppend);
  EXPECT_EQ(narrow(status.text()), "fail file updated/e");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "zero"));
  EXPECT_TRUE(createDirectories(run_, "d/e/f.dat/g/h"));  // box shown, still true
}

TEST_F(PaketInstallTest, LocalPacketIsKeyedByItsPath) {
  const std::vector<File> files = {{"data/x", "local"}};
  Bytes bytes = compressedOf(payloadOf(files));
  scramble(bytes.data(), bytes.size(), "r7_patch.gar");
  writeFile("r7_patch.gar", std::string(bytes.begin(), bytes.end()));
  writeFile("sub/r7_patch.gar", std::string(bytes.begin(), bytes.end()));
  writeFile("empty.gar", "");

  Du3::Status status = installLocalPaket(run_, "sub/r7_patch.gar");
  EXPECT_EQ(narrow(status.text()), "Bad Magic Bytes\nArchive: sub/r7_patch.gar");
  EXPECT_EQ(status.code(), Du3::StatusCode::kBadInput);
  status = installLocalPaket(run_, "empty.gar");
  EXPECT_EQ(narrow(status.text()), "\nArchive: empty.gar");
  status = installLocalPaket(run_, "missing.gar");
  EXPECT_EQ(narrow(status.text()), "\nArchive: missing.gar");
  EXPECT_EQ(status.code(), Du3::StatusCode::kIoError);
  EXPECT_FALSE(fs::exists("data"));

  status = installLocalPaket(run_, "r7_patch.gar");
  EXPECT_TRUE(status.ok()) << narrow(status.text());
  std::string stored = readFile("data/x");
  scramble(stored.data(), stored.size(), "data/x");
  EXPECT_EQ(stored, "local");

  // Names are checked for local packets too.
  const std::vector<File> evil = {{"../evil", "x"}};
  bytes = compressedOf(payloadOf(evil));
  scramble(bytes.data(), bytes.size(), "evil.gar");
  writeFile("evil.gar", std::string(bytes.begin(), bytes.end()));
  status = installLocalPaket(run_, "evil.gar");
  EXPECT_EQ(status.code(), Du3::StatusCode::kRefused);
  EXPECT_EQ(narrow(status.text()), "unsafe file name\n../evil\nArchive: evil.gar");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "evil"));
}

// Packets prepared side by side and committed in order: every packet brings
// its own form of one shared file (so their staging names are the same) and
// a file of its own; the last one's shared file wins, and every commit finds
// its staged files whole. Every fourth packet only has its place kept at
// first and comes after the packets behind it (as a packet built elsewhere
// would): they still wait for it.
TEST_F(PaketInstallTest, QueuedPacketsCommitInOrderWhateverTheyShare) {
  WakeSignal wake;
  PaketInstallQueue queue(&wake, 8);
  constexpr int kPakets = 16;
  std::vector<std::function<void()>> late;
  for (int i = 0; i < kPakets; ++i) {
    const std::vector<File> files = {{"data/shared.bin", std::string(50000 + i, char('a' + i))},
                                     {"own" + std::to_string(i), std::to_string(i)}};
    Bytes bytes = compressedOf(payloadOf(files));
    const std::string key = "p" + std::to_string(i) + ".gar";
    scramble(bytes.data(), bytes.size(), key);
    auto submit = [&queue, i, files, key, bytes]() mutable {
      queue.submit(static_cast<uint64_t>(i), paketOf(files), key, std::move(bytes));
    };
    if (i % 4 == 0) {
      queue.reserve(static_cast<uint64_t>(i), paketOf(files));
      late.push_back(submit);
    } else {
      submit();
    }
  }
  for (auto it = late.rbegin(); it != late.rend(); ++it) (*it)();
  for (int i = 0; i < kPakets; ++i) {
    PreparedPaket prepared;
    while (true) {
      const uint64_t seen = wake.generation();
      if (queue.take(static_cast<uint64_t>(i), &prepared)) break;
      ASSERT_TRUE(wake.waitFor(seen, 30000)) << "packet " << i << " never got ready";
    }
    const Du3::Status status = commitPaket(run_, &prepared);
    ASSERT_TRUE(status.ok()) << i << ": " << narrow(status.text());
    queue.done(static_cast<uint64_t>(i));
  }
  EXPECT_EQ(queue.size(), 0u);
  std::string stored = readFile("data/shared.bin");
  scramble(stored.data(), stored.size(), "data/shared.bin");
  EXPECT_EQ(stored, std::string(50000 + kPakets - 1, char('a' + kPakets - 1)));
  for (const std::string& name : tree()) EXPECT_EQ(name.find(".~nv"), std::string::npos) << name;
}

// Packets are prepared side by side. A later one that made a directory and
// then fails must leave it to an earlier one that found it made and is about
// to create its staging file there.
PreparedPaket* failingLater = nullptr;
void discardTheFailingLater(const std::string& name) {
  if (name == "shared/earlier" && failingLater != nullptr) discardPaket(failingLater);
}

TEST_F(PaketInstallTest, AFailingPacketLeavesADirectoryAnotherStagesInto) {
  const std::vector<File> later = {{"shared/later", "later"}, {"shared/deep/x", "x"}};
  Bytes laterBytes = compressedOf(payloadOf(later));
  PreparedPaket laterPrepared =
      prepareArchive(run_.texts, laterBytes.data(), laterBytes.size(), nullptr);
  ASSERT_TRUE(laterPrepared.status.ok());
  const std::vector<File> earlier = {{"shared/earlier", "earlier"}};
  Bytes earlierBytes = compressedOf(payloadOf(earlier));
  failingLater = &laterPrepared;
  setStagingHookForTesting(&discardTheFailingLater);
  PreparedPaket earlierPrepared =
      prepareArchive(run_.texts, earlierBytes.data(), earlierBytes.size(), nullptr);
  setStagingHookForTesting(nullptr);
  failingLater = nullptr;
  ASSERT_TRUE(earlierPrepared.status.ok()) << narrow(earlierPrepared.status.text());
  ASSERT_TRUE(commitPaket(run_, &earlierPrepared).ok());
  EXPECT_EQ(readFile("shared/earlier").size(), 7u);
  // What the later packet alone made and needed goes with it.
  EXPECT_EQ(tree(), (std::vector<std::string>{"shared", "shared/earlier"}));
}

// A queue let go of part-way (the run was skipped or closed) leaves no
// staging file behind, whether its packets were ready or still being
// prepared.
TEST_F(PaketInstallTest, QueueLetGoOfLeavesNothingStaged) {
  WakeSignal wake;
  {
    PaketInstallQueue queue(&wake, 4);
    for (int i = 0; i < 8; ++i) {
      const std::vector<File> files = {{"d" + std::to_string(i) + "/f", std::string(300000, 'x')}};
      Bytes bytes = compressedOf(payloadOf(files));
      const std::string key = "q" + std::to_string(i) + ".gar";
      scramble(bytes.data(), bytes.size(), key);
      queue.submit(static_cast<uint64_t>(i), paketOf(files), key, std::move(bytes));
    }
  }
  EXPECT_EQ(tree(), std::vector<std::string>());
}

// Sanitizers reserve terabytes of shadow memory at start, which no
// address-space limit of a few gigabytes can hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVANE_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVANE_SANITIZER_BUILD 1
#endif
#endif

// Runs in a child under a 600 MB address-space limit (see the test below):
// the gigabyte the bomb expands to is never held.
TEST_F(PaketInstallTest, ChildUnderAddressLimit) {
  const char* fixture = std::getenv("NORVANE_LIMIT_CHILD");
  if (fixture == nullptr) GTEST_SKIP() << "runs only as the child of AddressLimit";
  // Claims 4 GiB, expands to 1120 MiB of zeros, whose empty table ends the
  // archive after its first 4 bytes: refused there.
  std::ifstream in(fixture, std::ios::binary);
  Bytes bomb;
  putLe32(&bomb, 0xFFFFFFFF);
  bomb.insert(bomb.end(), std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(bomb.size(), 100u);
  for (const bool fromFile : {false, true}) {
    fromFile_ = fromFile;
    EXPECT_FALSE(install({}, Paket(), bomb));
    EXPECT_EQ(narrow(error_),
              "Decompression Error (archive larger than 4 bytes)\nArchive: r7_patch.gar");
    // Claims 4 GiB, holds a few bytes: installs.
    const std::vector<File> files = {{"small", "s"}};
    EXPECT_TRUE(install(files, paketOf(files), compressedOf(payloadOf(files), 0xFFFFFFFF)))
        << narrow(error_);
  }
}

TEST(PaketInstallLimit, AddressLimit) {
#ifdef NORVANE_SANITIZER_BUILD
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  if (ec || source == nullptr || std::system(nullptr) == 0) GTEST_SKIP() << "needs /proc and sh";
  const std::string fixture =
      std::string(source) + "/tools/updater/engine/paket_testdata/zeros_1120mib.bz2";
  const std::string command = "ulimit -v 600000 && NORVANE_LIMIT_CHILD='" + fixture + "' '" +
                              self.string() +
                              "' --gtest_filter=PaketInstallTest.ChildUnderAddressLimit >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
#endif
}

}  // namespace
