// A publisher's releases through the real programs: updater.exe builds
// release 1 from scratch and each next release on top of the one before,
// norvane-sign signs the version files, nginx serves them, and updater.exe as
// a player's launcher installs a release into an empty directory and updates
// an installation, fetching nothing of the newer releases but their patch
// packets. Patch releases keep the unchanged install packets of earlier ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"

namespace fs = std::filesystem;
using test_support::ReadFileBytes;

namespace {

struct Result {
  int exitCode = -1;
  std::string output;  // stdout and stderr
  long peakRssKiB = 0;  // of the program's own process
};

// Starts a program in `cwd` with `env` added to the environment (a value of
// nullptr removes the variable), its output to `outFile`.
pid_t start(const fs::path& cwd, const std::vector<std::string>& argv,
            const std::map<std::string, const char*>& env, const fs::path& outFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Runs a program as start() does, ended by its pid after `timeoutSeconds`.
Result run(const fs::path& cwd, const std::vector<std::string>& argv,
           const std::map<std::string, const char*>& env = {}, int timeoutSeconds = 180) {
  Result result;
  const fs::path outFile = cwd / ".run_output";
  const pid_t pid = start(cwd, argv, env, outFile);
  int status = 0;
  struct rusage usage = {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      ADD_FAILURE() << argv[0] << " did not end within " << timeoutSeconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peakRssKiB = usage.ru_maxrss;
  result.output = ReadFileBytes(outFile);
  fs::remove(outFile);
  return result;
}

bool isPlain(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".dll";
}

std::string storedForm(const std::string& name, std::string bytes) {
  if (!isPlain(name)) scramble(bytes.data(), bytes.size(), name);
  return bytes;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Release trees: name -> content of every file a release carries. Files the
// release must skip are written beside them but not recorded.
using Tree = std::map<std::string, std::string>;

void writeTree(const fs::path& dir, const Tree& tree) {
  fs::remove_all(dir);
  for (const auto& [name, bytes] : tree) writeFile(dir / name, bytes);
  writeFile(dir / ".git/objects/ab/cdef", "not part of any release");
  writeFile(dir / "data/.cache/thumbs", "not part of any release");
}

Tree releaseOneTree() {
  std::mt19937 gen(7);
  Tree tree;
  // A few hundred files of text and of bytes bzip2 cannot shrink.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 25; ++f) {
      const std::string name =
          "data/d" + std::to_string(d) + "/f" + std::to_string(f) + (f % 5 == 0 ? ".txt" : ".dat");
      const size_t size = gen() % 24000;
      std::string bytes(size, '\0');
      if (f % 2 == 0) {
        for (char& c : bytes) c = static_cast<char>(gen());
      } else {
        for (size_t i = 0; i < size; ++i) bytes[i] = "norvane level data\n"[(i + d) % 19];
      }
      tree[name] = bytes;
    }
  }
  std::string big(1500000, '\0');  // a packet of its own
  for (char& c : big) c = static_cast<char>(gen());
  tree["media/intro.vid"] = big;
  tree["bin/Game.EXE"] = "MZ game program";
  tree["bin/engine.dll"] = "MZ engine library";
  tree["README"] = "Norvane, release 1\n";
  tree[".settings"] = "dot files travel";
  tree["saves/empty.sav"] = "";
  return tree;
}

class ReleaseRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("NORVANE_BINARY_DIR");
    const char* source = std::getenv("NORVANE_SOURCE_DIR");
    ASSERT_TRUE(binary && source);
    updater_ = fs::path(binary) / "bin/updater.exe";
    signer_ = fs::path(binary) / "bin/norvane-sign";
    key_ = fs::path(source) / "tests/fixtures/keys/test_private_key.pem";
    manifestKey_ = fs::path(source) / "tests/fixtures/keys/test_manifest_private_key.txt";
    ASSERT_TRUE(fs::exists(updater_)) << updater_;
    if (!fs::exists(signer_)) GTEST_SKIP() << "norvane-sign is not built (no OpenSSL)";
    const std::string testKey =
        ReadFileBytes(fs::path(source) / "tests/fixtures/keys/test_public_key.txt");
    if (testKey.find(build_config::kPublicKey) == std::string::npos)
      GTEST_SKIP() << "the launcher is built with a key other than the test key";
    const std::string testManifestKey =
        ReadFileBytes(fs::path(source) / "tests/fixtures/keys/test_manifest_public_key.txt");
    if (std::string_view(build_config::kManifestKey) != "legacy" &&
        testManifestKey.find(build_config::kManifestKey) == std::string::npos)
      GTEST_SKIP() << "the launcher is built with a manifest key other than the test key";

    for (const char* d : {"publish/packets", "www/qx58/versions", "www/dl", "player"})
      fs::create_directories(root_.path() / d);
    runtime_ = root_.path().string();
    fs::copy_file(updater_, publish() / "updater.exe");
    fs::copy_file(updater_, root_.path() / "www/dl/updater.exe");
    fs::copy_file(updater_, player() / "updater.exe");
  }

