// Update runs that build their packets from the chunk store: nginx serves the
// signed version file, its manifest, timestamp and chunk list and the packets;
// the store's indexes and chunks come from its directory in the web root
// through a source that can damage, withhold or stall them. Every run must end
// exactly at the release, from chunks when they hold and from the packet when
// they do not.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"
#include "tests/engine/engine_run_fixture.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunk_cut_cache.h"
#include "tools/updater/engine/chunk_packets.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using engine_test::BlockSpec;
using engine_test::FileSpec;
using engine_test::kVersionPath;

// What the store source of a run did, and what it is told to do wrong.
struct StoreLog {
  bool damageChunks = false;
  // Deliver this many chunks, then stall until cancelled (-1: never).
  int stallAfter = -1;
  std::atomic<bool> stalled{false};
  std::atomic<int> sent{0};
  std::atomic<uint64_t> chunkBytes{0};
  std::mutex lock;
  std::set<std::pair<std::string, uint64_t>> delivered, requested;  // pack hex, offset
  std::string storeAddress;
  // Chunks are held back until the gate opens (shut: false).
  bool gateOpen = true;
  std::condition_variable gateChanged;
  void openGate() {
    {
      std::lock_guard<std::mutex> hold(lock);
      gateOpen = true;
    }
    gateChanged.notify_all();
  }
};

// The store's directory read as the server would serve it.
class DirectoryStore final : public ChunkStoreAccess {
 public:
  DirectoryStore(fs::path root, StoreLog* log) : root_(std::move(root)), log_(log) {}

  bool getFiles(const std::vector<std::string>& paths, size_t maxBytes,
                const Deliver& deliver) override {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::error_code ec;
      const fs::path file = root_ / paths[i];
      if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > maxBytes) continue;
      deliver(i, engine_test::readBytes(file));
    }
    return !cancelled_;
  }

  bool getChunks(const std::vector<ChunkRequest>& requests, const Deliver& deliver) override {
    {
      std::unique_lock<std::mutex> hold(log_->lock);
      log_->gateChanged.wait(hold, [&] { return log_->gateOpen || cancelled_.load(); });
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      const ChunkRequest& r = requests[i];
      const std::pair<std::string, uint64_t> key{chunkDigestHex(r.pack), r.offset};
      {
        std::lock_guard<std::mutex> hold(log_->lock);
        log_->requested.insert(key);
      }
      if (log_->stallAfter >= 0 && log_->sent == log_->stallAfter) {
        std::unique_lock<std::mutex> hold(lock_);
        log_->stalled = true;
        changed_.wait(hold, [&] { return cancelled_.load(); });
        return false;
      }
      std::ifstream in(root_ / chunkPackPath(r.pack), std::ios::binary);
      std::string bytes(r.storedLength, '\0');
      in.seekg(static_cast<std::streamoff>(r.offset));
      if (!in.read(bytes.data(), bytes.size())) continue;
      if (log_->damageChunks) bytes[bytes.size() / 2] ^= 0x20;
      log_->chunkBytes += bytes.size();
      {
        std::lock_guard<std::mutex> hold(log_->lock);
        log_->delivered.insert(key);
      }
      deliver(i, bytes);
      ++log_->sent;
    }
    return !cancelled_;
  }

  void cancel() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      cancelled_ = true;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->gateChanged.notify_all();
  }

 private:
  const fs::path root_;
  StoreLog* log_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<bool> cancelled_{false};
};

// One zstd frame of `text`, as norvane-sign publish --compress-chunks writes it.
std::string zstdFrameOf(const std::string& text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 1));
  return frame;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

