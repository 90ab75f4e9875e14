/*
 * Builds releases of packets, runs the launcher binary on a scratch installation as a child
 * process, and compares the directory trees it leaves. A Release puts its packets on a server and
 * writes the version file naming them. An Installation takes that text, runs the launcher in its
 * directory and hands back exit state, output and log. Tests take a snapshot before and after a
 * run and pass both, with the release's stored tree, to the judging functions, where an empty
 * string means nothing is wrong. In-process cases skip the child and prepare the test's own
 * working directory, log and network client instead.
 */
#include "tests/faults/fault_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "lib/core/logger.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_trace.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/hash_cache.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/net/http_connection.h"

extern char** environ;

namespace faults {

namespace fs = std::filesystem;

namespace {

// These names are relative to the installation directory, which is the child's working directory,
// so they serve both on the command line and as snapshot keys.
constexpr char kVersionFile[] = "v.txt";
constexpr char kManifestFile[] = "v.txt.manifest";
constexpr char kGame[] = "game.sh";
constexpr uid_t kNobody = 65534;

std::string binaryDir() {
  const char* dir = std::getenv("NORVANE_BINARY_DIR");
  return dir ? dir : ".";
}

}  // namespace

// The packets are written to a scratch directory and read back into memory, so later calls need no
// packet file on disk. The server is borrowed and must outlive the release, since url() asks it
// for its address. Packet names must be distinct: sizes and bytes are keyed by them.
Release::Release(test_support::FaultServer* server, std::vector<PaketSpec> pakets)
    : server_(server), pakets_(std::move(pakets)) {
  test_support::TempDir out("faults-release");
  for (const PaketSpec& p : pakets_) {
    const size_t size = engine_test::writePaket(out.path(), "t", p.name, p.files);
    sizes_[p.name] = static_cast<int64_t>(size);
    const std::string bytes = engine_test::readBytes(out.path() / ("t_" + p.name));
    bytes_[p.name] = bytes;
    server_->AddFile("/r/t_" + p.name, bytes);
  }
}

std::map<std::string, std::string> Release::served() const {
  std::map<std::string, std::string> byUrl;
  for (const auto& [name, bytes] : bytes_) byUrl[url(name)] = bytes;
  return byUrl;
}

// The address is asked for at each call rather than stored at construction, because a test adds
// its packets before the server starts.
std::string Release::url(const std::string& name) const {
  return server_->hostPort() + "/r/t_" + name;
}

std::string Release::versionFile(const std::string& ownHash) const {
  std::vector<engine_test::BlockSpec> blocks;
  for (const PaketSpec& p : pakets_) {
    engine_test::BlockSpec b;
    b.url = url(p.name);
    b.hash = engine_test::storedHash(p.files);
    // The block's size is an int, so a packet has to stay below 2 GiB.
    b.size = static_cast<int>(sizes_.at(p.name));
    for (const FileSpec& f : p.files) b.files.push_back(f.name);
    blocks.push_back(b);
  }
  return engine_test::versionFileText(ownHash, "h/dl/updater.exe", 4, "", blocks);
}

// If two packets hold a file of the same name, the later packet's content stands.
Tree storedTreeOf(const std::vector<PaketSpec>& pakets) {
  Tree tree;
  for (const PaketSpec& p : pakets)
    for (const FileSpec& f : p.files) tree[f.name] = engine_test::storedForm(f);
  return tree;
}

Tree Release::storedTree() const { return storedTreeOf(pakets_); }

int64_t Release::totalBytes() const {
  int64_t total = 0;
  for (const auto& [name, size] : sizes_) total += size;
  return total;
}

Installation::Installation() {
  launcher_ = binaryDir() + "/bin/updater.exe";
  // The hash stays empty when the launcher is not built; LauncherCase skips its tests in that
  // situation.
  if (fs::exists(launcher_)) launcherHash_ = engine_test::sha256Hex(engine_test::readBytes(launcher_));
  // Readable by the unprivileged user of the permission cases; the lock
  // directory writable by it.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(side_.path(), fs::perms(0755));
  fs::create_directories(side_.path() / "run");
  fs::permissions(side_.path() / "run", fs::perms(0777));
  engine_test::writeBytes(dir_.path() / kGame, "#!/bin/sh\nexit 0\n");
  fs::permissions(dir_.path() / kGame, fs::perms(0755));
}

void Installation::setVersionFile(const std::string& text,
                                  const std::map<std::string, std::string>& served) {
  engine_test::writeBytes(dir_.path() / kVersionFile, text);
  fs::permissions(dir_.path() / kVersionFile, fs::perms(0644));
  const fs::path manifest = dir_.path() / kManifestFile;
  engine_test::writeBytes(manifest, engine_test::manifestFor(text, text, fs::path(), served));
  fs::permissions(manifest, fs::perms(0644));
}

void Installation::install(const Tree& tree) {
  for (const auto& [name, bytes] : tree) engine_test::writeBytes(dir_.path() / name, bytes);
}

// Forks the launcher and polls it until it ends, a kill condition holds or the time-out passes.
// The captured output files are truncated at each run, while updater.log is read as it stands in
// the installation.
RunResult Installation::run(const RunOptions& options) {
  RunResult result;
  // Everything the child needs is made before the fork: the suite's servers
  // run threads, so the child may only make system calls until exec.
  std::vector<std::string> args = {launcher_, "-language", "en", "-edition", "E", "-endowment",
                                   "X", "-execute", std::string("./") + kGame, "-local",
                                   kVersionFile};
  // Words are split at spaces with no quoting, so an argument cannot itself contain one. For
  // "-maxrate 1024" the first space is at 8, giving "-maxrate", and the search goes on from 9. It
  // then finds no space, so substr takes the rest, "1024", and the loop ends. Doubled spaces give
  // empty words, which are dropped.
  for (size_t at = 0; at < options.extraArguments.size();) {
    const size_t space = options.extraArguments.find(' ', at);
    const std::string word = options.extraArguments.substr(at, space - at);
    if (!word.empty()) args.push_back(word);
    if (space == std::string::npos) break;
    at = space + 1;
  }
  std::string sanitizerOptions;
  if (!options.traceLog.empty()) {
    const std::vector<std::string> tracer =
        test_support::TracerArguments(test_support::FindExecutable("strace"), options.traceLog);
    // The tracer goes in front, so it becomes argv[0] and the launcher its argument. execve does
    // not search PATH, hence the lookup of strace above.
    args.insert(args.begin(), tracer.begin(), tracer.end());
    // LeakSanitizer cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Added after the inherited options so that it overrides an earlier detect_leaks setting.
    sanitizerOptions = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
  }
  std::vector<std::string> env;
  if (!sanitizerOptions.empty()) env.push_back(sanitizerOptions);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // The inherited entry must go, or the child would have two ASAN_OPTIONS entries.
    if (!sanitizerOptions.empty() && key == "ASAN_OPTIONS") continue;
    // Without a display variable the launcher cannot open the tester's desktop, and without a
    // proxy its requests go straight to the test server. XDG_RUNTIME_DIR is replaced below by the
    // test's own directory.
    if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "http_proxy" ||
        key == "HTTP_PROXY" || key == "XDG_RUNTIME_DIR")
      continue;
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + (side_.path() / "run").string());
  // These arrays point into the strings of args and env, so neither vector may change from here
  // until the exec.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = (side_.path() / "out").string();
  const std::string errPath = (side_.path() / "err").string();
  // Close-on-exec drops these descriptors in the launcher; the copies dup2 makes on 0, 1 and 2 do
  // not carry the flag and stay open.
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string cwd = dir_.str();
  const bool dropRights = options.unprivileged && geteuid() == 0;

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit leaves the parent's copied stdio buffers unflushed and runs no destructors. Code 127
    // means the directory or the exec failed, 126 that the rights could not be dropped.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
      // Both the ignored signal and the limit survive exec. The limit counts for every file the
      // launcher writes, its captured output included.
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The user id goes last: once it is changed, the process no longer has the right to change its
    // groups.
    if (dropRights && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  // A failed fork shows as exit code -1 with neither killed nor hung set.
  if (pid < 0) return result;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // The condition runs on the calling thread between polls, so a slow one delays both the
    // time-out and the notice that the launcher has ended.
    const bool killNow = (options.killAfterMs >= 0 && elapsed >= options.killAfterMs) ||
                         (options.killWhen && options.killWhen());
    const bool hung = elapsed >= options.timeoutMs;
    if (killNow || hung) {
      kill(pid, SIGKILL);
      // Reaps the child. If it exited by itself just before the signal, the status says so and the
      // result carries its exit code instead of killed.
      waitpid(pid, &status, 0);
      // When the wanted kill and the time-out fall in the same poll, the wanted kill wins and the
      // run is not called hung.
      result.hung = hung && !killNow;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else {
    // Also set when the launcher died of a signal of its own, such as a crash.
    result.killed = true;
  }
  // A killed launcher leaves its game, if it had started one, to end alone;
  // the game script ends at once.
  result.out = engine_test::readBytes(outPath);
  result.err = engine_test::readBytes(errPath);
  result.log = engine_test::readBytes(dir_.path() / "updater.log");
  return result;
}

// Keys are paths relative to the installation with "/" separators. An error while walking ends the
// walk, and the tree holds what was read until then.
Tree Installation::snapshot() const {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file() && !it->is_symlink()) continue;
    const std::string name = it->path().lexically_relative(dir_.path()).generic_string();
    if (name == kVersionFile || name == kManifestFile || name == kGame) continue;
    // A link is recorded by a marker instead of its target's bytes, so a link put in place of a
    // file shows up as changed content.
    tree[name] = it->is_symlink() ? "<link>" : engine_test::readBytes(it->path());
  }
  return tree;
}