  fs::path publish() const { return root_.path() / "publish"; }
  fs::path player() const { return root_.path() / "player"; }
  fs::path www() const { return root_.path() / "www"; }

  // The release command as the publisher's guide gives it.
  Result buildRelease(int n, const std::string& oldHashes, bool chunks = false) {
    const std::string prev = std::to_string(n - 1), next = std::to_string(n);
    std::vector<std::string> argv = {(publish() / "updater.exe").string(),
                                     "-language", "en", "-edition", "retail", "-endowment", "base",
                                     "-release",
                                     "-old_version", "version.r" + prev + ".txt",
                                     "-old_hashes", oldHashes,
                                     "-new_version", "version.r" + next + ".txt",
                                     "-new_hashes", "hashes.r" + next + ".txt",
                                     "-source", (root_.path() / ("game-r" + next)).string(),
                                     "-target", "packets",
                                     "-tag", "r" + next,
                                     "-url", nginx_.hostPort() + "/dl"};
    if (chunks) argv.push_back("-chunks");
    return run(publish(), argv, {{"DISPLAY", nullptr}}, timeoutSeconds_);
  }

  // Signs release n, puts its packets and version files on the server, the
  // newest version file last; its chunk list compressed when asked.
  void publishRelease(int n, bool compressChunks = false) {
    const std::string name = "version.r" + std::to_string(n) + ".txt";
    std::vector<std::string> argv = {signer_.string(), "publish", key_.string(),
                                     manifestKey_.string(), name, "packets", name + ".enc"};
    if (compressChunks) argv.insert(argv.begin() + 2, "--compress-chunks");
    const Result sign = run(publish(), argv);
    ASSERT_EQ(sign.exitCode, 0) << sign.output;
    for (const auto& e : fs::directory_iterator(publish() / "packets")) {
      if (e.path().filename().string().rfind("r" + std::to_string(n) + "_", 0) != 0) continue;
      // Linked where the file system lets it: a packet never changes once made.
      const fs::path served = www() / "dl" / e.path().filename();
      std::error_code ec;
      fs::remove(served, ec);
      fs::create_hard_link(e.path(), served, ec);
      if (ec) fs::copy_file(e.path(), served, fs::copy_options::overwrite_existing);
    }
    // The chunk store first, then the lists beside the version files.
    if (fs::exists(publish() / "packets/chunks")) {
      for (const auto& e : fs::recursive_directory_iterator(publish() / "packets/chunks")) {
        const fs::path rel = fs::relative(e.path(), publish() / "packets/chunks");
        if (!e.is_regular_file() || rel == "catalog") continue;
        fs::create_directories((www() / "dl/chunks" / rel).parent_path());
        fs::copy_file(e.path(), www() / "dl/chunks" / rel, fs::copy_options::skip_existing);
      }
    }
    for (const std::string& served : {name + ".enc", std::string("version.retail.base.txt.bin")}) {
      for (const char* beside : {".manifest", ".timestamp", ".chunks"}) {
        if (!fs::exists(publish() / (name + ".enc" + beside))) continue;
        fs::copy_file(publish() / (name + ".enc" + beside),
                      www() / "qx58/versions" / (served + beside),
                      fs::copy_options::overwrite_existing);
      }
      fs::copy_file(publish() / (name + ".enc"), www() / "qx58/versions" / served,
                    fs::copy_options::overwrite_existing);
    }
  }