class ChunkRunTest : public engine_test::EngineRunTest {
 protected:
  ChunkRunTest() : EngineRunTest("chunk-run") {}
  void SetUp() override {
    EngineRunTest::SetUp();
    // Release 1, and release 2 with 8 KiB overwritten in the middle of one
    // archive, 1 KiB inserted at the start of another, a changed program.
    one_ = {{"data/big.pak", randomBytes(1536 << 10, 1)},
            {"data/second.pak", randomBytes(768 << 10, 2)},
            {"bin/tool.exe", randomBytes(300 << 10, 3)}};
    two_ = one_;
    two_[0].content.replace(700000, 8192, randomBytes(8192, 4));
    two_[1].content.insert(0, randomBytes(1024, 5));
    two_[2].content.replace(290000, 100, std::string(100, 'x'));
  }
  // Release 2 on the server: its patch packet of `patch`, its version file
  // and, with `chunks`, its store and signed chunk list.
  void publishTwo(bool chunks = true) {
    patch_ = engine_test::publishPaket(www_.path(), host_, "r2", "patch.gar", two_);
    ASSERT_GT(patch_.size, 0);
    ASSERT_TRUE(engine_test::publishVersionFile(
        www_.path(), kVersionPath,
        engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "", {patch_})));
    if (chunks) {
      ASSERT_TRUE(engine_test::publishChunks(www_.path(), kVersionPath, "chunks",
                                             host_ + "/chunks", two_));
    }
  }

  // A new installation of release 1 in a directory of its own (the current
  // one), with release 2 published anew.
  void freshInstallationOfOne(const std::string& dir) {
    const fs::path install = install_.path() / dir;
    fs::create_directories(install);
    fs::current_path(install);
    ResetUpdaterLogForTesting();
    engine_test::writeBytes("updater.exe", "#!/bin/sh\necho running updater\n");
    engine_test::installFiles(install, one_);
    fs::remove_all(www_.path() / "chunks");
    publishTwo();
  }

  Updater& makeUpdater(StoreLog* log) {
    hostText_ = nginx_.address();
    updater_ = std::make_unique<Updater>(run_, hostText_.c_str(), "updater.exe", nginx_.port());
    const fs::path root = www_.path() / "chunks";
    updater_->setChunkSourceForTesting([root, log](const std::string& store) {
      log->storeAddress = store;
      return std::make_unique<DirectoryStore>(root, log);
    });
    return *updater_;
  }

  int drive(Updater& updater, const std::function<bool()>& stopWhen = {}) {
    const uint32_t start = platform::TickCount();
    while (platform::TickCount() - start < 30000) {
      updater.step();
      const int state = updater.getState();
      if (engine_test::isFinalState(state) || (stopWhen && stopWhen())) return state;
      if (updater.isWaiting()) {
        const uint64_t seen = updater.wakeSignal().generation();
        updater.wakeSignal().waitFor(seen, 20);
      }
    }
    return updater.getState();
  }

  int packetRequests() {
    int n = 0;
    for (const auto& e : nginx_.AccessLog()) n += e.request.find("/r2/t_patch.gar") != std::string::npos;
    return n;
  }
  std::string updaterLog() { return engine_test::readBytes("updater.log"); }

  void expectRelease(const std::vector<FileSpec>& tree) {
    for (const FileSpec& f : tree) {
      EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f)) << f.name;
    }
    // No staging file is left, and no stash once the run finished.
    for (const auto& e : fs::recursive_directory_iterator(".")) {
      EXPECT_EQ(e.path().string().find(".~nv"), std::string::npos) << e.path();
    }
  }

  std::vector<FileSpec> one_, two_;
  BlockSpec patch_;
};

#define SKIP_UNLESS_STRICT()                                                       \
  do {                                                                             \
    SKIP_UNLESS_TEST_KEY();                                                        \
    if (!engine_test::buildWantsManifests())                                       \
      GTEST_SKIP() << "a legacy build asks for no chunk list";                     \
  } while (0)

