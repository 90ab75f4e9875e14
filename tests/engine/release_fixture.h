// Test releases as the publisher makes them: packets written by the release
// tools' archive writer, version files signed with the test key, all laid out
// in a web root for nginx, plus the installation directory they update.
//
// Owned by one test; main thread.
#ifndef NORVANE_TESTS_ENGINE_RELEASE_FIXTURE_H_
#define NORVANE_TESTS_ENGINE_RELEASE_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct RunContext;

namespace engine_test {

struct FileSpec {
  std::string name;     // relative, "/" separated
  std::string content;  // plain, as the archive carries it
};

// One block of a version file.
struct BlockSpec {
  std::string url;   // host[:port]/path/<packet file name>
  std::string hash;  // the block's hash text
  int size = 0;
  std::vector<std::string> files;
};

// Writes the packet named `paketFileName` (the last URL component, which is
// also its descrambling key: "<tag>_<name>") with these files into `dir`
// using the release writer. Returns its size in bytes; 0 on failure.
size_t writePaket(const std::filesystem::path& dir, const std::string& tag, const std::string& name,
                  const std::vector<FileSpec>& files);

// The block hash of files as the launcher stores them (data files scrambled
// with their name): the XOR of their SHA-256 digests, 64 hex digits.
std::string storedHash(const std::vector<FileSpec>& files);

// The bytes a file is stored with once installed.
std::string storedForm(const FileSpec& file);

// Writes every file into `dir` in its stored form, as an installation holds it.
void installFiles(const std::filesystem::path& dir, const std::vector<FileSpec>& files);

std::string versionFileText(const std::string& updaterHash, const std::string& updaterUrl,
                            int updateNumber, const std::string& previous,
                            const std::vector<BlockSpec>& blocks);

// The text encrypted the way the signing step does it: 127-byte pieces, each
// with a zero top byte, raised to the private exponent of the test key.
// Empty when openssl is missing.
std::string signText(const std::string& text);

// The manifest of the served version file `served` whose plain text is
// `text`, signed with the test manifest key (or `secretSeedFile`, a key file
// as norvane-sign writes it): a line for every block whose packet lies in
// `webRoot` under its address's path, and for every address in `elsewhere`
// (packet bytes served by another server). Empty when it cannot be made.
std::string manifestFor(const std::string& served, const std::string& text,
                        const std::filesystem::path& webRoot,
                        const std::map<std::string, std::string>& elsewhere = {},
                        const std::string& secretSeedFile = "");

// The timestamp of the served version file `served`, bound to the served
// previous version file `previousServed` (empty: none) and expiring at
// `expires` (seconds since 1970), signed with the test manifest key (or the
// key file `secretSeedFile`). Empty when it cannot be made.
std::string timestampFor(const std::string& served, const std::string& previousServed,
                         int64_t expires, const std::string& secretSeedFile = "");
// How long the timestamps of publishVersionFile are valid.
inline constexpr int64_t kTimestampDays = 30;

// Signs `text` and writes it at `path` ("/..." in `webRoot`) with its
// manifest and timestamp beside it (`path` + ".manifest", ".timestamp"; the
// timestamp bound to the file the link leads to when that is published
// beside it already). False when signing failed.
bool publishVersionFile(const std::filesystem::path& webRoot, const std::string& path,
                        const std::string& text,
                        const std::map<std::string, std::string>& elsewhere = {});

// The chunk store of `files` (their release contents) under `webRoot`/`storeDir`
// as the release mode's -chunks writes it, and the chunk list of the version
// file published at `path`, signed with the test manifest key and bound to
// the served file, at `path` + ".chunks"; the list names `storeUrl` as the
// store's address. False when either could not be written.
bool publishChunks(const std::filesystem::path& webRoot, const std::string& path,
                   const std::string& storeDir, const std::string& storeUrl,
                   const std::vector<FileSpec>& files);

// True when the launcher is built with the test key (the default), so that
// what signText signs opens in it. A build configured with another key has no
// private half here: the tests that sign skip, with kOtherKeySkip. The same
// holds for the manifest key (a legacy build asks for no manifests and runs
// them).
bool builtWithTestKey();
inline constexpr char kOtherKeySkip[] =
    "the launcher is built with a NORVANE_PUBLIC_KEY or NORVANE_MANIFEST_KEY other than the test "
    "keys of tests/fixtures/keys, so what is signed here does not open in it";

// The launcher asks for manifests (NORVANE_MANIFEST_KEY is not legacy).
bool buildWantsManifests();
// The public text of the test manifest key, for Updater::setManifestKeyForTesting.
std::string testManifestKeyText();

// Skips the running test unless the launcher is built with the test key.
#define SKIP_UNLESS_TEST_KEY()                                                        \
  do {                                                                                \
    if (!engine_test::builtWithTestKey()) GTEST_SKIP() << engine_test::kOtherKeySkip; \
  } while (0)

// SHA-256 and Digest128 of bytes, lowercase hex.
std::string sha256Hex(const std::string& bytes);
std::string digest128Hex(const std::string& bytes);

void writeBytes(const std::filesystem::path& file, const std::string& bytes);
std::string readBytes(const std::filesystem::path& file);

// Writes the packet "t_<name>" with these files into `webRoot`/`dir` and
// returns its block as served from `host` (host[:port]); the block's size is 0
// when the packet could not be written.
BlockSpec publishPaket(const std::filesystem::path& webRoot, const std::string& host,
                       const std::string& dir, const std::string& name,
                       const std::vector<FileSpec>& files);

// Where the test servers publish the version file the runs ask for.
inline constexpr char kVersionPath[] = "/qx58/versions/version.E.X.txt.bin";

// Prepares a run of the engine in `install`: the working directory moves there
// (the one before is returned, for the test to go back), proxies named in the
// environment are cleared, and the options, window mode and version file path
// of `run` and the update log start afresh.
std::filesystem::path enterFreshRun(const std::filesystem::path& install, RunContext& run);

// Writes the launcher's own "updater.exe" into the current directory; its
// SHA-256, which a version file announces to keep it.
std::string writeOwnUpdater();

// A state in which a run has ended.
bool isFinalState(int state);

}  // namespace engine_test

// In a test of a fixture with `bool startNginx()` and `skipReason_`: starts
// the fixture's nginx or skips the test with the reason.
#define START_NGINX_OR_SKIP()                                       \
  do {                                                              \
    if (!startNginx()) GTEST_SKIP() << "no nginx: " << skipReason_; \
  } while (0)

#endif  // NORVANE_TESTS_ENGINE_RELEASE_FIXTURE_H_