  // The launcher of the installation in `dir` (the player's by default):
  // its command line and, since the build's update host is a name that
  // resolves nowhere, nginx as the system proxy that answers for it.
  std::vector<std::string> launcherArgv(const std::vector<std::string>& modeArgs, fs::path dir) {
    if (!fs::exists(dir / "updater.exe")) {
      fs::create_directories(dir);
      fs::copy_file(updater_, dir / "updater.exe");
    }
    std::vector<std::string> argv = {(dir / "updater.exe").string(),
                                     "-language",
                                     "en",
                                     "-edition",
                                     "retail",
                                     "-endowment",
                                     "base"};
    argv.insert(argv.end(), modeArgs.begin(), modeArgs.end());
    return argv;
  }
  std::map<std::string, const char*> launcherEnv() const {
    return {{"DISPLAY", nullptr},
            {"WAYLAND_DISPLAY", nullptr},
            {"http_proxy", proxy_.c_str()},
            {"HTTP_PROXY", nullptr},
            // The instance lock of these launchers is theirs alone: launchers of
            // other tests running at the same time do not make them wait.
            {"XDG_RUNTIME_DIR", runtime_.c_str()}};
  }
  Result launcher(const std::vector<std::string>& modeArgs, fs::path dir = {}) {
    if (dir.empty()) dir = player();
    return run(dir, launcherArgv(modeArgs, dir), launcherEnv(), timeoutSeconds_);
  }

  void expectInstalled(const Tree& tree, fs::path dir = {}) {
    if (dir.empty()) dir = player();
    for (const auto& [name, bytes] : tree) {
      ASSERT_TRUE(fs::exists(dir / name)) << dir << ": " << name;
      EXPECT_TRUE(ReadFileBytes(dir / name) == storedForm(name, bytes)) << dir << ": " << name;
    }
    EXPECT_FALSE(fs::exists(dir / ".git"));
    EXPECT_FALSE(fs::exists(dir / "data/.cache"));
  }

  // Starts nginx and writes version file 0, whose updater line every release
  // copies; the launcher's own digest.
  std::string startChain() {
    proxy_ = "http://" + nginx_.address() + ":" + std::to_string(nginx_.port()) + "/";
    const Result hash =
        run(publish(), {(publish() / "updater.exe").string(), "-hash", "updater.exe"});
    const std::string updaterHash = hash.output.substr(hash.output.find(' ') + 1, 64);
    EXPECT_EQ(updaterHash.size(), 64u) << hash.output;
    writeFile(publish() / "version.r0.txt", "MagicVersionFile\r\n" + updaterHash + " " +
                                                nginx_.hostPort() +
                                                "/dl/updater.exe\r\n0\r\n\r\n\r\n");
    return updaterHash;
  }

  // The requests of a run: in a build that asks for manifests, each version
  // file's manifest and timestamp follow it, and before the first packet
  // comes the newest version file's chunk list.
  static std::vector<std::string> withManifests(const std::vector<std::string>& paths) {
    if (std::string_view(build_config::kManifestKey) == "legacy") return paths;
    std::vector<std::string> out;
    bool listed = false;
    for (const std::string& p : paths) {
      if (p.rfind("/qx58/versions/", 0) != 0 && !listed) {
        out.push_back(paths.front() + ".chunks");
        listed = true;
      }
      out.push_back(p);
      if (p.rfind("/qx58/versions/", 0) != 0) continue;
      out.push_back(p + ".manifest");
      out.push_back(p + ".timestamp");
    }
    return out;
  }

  // Paths of the requests nginx saw after the first `skip`, queries cut off.
  std::vector<std::string> requestsSince(size_t skip, size_t atLeast) {
    std::vector<std::string> paths;
    const auto log = nginx_.AccessLog(skip + atLeast);
    for (size_t i = skip; i < log.size(); ++i) {
      std::string r = log[i].request;  // "GET http://host/path?x HTTP/1.0"
      r = r.substr(r.find(' ') + 1);
      r = r.substr(0, r.find(' '));
      r = r.substr(0, r.find('?'));
      const size_t scheme = r.find("://");
      if (scheme != std::string::npos) r = r.substr(r.find('/', scheme + 3));
      // The one partial answer a healthy run asks for: the 4-byte head of a
      // packet by which the disk-space check learns its unpacked size, when
      // the free space leaves that open. It is no fetch of the packet.
      if (log[i].status == 206 && log[i].bytes == 4) continue;
      paths.push_back(r);
      // A release published without -chunks has no chunk list.
      if (log[i].status == 404 && r.ends_with(".chunks")) continue;
      EXPECT_EQ(log[i].status, 200) << log[i].request;
    }
    return paths;
  }

  test_support::TempDir root_{"norvane_round_trip"};
  test_support::NginxServer nginx_{(root_.path() / "www").string()};
  std::string proxy_;
  std::string runtime_;
  fs::path updater_, signer_, key_, manifestKey_;
  int timeoutSeconds_ = 180;  // of each program run
};