// The list served as it was signed, or as one zstd frame of it: the same run.
TEST_F(ChunkRunTest, UpdateBuildsThePatchFromChunksAndFetchesOnlyTheChanges) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  const fs::path listFile = www_.path() / (std::string(kVersionPath).substr(1) + ".chunks");
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed list" : "plain list");
    freshInstallationOfOne(compressed ? "compressed" : "plain");
    if (compressed) {
      engine_test::writeBytes(listFile, zstdFrameOf(engine_test::readBytes(listFile)));
    }
    const int before = packetRequests();
    StoreLog log;
    Updater& updater = makeUpdater(&log);
    ASSERT_EQ(drive(updater), UPDATER_FINISHED) << Du3::NarrowText(updater.getErrorText());
    expectRelease(two_);
    EXPECT_EQ(packetRequests(), before) << "the packet was built, not downloaded";
    EXPECT_EQ(log.storeAddress, host_ + "/chunks");
    // Each edit costs the chunks around it: a few hundred KiB of 2.5 MiB.
    EXPECT_GT(log.chunkBytes, 0u);
    EXPECT_LT(log.chunkBytes, uint64_t{700} << 10);
    EXPECT_EQ(updater.getDoneBytes(), updater.getTotalBytes());
    EXPECT_EQ(updater.getPaketsDone(), 1);
    updater_.reset();
    // The commit's log lines are those of an unpacked packet.
    const std::string text = updaterLog();
    EXPECT_NE(text.find("paket t_patch.gar"), std::string::npos) << text;
    EXPECT_NE(text.find("patch file: data/second.pak"), std::string::npos) << text;
    EXPECT_EQ(text.find("downloaded instead"), std::string::npos) << text;
    EXPECT_EQ(text.find("chunk list refused"), std::string::npos) << text;
    fs::current_path(install_.path());
  }
}

// Whatever is wrong on the chunk path, the packet is downloaded and the
// installation ends at the release; the log says why in one line.
TEST_F(ChunkRunTest, EveryFailureOfTheChunkPathFallsBackToThePacket) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  struct Case {
    const char* name;
    std::function<void(StoreLog&)> spoil;
    const char* logLine;  // null: none
  };
  const fs::path listFile = www_.path() / (std::string(kVersionPath).substr(1) + ".chunks");
  const auto eachIndex = [&](const std::function<void(const fs::path&)>& change) {
    for (const auto& e : fs::recursive_directory_iterator(www_.path() / "chunks/index"))
      if (e.is_regular_file()) change(e.path());
  };
  const Case cases[] = {
      {"damaged chunks", [](StoreLog& log) { log.damageChunks = true; },
       "chunks: t_patch.gar downloaded instead: data/big.pak: damaged or missing chunk "},
      {"missing indexes",
       [&](StoreLog&) { eachIndex([](const fs::path& p) { fs::remove(p); }); },
       "chunks: t_patch.gar downloaded instead: damaged or missing index "},
      {"indexes other than listed",
       [&](StoreLog&) {
         eachIndex([](const fs::path& p) {
           engine_test::writeBytes(p, engine_test::readBytes(p) + "chunk x\n");
         });
       },
       "damaged or missing index "},
      {"list with a bad signature",
       [&](StoreLog&) {
         std::string list = engine_test::readBytes(listFile);
         const size_t store = list.find("\nstore ") + 7;
         list.insert(store, "x");
         engine_test::writeBytes(listFile, list);
       },
       "chunk list refused (signature): "},
      {"list in another format",
       [&](StoreLog&) { engine_test::writeBytes(listFile, "NorvaneChunkList 2\n"); },
       "chunk list refused (format): "},
      {"compressed list cut short",
       [&](StoreLog&) {
         const std::string frame = zstdFrameOf(engine_test::readBytes(listFile));
         engine_test::writeBytes(listFile, frame.substr(0, frame.size() - 1));
       },
       "chunk list refused (format): "},
      {"list of another version file",
       [&](StoreLog&) {
         ASSERT_TRUE(engine_test::publishVersionFile(
             www_.path(), "/qx58/versions/other.bin",
             engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 3, "", {patch_})));
         ASSERT_TRUE(engine_test::publishChunks(www_.path(), "/qx58/versions/other.bin",
                                                "chunks", host_ + "/chunks", two_));
         fs::copy_file(www_.path() / "qx58/versions/other.bin.chunks", listFile,
                       fs::copy_options::overwrite_existing);
       },
       "chunk list refused (another version file): "},
      {"no list", [&](StoreLog&) { fs::remove(listFile); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshInstallationOfOne(c.name);
    StoreLog log;
    c.spoil(log);
    const int before = packetRequests();
    Updater& updater = makeUpdater(&log);
    ASSERT_EQ(drive(updater), UPDATER_FINISHED) << Du3::NarrowText(updater.getErrorText());
    updater_.reset();
    expectRelease(two_);
    EXPECT_EQ(packetRequests(), before + 1);
    const std::string text = updaterLog();
    if (c.logLine != nullptr) {
      EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("chunks:"), std::string::npos) << text;
      EXPECT_EQ(text.find("chunk list"), std::string::npos) << text;
    }
    fs::current_path(install_.path());
  }
}