// A skip returns from this function alone, so a derived SetUp has to ask IsSkipped() before going
// on, as DiskSpaceTest does.
void LauncherCase::SetUp() {
  const std::string launcher = binaryDir() + "/bin/updater.exe";
  if (!fs::exists(launcher)) GTEST_SKIP() << "no launcher at " << launcher;
  // The local version file's manifest is signed with the test key.
  SKIP_UNLESS_TEST_KEY();
  random_ = seededRandom();
}

// The directory is entered first because the steps after it use relative names. settings() is
// virtual and so is called here, not in the constructor, where the derived override would not yet
// be in force.
void InProcessCase::SetUp() {
  previous_ = fs::current_path();
  fs::current_path(dir_.path());
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ResetUpdaterLogForTesting();
  setRetryPauseForTesting(10);
  setNetSettings(settings());
  engine_test::writeBytes("updater.exe", "#!/bin/sh\n");
  ownHash_ = engine_test::sha256Hex(engine_test::readBytes("updater.exe"));
  HTTPConnection::startup();
}

void InProcessCase::TearDown() {
  // The updater goes before the network client is shut down and before run_ is destroyed.
  updater_.reset();
  HTTPConnection::shutdown();
  setNetSettings(NetSettings());
  if (!previous_.empty()) fs::current_path(previous_);
}