TEST_F(ReleaseRoundTrip, FirstInstallThenPatchOnly) {
  NORVANE_START_OR_SKIP(nginx_);
  const std::string updaterHash = startChain();

  // Release 1, installed from scratch.
  const Tree one = releaseOneTree();
  writeTree(root_.path() / "game-r1", one);
  Result built = buildRelease(1, "");
  ASSERT_EQ(built.exitCode, 4);
  ASSERT_EQ(built.output.find("Error"), std::string::npos) << built.output;
  const std::string v1 = ReadFileBytes(publish() / "version.r1.txt");
  EXPECT_EQ(v1.find("MagicVersionFile\r\n" + updaterHash), 0u);
  EXPECT_NE(v1.find("\r\n0\r\n\r\n\r\n"), std::string::npos) << "update number 0, no link";
  EXPECT_TRUE(fs::exists(publish() / "packets/r1_install_2.gar")) << "the big file alone";
  publishRelease(1);

  size_t seen = nginx_.AccessLog().size();
  Result run1 = launcher({"-execute", "/bin/true"});
  EXPECT_EQ(run1.exitCode, 2) << run1.output << ReadFileBytes(player() / "updater.log");
  expectInstalled(one);
  const std::vector<std::string> first = requestsSince(seen, 3);
  EXPECT_EQ(first.front(), "/qx58/versions/version.retail.base.txt.bin");
  EXPECT_EQ(std::count(first.begin(), first.end(), "/dl/r1_patch.gar"), 0) << "empty patch";
  EXPECT_EQ(std::count(first.begin(), first.end(), "/dl/r1_install_1.gar"), 1);

  // Release 2: changed, new, removed and untouched files.
  Tree two = one;
  two["README"] = "Norvane, release 2\n";
  two["data/d3/f4.dat"] = "rewritten level";
  two["bin/Game.EXE"] = "MZ game program, patched";
  two["data/d11/f0.txt"] += "appended";
  two["maps/new/harbour.map"] = std::string(5000, 'h');
  two["maps/new/Tool.Exe"] = "MZ new tool";
  two.erase("data/d0/f1.dat");
  two.erase("data/d5/f10.txt");
  writeTree(root_.path() / "game-r2", two);
  built = buildRelease(2, "hashes.r1.txt");
  ASSERT_EQ(built.exitCode, 4);
  ASSERT_EQ(built.output.find("Error"), std::string::npos) << built.output;
  const std::string v2 = ReadFileBytes(publish() / "version.r2.txt");
  EXPECT_NE(v2.find("\r\n1\r\nversion.r1.txt.enc\r\n\r\n"), std::string::npos) << v2.substr(0, 200);
  const std::string hashes2 = ReadFileBytes(publish() / "hashes.r2.txt");
  EXPECT_EQ(hashes2.find(" data/d0/f1.dat\r\n"), std::string::npos) << "removed file listed";
  EXPECT_NE(hashes2.find("0 saves/empty.sav\r\n"), std::string::npos);
  publishRelease(2);

  seen = nginx_.AccessLog().size();
  Result run2 = launcher({"-execute", "/bin/true"});
  EXPECT_EQ(run2.exitCode, 2) << run2.output << ReadFileBytes(player() / "updater.log");
  expectInstalled(two);
  const std::vector<std::string> expected = withManifests(
      {"/qx58/versions/version.retail.base.txt.bin", "/qx58/versions/version.r1.txt.enc",
       "/dl/r2_patch.gar"});
  const std::vector<std::string> second = requestsSince(seen, expected.size());
  EXPECT_EQ(second, expected);

  // And the installation now counts as current.
  seen = nginx_.AccessLog().size();
  const Result check = launcher({"-check"});
  EXPECT_EQ(check.exitCode, 0) << check.output << ReadFileBytes(player() / "updater.log");
  const std::vector<std::string> checked =
      withManifests({"/qx58/versions/version.retail.base.txt.bin"});
  EXPECT_EQ(requestsSince(seen, checked.size()), checked);
}