// One run of four packets: the patch, built from chunks; two packets of new
// files, downloaded while the patch is built (the store holds its chunks
// back until both have arrived), the first with another form of one of the
// patch's files too, so that it is unpacked only once the patch is in place;
// and a packet whose file holds what the patch's second archive holds now,
// built from that file without fetching its chunks again. They are committed
// in the list's order, with an unpacked packet's log lines.
TEST_F(ChunkRunTest, LaterPacketsArriveWhileOneIsBuiltAndItsFilesServeTheNext) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  const FileSpec copyBefore{"data/copy.pak", randomBytes(1 << 20, 6)};
  const FileSpec copyAfter{"data/copy.pak", two_[1].content};
  const FileSpec bigLater{"data/big.pak", randomBytes(100 << 10, 9)};
  const FileSpec extra1{"data/extra1.pak", randomBytes(600 << 10, 7)};
  const FileSpec extra2{"data/extra2.pak", randomBytes(600 << 10, 8)};
  std::vector<FileSpec> installed = one_;
  installed.push_back(copyBefore);
  engine_test::installFiles(install_.path(), installed);
  patch_ = engine_test::publishPaket(www_.path(), host_, "r2", "patch.gar", two_);
  const BlockSpec first =
      engine_test::publishPaket(www_.path(), host_, "r2", "extra1.gar", {bigLater, extra1});
  const BlockSpec second = engine_test::publishPaket(www_.path(), host_, "r2", "extra2.gar", {extra2});
  const BlockSpec copy = engine_test::publishPaket(www_.path(), host_, "r2", "copy.gar", {copyAfter});
  ASSERT_TRUE(engine_test::publishVersionFile(
      www_.path(), kVersionPath,
      engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "",
                                   {patch_, first, second, copy})));
  // The new files are not in the list: their packets are downloaded.
  std::vector<FileSpec> listed = two_;
  listed.push_back(copyAfter);
  ASSERT_TRUE(engine_test::publishChunks(www_.path(), kVersionPath, "chunks", host_ + "/chunks",
                                         listed));
  StoreLog log;
  log.gateOpen = false;
  Updater& updater = makeUpdater(&log);
  const auto fetched = [&](const char* name) {
    for (const auto& e : nginx_.AccessLog())
      if (e.request.find(name) != std::string::npos) return true;
    return false;
  };
  // The second is unpacked meanwhile; the first waits for the patch, whose
  // staging file of the big archive has the same name as its own.
  drive(updater, [&] { return fetched("/r2/t_extra1.gar") && fs::exists("data/extra2.pak.~nv0"); });
  EXPECT_TRUE(fs::exists("data/extra2.pak.~nv0")) << "state " << updater.getState();
  EXPECT_FALSE(fs::exists("data/extra1.pak.~nv1"));
  EXPECT_EQ(updater.getPaketsDone(), 0) << "nothing is committed before the patch";
  log.openGate();
  ASSERT_EQ(drive(updater), UPDATER_FINISHED) << Du3::NarrowText(updater.getErrorText());
  std::vector<FileSpec> release = two_;
  release[0] = bigLater;
  for (const FileSpec& f : {copyAfter, extra1, extra2}) release.push_back(f);
  expectRelease(release);
  EXPECT_EQ(updater.getPaketsDone(), 4);
  EXPECT_EQ(updater.getDoneBytes(), updater.getTotalBytes());
  EXPECT_FALSE(fetched("/r2/t_patch.gar"));
  EXPECT_FALSE(fetched("/r2/t_copy.gar"));
  // The copy's chunks all lay in the second archive as built: the store
  // gave only what the patch's edits need.
  EXPECT_LT(log.chunkBytes, uint64_t{700} << 10);
  const std::string text = updaterLog();
  EXPECT_EQ(text.find("downloaded instead"), std::string::npos) << text;
  size_t at = 0;
  for (const char* line : {"paket t_patch.gar", "paket t_extra1.gar", "paket t_extra2.gar",
                           "paket t_copy.gar"}) {
    const size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " in order in\n" << text;
    at = next;
  }
}