bool isLauncherFile(const std::string& name) {
  // The launcher's own bookkeeping beside the game's files: its logs, the
  // hash cache and the record of the highest release installed.
  return name == "updater.log" || name == "watchdog.log" || name == "watchdog.log.1" ||
         name == "logNet.txt" || name == HashCache::kFileName || name == kInstalledReleaseFile;
}

bool isTemporaryName(const std::string& name) {
  // The first mark may stand anywhere in the path; rfind from position 0 makes the second a test
  // of how the name begins.
  return name.find(".~nv") != std::string::npos || name.rfind(std::string(HashCache::kFileName) + ".~", 0) == 0;
}

// A release file that is missing from `now` is no problem here, since an interrupted run may not
// have reached it. Example: with a.dat "1" before and "2" in the release, either content passes,
// while "12" is reported as neither.
std::string judge(const Tree& before, const Tree& now, const Tree& release,
                  bool temporariesAllowed) {
  std::string problems;
  for (const auto& [name, bytes] : now) {
    if (isLauncherFile(name)) continue;
    if (isTemporaryName(name)) {
      if (!temporariesAllowed) problems += "stray temporary file " + name + "\n";
      continue;
    }
    const auto old = before.find(name);
    const auto fresh = release.find(name);
    if ((old != before.end() && old->second == bytes) ||
        (fresh != release.end() && fresh->second == bytes))
      continue;
    if (old == before.end() && fresh == release.end()) {
      problems += "file of no release " + name + "\n";
    } else {
      problems += "neither the old nor the new content: " + name + " (" +
                  std::to_string(bytes.size()) + " bytes)\n";
    }
  }
  // There is no exemption for launcher or temporary files in this direction: whatever `before`
  // lists has to be there still.
  for (const auto& [name, bytes] : before) {
    if (now.find(name) == now.end()) problems += "file gone " + name + "\n";
  }
  return problems;
}