// Three releases, the later two keeping install packets of earlier ones: a
// player of each earlier release updates to the newest with its patch packets
// only, and a new player installs the newest from scratch, kept packets
// included; each ends exactly at the newest release.
TEST_F(ReleaseRoundTrip, ChainOfThreeWithKeptPackets) {
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  const fs::path fromOne = player(), fromTwo = root_.path() / "player-2",
                 fresh = root_.path() / "player-new";

  const Tree one = releaseOneTree();
  writeTree(root_.path() / "game-r1", one);
  ASSERT_EQ(buildRelease(1, "").exitCode, 4);
  publishRelease(1);
  Result played = launcher({"-execute", "/bin/true"}, fromOne);
  ASSERT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(fromOne / "updater.log");

  // Release 2 changes files near the end of the tree, release 3 one near its
  // start; the big file's packet stays from release 1.
  Tree two = one;
  two["saves/slot1.sav"] = "a new save";
  two["data/d11/f0.txt"] += "appended";
  writeTree(root_.path() / "game-r2", two);
  Result built = buildRelease(2, "hashes.r1.txt");
  ASSERT_EQ(built.exitCode, 4);
  EXPECT_NE(built.output.find(", kept\n"), std::string::npos) << built.output;
  publishRelease(2);
  played = launcher({"-execute", "/bin/true"}, fromTwo);
  ASSERT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(fromTwo / "updater.log");
  expectInstalled(two, fromTwo);

  Tree three = two;
  three["README"] = "Norvane, release 3\n";
  writeTree(root_.path() / "game-r3", three);
  built = buildRelease(3, "hashes.r2.txt");
  ASSERT_EQ(built.exitCode, 4);
  const std::string v3 = ReadFileBytes(publish() / "version.r3.txt");
  EXPECT_NE(v3.find("/dl/r1_install_"), std::string::npos) << built.output;
  publishRelease(3);

  const std::vector<std::string> patchesOnly[] = {
      withManifests({"/qx58/versions/version.retail.base.txt.bin",
                     "/qx58/versions/version.r2.txt.enc", "/qx58/versions/version.r1.txt.enc",
                     "/dl/r2_patch.gar", "/dl/r3_patch.gar"}),
      withManifests({"/qx58/versions/version.retail.base.txt.bin",
                     "/qx58/versions/version.r2.txt.enc", "/dl/r3_patch.gar"}),
  };
  const fs::path updated[] = {fromOne, fromTwo};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(updated[i].filename().string());
    const size_t seen = nginx_.AccessLog().size();
    played = launcher({"-execute", "/bin/true"}, updated[i]);
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(updated[i] / "updater.log");
    expectInstalled(three, updated[i]);
    EXPECT_EQ(requestsSince(seen, patchesOnly[i].size()), patchesOnly[i]);
  }
  size_t seen = nginx_.AccessLog().size();
  played = launcher({"-execute", "/bin/true"}, fresh);
  EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(fresh / "updater.log");
  expectInstalled(three, fresh);
  const std::vector<std::string> fetched = requestsSince(seen, 3);
  EXPECT_NE(std::find_if(fetched.begin(), fetched.end(),
                         [](const std::string& p) { return p.rfind("/dl/r1_install_", 0) == 0; }),
            fetched.end())
      << "a kept packet of release 1";

  // And every installation now counts as current.
  for (const fs::path& dir : {fromOne, fromTwo, fresh}) {
    const Result check = launcher({"-check"}, dir);
    EXPECT_EQ(check.exitCode, 0) << dir << check.output << ReadFileBytes(dir / "updater.log");
  }
}

// Releases of sizes the player's machine must take in its stride: each is
// made by the release mode, signed, served and installed by the launcher,
// whose peak memory stays bounded whatever the packets hold. The files are
// written and checked as streams, never held. Slow (minutes): labelled long.
class LargeRelease : public ReleaseRoundTrip {
 protected:
  struct Spec {
    std::string name;
    uint64_t size = 0;
    bool noise = false;  // bytes bzip2 cannot shrink; else zeros after a mark
  };

  void SetUp() override {
    ReleaseRoundTrip::SetUp();
    timeoutSeconds_ = 3600;
  }