// A fresh install has nothing to build from: its packets are downloaded.
TEST_F(ChunkRunTest, FreshInstallDownloadsThePackets) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  publishTwo();
  StoreLog log;
  Updater& updater = makeUpdater(&log);
  ASSERT_EQ(drive(updater), UPDATER_FINISHED) << Du3::NarrowText(updater.getErrorText());
  expectRelease(two_);
  EXPECT_EQ(packetRequests(), 1);
  EXPECT_TRUE(log.requested.empty());
}

// A run ended in the middle of a build keeps the chunks it fetched and leaves
// no staging file; the next run fetches none of them again and, finished,
// removes the stash.
TEST_F(ChunkRunTest, AnEndedRunKeepsItsChunksForTheNext) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  engine_test::installFiles(install_.path(), one_);
  publishTwo();
  StoreLog first;
  first.stallAfter = 1;
  Updater& updater = makeUpdater(&first);
  drive(updater, [&] { return first.stalled.load(); });
  ASSERT_TRUE(first.stalled) << "state " << updater.getState();
  updater_.reset();  // as the window's close does: the build is cancelled
  ASSERT_EQ(first.delivered.size(), 1u);
  size_t stashed = 0;
  for (const auto& e : fs::directory_iterator(kChunkStashDirectory)) stashed += e.is_regular_file();
  EXPECT_EQ(stashed, 1u);
  for (const FileSpec& f : one_) {
    EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f)) << "untouched";
    EXPECT_FALSE(fs::exists(f.name + ".~nv0")) << f.name;
  }

  StoreLog second;
  Updater& again = makeUpdater(&second);
  ASSERT_EQ(drive(again), UPDATER_FINISHED) << Du3::NarrowText(again.getErrorText());
  expectRelease(two_);
  EXPECT_FALSE(fs::exists(kChunkStashDirectory));
  EXPECT_EQ(packetRequests(), 0);
  for (const auto& key : first.delivered) EXPECT_EQ(second.requested.count(key), 0u);
  EXPECT_FALSE(second.requested.empty());
}