std::string judgeComplete(const Tree& now, const Tree& release) {
  // Against the release as the "before": a release file missing is "gone",
  // one with other content is neither old nor new.
  return judge(release, now, release, false);
}

test_support::FaultServer::Policy faultsFor(const std::string& path,
                                            std::vector<test_support::Fault> faults) {
  // The count is shared because std::function copies its callable; copies of the policy thus
  // continue one sequence. With two faults, the third matching request is served whole. Requests
  // for other paths do not use up a fault.
  auto played = std::make_shared<size_t>(0);
  return [path, faults, played](const test_support::FaultRequest& r) {
    if (*played >= faults.size() || (!path.empty() && r.path != path)) return test_support::Fault();
    return faults[(*played)++];
  };
}

// If the launcher ends before that many bytes are sent, the result is that of an ordinary run, so
// callers should check `killed`.
RunResult runUntilSent(Installation& install, const test_support::FaultServer& server,
                       int64_t bytes) {
  RunOptions kill;
  const int64_t start = server.bodyBytesSent();
  kill.killWhen = [&server, start, bytes] { return server.bodyBytesSent() - start >= bytes; };
  return install.run(kill);
}

RunResult runUntilHeld(Installation& install, int64_t bytes) {
  RunOptions kill;
  const fs::path dir = install.path();
  // Looks at the top level of the installation for a name that ends in the suffix and has
  // something before it. The header does not count: a 1100-byte file with a header of 100 holds
  // 1000. A file whose header does not parse yet is passed over and looked at again at the next
  // poll.
  kill.killWhen = [dir, bytes] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= std::strlen(kPartialSuffix) ||
          name.compare(name.size() - std::strlen(kPartialSuffix), std::string::npos,
                       kPartialSuffix) != 0)
        continue;
      const std::string held = engine_test::readBytes(it->path());
      PartialHeader header;
      if (parsePartialHeader(held, &header) &&
          static_cast<int64_t>(held.size() - header.length) >= bytes)
        return true;
    }
    return false;
  };
  return install.run(kill);
}

void expectRecovery(Installation& install, const Tree& release) {
  RunResult next = install.run();
  // Exit code 2 alone does not show success, as a run refused for lack of disk space ends with it
  // too. The "set versionhash " output and the complete tree tell the two apart.
  EXPECT_EQ(next.exitCode, 2) << next.err << next.log;
  EXPECT_NE(next.out.find("set versionhash "), std::string::npos) << next.out << next.err;
  EXPECT_EQ(judgeComplete(install.snapshot(), release), "") << next.log;
}

std::string noise(size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    // The last word is cut to fit: for size 20 the steps at 0 and 8 copy eight bytes, the one at
    // 16 copies four.
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

std::mt19937_64 seededRandom() {
  uint64_t seed = 0;
  if (const char* fixed = std::getenv("NORVANE_FAULT_SEED")) {
    seed = std::strtoull(fixed, nullptr, 10);
  } else {
    std::random_device device;
    // The device yields 32 bits a call, so two calls fill the 64-bit seed.
    seed = (uint64_t{device()} << 32) | device();
  }
  std::cout << "NORVANE_FAULT_SEED=" << seed << "\n";
  return std::mt19937_64(seed);
}

}  // namespace faults