  static void writeSpec(const fs::path& path, const Spec& spec, uint64_t seed) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (spec.noise) {
      std::mt19937_64 gen(seed);
      std::vector<uint64_t> piece(size_t{1} << 17);
      for (uint64_t left = spec.size; left > 0;) {
        for (uint64_t& word : piece) word = gen();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size() * 8));
        ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
        left -= n;
      }
      std::fclose(f);
      return;
    }
    const std::string mark = std::to_string(seed);
    if (spec.size > 0) std::fwrite(mark.data(), 1, std::min<uint64_t>(mark.size(), spec.size), f);
    std::fclose(f);
    fs::resize_file(path, spec.size);  // the rest zeros, sparse on the disk
  }

  // The SHA-256 of a file; of its stored form (scrambled with `name` unless
  // plain) with `name`.
  static std::string digestOf(const fs::path& path, const std::string& name = "") {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "missing";
    Sha256 hash;
    ScrambleStream scrambler(name);
    const bool scrambled = !name.empty() && !isPlain(name);
    std::vector<uint8_t> piece(size_t{1} << 20);
    size_t got = 0;
    while ((got = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
      if (scrambled) scrambler.apply(piece.data(), got);
      hash.Update(piece.data(), got);
    }
    std::fclose(f);
    uint8_t digest[32];
    hash.Final(digest);
    return digestToHex(digest);
  }

  fs::path source(int n) const { return root_.path() / ("game-r" + std::to_string(n)); }

  // Release n of the files of `specs` and a readme, made on top of release
  // n - 1 and published.
  void release(int n, const std::vector<Spec>& specs) {
    fs::remove_all(source(n));
    writeFile(source(n) / "README", "Norvane, release " + std::to_string(n) + "\n");
    for (size_t i = 0; i < specs.size(); ++i) writeSpec(source(n) / specs[i].name, specs[i], n * 1000003 + i);
    const Result built = buildRelease(n, n == 1 ? "" : "hashes.r" + std::to_string(n - 1) + ".txt");
    const size_t shown = std::min<size_t>(built.output.size(), 2000);
    ASSERT_EQ(built.exitCode, 4) << built.output.substr(built.output.size() - shown);
    ASSERT_EQ(built.output.find("Error"), std::string::npos) << built.output.substr(0, 2000);
    publishRelease(n);
  }

  // One run of the player's launcher, after which every file of release n
  // is installed in its stored form. Its peak memory goes to the test's
  // output (and docs/performance.md).
  void expectInstalledBy(int n, const std::vector<Spec>& specs, const char* what) {
    const Result played = launcher({"-execute", "/bin/true"});
    const std::string log = ReadFileBytes(player() / "updater.log");
    ASSERT_EQ(played.exitCode, 2) << played.output << log.substr(log.size() - std::min<size_t>(log.size(), 3000));
    EXPECT_EQ(ReadFileBytes(player() / "README"), storedForm("README", "Norvane, release " + std::to_string(n) + "\n"));
    for (const Spec& spec : specs) {
      const fs::path installed = player() / spec.name;
      std::error_code ec;
      ASSERT_EQ(fs::file_size(installed, ec), spec.size) << spec.name;
      if (spec.size > 0) {
        EXPECT_EQ(digestOf(installed), digestOf(source(n) / spec.name, spec.name)) << spec.name;
      }
    }
    for (const auto& e : fs::directory_iterator(player()))
      EXPECT_EQ(e.path().string().find(".~nv"), std::string::npos) << e.path();
    std::printf("%s: peak RSS of the launcher %ld KiB\n", what, played.peakRssKiB);
    RecordProperty("peak_rss_kib", std::to_string(played.peakRssKiB));
    // A body is read from its partial file as it is unpacked, whatever its
    // size: the working set is the install workers' and the network's.
    EXPECT_LT(played.peakRssKiB, 256 * 1024) << what;
  }
};

constexpr uint64_t kMiB = uint64_t{1} << 20;

// 1.2 GiB of new bytes that do not compress: one patch packet of more than
// a gigabyte, fetched into its partial file and unpacked from there.
TEST_F(LargeRelease, APatchOf1_2GiBInstalls) {
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  release(1, {{"data/a.dat", 1, false}, {"data/b.dat", 1, false}});
  expectInstalledBy(1, {}, "release 1");
  const std::vector<Spec> two = {{"data/a.dat", 600 * kMiB, true}, {"data/b.dat", 600 * kMiB, true}};
  release(2, two);
  expectInstalledBy(2, two, "patch of 1.2 GiB");
}

// 12 x 100 MiB of compressible data, installed from scratch: the packets
// are cut by what their files hold, not by what they compress to.
TEST_F(LargeRelease, CompressibleInstallDataOf1_2GiBInstalls) {
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  std::vector<Spec> one;
  for (int i = 0; i < 12; ++i) one.push_back({"data/part" + std::to_string(i) + ".dat", 100 * kMiB, false});
  release(1, one);
  expectInstalledBy(1, one, "install of 12 x 100 MiB compressible");
}