// A run remembers the cuts of the files it built, so that the next release's
// update reads none of them to cut it; a remembered cut is used only for the
// file the hash cache vouches for, and a wrong one (a forged cut cache) only
// makes the build fail its file check and the packet come whole.
TEST_F(ChunkRunTest, TheNextUpdateUsesTheRememberedCutsAndAForgedOneFallsBack) {
  SKIP_UNLESS_STRICT();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> three = two_;
  three[0].content.replace(1200000, 4096, randomBytes(4096, 6));  // the same size
  const auto storedDigest = [](const FileSpec& f) {
    ChunkDigest d{};
    const std::string bytes = engine_test::storedForm(f);
    sha256Buffer(bytes.data(), bytes.size(), d.data());
    return d;
  };
  // The cut of release 3's archive: it fits the installed one's size, so a
  // cut cache claiming it for the installed file would have its bytes copied.
  std::vector<CutChunk> cutOfThree;
  {
    const fs::path plain = www_.path() / "three.plain";
    engine_test::writeBytes(plain, three[0].content);
    ASSERT_TRUE(cutFile(plain.string(), three[0].name, OnDisk::kPlain,
                        [&](const CutChunk& c, const ScrambleStream&) { cutOfThree.push_back(c); })
                    .ok);
  }
  const auto threeRequests = [&] {
    int n = 0;
    for (const auto& e : nginx_.AccessLog()) n += e.request.find("/r3/t_patch3.gar") != std::string::npos;
    return n;
  };
  struct Case {
    const char* what;
    bool forge;
    bool changeLocally;
    bool downloaded;
  } cases[] = {
      {"remembered cuts", false, false, false},
      {"a forged cut of the installed file", true, false, true},
      {"a forged cut of a file changed since", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshInstallationOfOne(c.what);
    StoreLog log;
    ASSERT_EQ(drive(makeUpdater(&log)), UPDATER_FINISHED);
    updater_.reset();
    expectRelease(two_);
    // Every built file's cut is remembered under its listed digest.
    {
      ChunkCutCache cuts;
      ASSERT_TRUE(cuts.load(ChunkCutCache::kFileName));
      for (const FileSpec& f : two_) EXPECT_NE(cuts.find(f.name, storedDigest(f)), nullptr) << f.name;
    }
    if (c.forge) {
      ChunkCutCache cuts;
      ASSERT_TRUE(cuts.load(ChunkCutCache::kFileName));
      cuts.put(two_[0].name, storedDigest(two_[0]), cutOfThree);
      ASSERT_TRUE(cuts.save(ChunkCutCache::kFileName));
    }
    if (c.changeLocally) {
      std::string bytes = engine_test::readBytes(two_[0].name);
      bytes[300000] ^= 0x40;
      engine_test::writeBytes(two_[0].name, bytes);
    }
    const BlockSpec patch = engine_test::publishPaket(www_.path(), host_, "r3", "patch3.gar", three);
    ASSERT_TRUE(engine_test::publishVersionFile(
        www_.path(), kVersionPath,
        engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 3, "", {patch})));
    ASSERT_TRUE(engine_test::publishChunks(www_.path(), kVersionPath, "chunks", host_ + "/chunks",
                                           three));
    const int before = threeRequests();
    StoreLog next;
    Updater& updater = makeUpdater(&next);
    ASSERT_EQ(drive(updater), UPDATER_FINISHED) << Du3::NarrowText(updater.getErrorText());
    updater_.reset();
    expectRelease(three);
    EXPECT_EQ(threeRequests(), before + (c.downloaded ? 1 : 0));
    const std::string text = updaterLog();
    EXPECT_EQ(text.find("the built file is not the listed one") != std::string::npos,
              c.downloaded)
        << text;
    ChunkCutCache cuts;
    if (c.downloaded) {
      // The cuts the failed build used are not offered again.
      cuts.load(ChunkCutCache::kFileName);
      EXPECT_EQ(cuts.find(two_[0].name, storedDigest(two_[0])), nullptr);
    } else {
      ASSERT_TRUE(cuts.load(ChunkCutCache::kFileName));
      ASSERT_NE(cuts.find(three[0].name, storedDigest(three[0])), nullptr);
      EXPECT_EQ(*cuts.find(three[0].name, storedDigest(three[0])), cutOfThree);
    }
    fs::current_path(install_.path());
  }
}

}  // namespace