// One file of 1.1 GiB, and the largest packet the release mode makes: a
// single file as near the format's 4 GiB as its table leaves room for.
TEST_F(LargeRelease, FilesOfMoreThanAGigabyteInstallUpToThePacketLimit) {
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  const std::vector<Spec> one = {{"media/movie.vid", 1126 * kMiB, false}};
  release(1, one);
  expectInstalledBy(1, one, "install of one 1.1 GiB file");
  const std::vector<Spec> two = {{"media/movie.vid", 4096 * kMiB - kMiB, false}};
  release(2, two);
  expectInstalledBy(2, two, "patch of one file of 4 GiB - 1 MiB");
}

// A patch of 100,000 empty files, whose table is over 4 MiB.
TEST_F(LargeRelease, HundredThousandEmptyFilesInstall) {
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  release(1, {});
  expectInstalledBy(1, {}, "release 1");
  std::vector<Spec> two;
  for (int i = 0; i < 100000; ++i)
    two.push_back({"empty/d" + std::to_string(i / 1000) + "/file_" + std::to_string(i) + ".dat", 0, false});
  release(2, two);
  expectInstalledBy(2, two, "patch of 100,000 empty files");
}

// Delta updates through the real programs: releases made with -chunks, the
// store and the signed chunk lists served by nginx beside the packets. A
// player of release 1 takes release 2, in which 1 MiB of a 64 MiB archive
// bzip2 cannot shrink is overwritten in place and 1 KiB is inserted at the
// start of a 32 MiB one, from chunks: it fetches at most 3 MiB where the patch
// packet holds 96 MiB. The same update with the new chunks damaged on the
// server, a player two releases behind, a player whose archive was changed
// locally and a run killed in the middle of it all end exactly at the release.
class ChunkRoundTrip : public ReleaseRoundTrip {
 protected:
  static std::string noise(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string bytes(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = gen();
      std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
  }

  // Body bytes nginx sent in the requests after the first `skip`.
  long long bytesSince(size_t skip) {
    long long sum = 0;
    const auto log = nginx_.AccessLog();
    for (size_t i = skip; i < log.size(); ++i) sum += log[i].bytes;
    return sum;
  }
  int packetFetchesSince(size_t skip) {
    int n = 0;
    const auto log = nginx_.AccessLog();
    for (size_t i = skip; i < log.size(); ++i) n += log[i].request.find(".gar") != std::string::npos;
    return n;
  }

  void copyInstallation(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }
};

TEST_F(ChunkRoundTrip, UpdatesFetchOnlyTheChangedChunks) {
  if (std::string_view(build_config::kManifestKey) == "legacy")
    GTEST_SKIP() << "a legacy build asks for no chunk list";
  NORVANE_START_OR_SKIP(nginx_);
  startChain();
  constexpr size_t kMiB = size_t{1} << 20;
  Tree one;
  one["data/world.pak"] = noise(64 * kMiB, 11);
  one["data/voices.pak"] = noise(32 * kMiB, 12);
  one["bin/Game.EXE"] = "MZ game program";
  one["README"] = "Norvane, release 1\n";
  writeTree(root_.path() / "game-r1", one);
  Result built = buildRelease(1, "", true);
  ASSERT_EQ(built.exitCode, 4) << built.output;
  publishRelease(1);
  const fs::path base = root_.path() / "player-r1";
  Result played = launcher({"-execute", "/bin/true"}, base);
  ASSERT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(base / "updater.log");
  expectInstalled(one, base);

  Tree two = one;
  two["data/world.pak"].replace(20 * kMiB, kMiB, noise(kMiB, 21));
  two["data/voices.pak"].insert(0, noise(1024, 22));
  writeTree(root_.path() / "game-r2", two);
  built = buildRelease(2, "hashes.r1.txt", true);
  ASSERT_EQ(built.exitCode, 4) << built.output;
  std::set<fs::path> packsOfOne;
  if (fs::exists(www() / "dl/chunks/packs"))
    for (const auto& e : fs::directory_iterator(www() / "dl/chunks/packs")) packsOfOne.insert(e.path());
  publishRelease(2);
  EXPECT_GT(fs::file_size(publish() / "packets/r2_patch.gar"), 90 * kMiB);

  {
    SCOPED_TRACE("one release behind");
    copyInstallation(base, player());
    const size_t seen = nginx_.AccessLog().size();
    played = launcher({"-execute", "/bin/true"});
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(player() / "updater.log");
    expectInstalled(two);
    EXPECT_EQ(packetFetchesSince(seen), 0);
    const long long fetched = bytesSince(seen);
    EXPECT_LE(fetched, 3LL << 20);
    std::printf("release 1 -> 2 from chunks: %lld bytes fetched in all\n", fetched);
    EXPECT_FALSE(fs::exists(player() / ".~nvchunks"));
    const Result check = launcher({"-check"});
    EXPECT_EQ(check.exitCode, 0) << check.output << ReadFileBytes(player() / "updater.log");
  }
  {
    SCOPED_TRACE("locally modified archive");
    const fs::path modified = root_.path() / "player-modified";
    copyInstallation(base, modified);
    std::string world = ReadFileBytes(modified / "data/world.pak");
    world.replace(40 * kMiB, 4096, noise(4096, 31));
    writeFile(modified / "data/world.pak", world);
    played = launcher({"-execute", "/bin/true"}, modified);
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(modified / "updater.log");
    expectInstalled(two, modified);
  }
  {
    SCOPED_TRACE("a run killed in the middle, then a normal one");
    const fs::path killed = root_.path() / "player-killed";
    copyInstallation(base, killed);
    // A slow link, so that the kill falls while the chunks arrive.
    const pid_t pid = start(killed, launcherArgv({"-execute", "/bin/true", "-maxrate", "256"}, killed),
                            launcherEnv(), killed / ".run_output");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool stashed = false;
    while (!stashed && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      stashed = fs::exists(killed / ".~nvchunks", ec) && !fs::is_empty(killed / ".~nvchunks", ec);
      if (!stashed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(stashed) << ReadFileBytes(killed / "updater.log");
    const size_t seen = nginx_.AccessLog().size();
    played = launcher({"-execute", "/bin/true"}, killed);
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(killed / "updater.log");
    expectInstalled(two, killed);
    EXPECT_FALSE(fs::exists(killed / ".~nvchunks"));
    EXPECT_EQ(packetFetchesSince(seen), 0);
    EXPECT_EQ(launcher({"-check"}, killed).exitCode, 0);
  }
  {
    SCOPED_TRACE("every new chunk damaged on the server");
    std::map<fs::path, std::string> genuine;
    for (const auto& e : fs::directory_iterator(www() / "dl/chunks/packs")) {
      if (packsOfOne.count(e.path()) != 0) continue;
      genuine[e.path()] = ReadFileBytes(e.path());
      std::string damaged = genuine[e.path()];
      for (char& c : damaged) c = static_cast<char>(c ^ 0x5a);
      writeFile(e.path(), damaged);
    }
    ASSERT_FALSE(genuine.empty());
    const fs::path fallback = root_.path() / "player-fallback";
    copyInstallation(base, fallback);
    const size_t seen = nginx_.AccessLog().size();
    played = launcher({"-execute", "/bin/true"}, fallback);
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(fallback / "updater.log");
    expectInstalled(two, fallback);
    EXPECT_EQ(packetFetchesSince(seen), 1);
    EXPECT_NE(ReadFileBytes(fallback / "updater.log").find("chunks: r2_patch.gar downloaded instead"),
              std::string::npos)
        << ReadFileBytes(fallback / "updater.log");
    for (const auto& [path, bytes] : genuine) writeFile(path, bytes);
  }
  {
    SCOPED_TRACE("two releases behind");
    Tree three = two;
    three["README"] = "Norvane, release 3\n";
    writeTree(root_.path() / "game-r3", three);
    built = buildRelease(3, "hashes.r2.txt", true);
    ASSERT_EQ(built.exitCode, 4) << built.output;
    publishRelease(3, true);  // the list served as one zstd frame
    const fs::path behind = root_.path() / "player-behind";
    copyInstallation(base, behind);
    const size_t seen = nginx_.AccessLog().size();
    played = launcher({"-execute", "/bin/true"}, behind);
    EXPECT_EQ(played.exitCode, 2) << played.output << ReadFileBytes(behind / "updater.log");
    expectInstalled(three, behind);
    EXPECT_EQ(packetFetchesSince(seen), 0);
    EXPECT_LE(bytesSince(seen), 3LL << 20);
    EXPECT_EQ(launcher({"-check"}, behind).exitCode, 0);
  }
}

}  // namespace
