/*
 * Builds releases on disk for the engine tests and signs them with the fixture keys. One FileSpec
 * list feeds both sides: writePaket packs the plain bytes, while storedForm and storedHash work
 * out what an installation holds and what the version file announces. Publishing has an order:
 * packets first, since manifestFor hashes the ones it finds in the web root, then an older version
 * file, then the newer one linking to it, and publishChunks last, since it reads the served
 * version file back. Manifests, timestamps and chunk lists are bound to the SHA-256 of the served
 * bytes, not of the plain text.
 */
#include "tests/engine/release_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "build_config.h"
#include "lib/core/logger.h"
#include "tests/support/temp_dir.h"
#include "tools/signer/chunk_list_writer.h"
#include "tools/signer/manifest_writer.h"
#include "tools/signer/timestamp_writer.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/manifest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/formats/timestamp.h"
#include "tools/updater/release/archive_writer.h"
#include "tools/updater/release/chunk_store.h"
#include "tools/updater/run/run_state.h"

namespace engine_test {

namespace fs = std::filesystem;

void writeBytes(const fs::path& file, const std::string& bytes) {
  // A bare name such as "updater.exe" has no parent path, so directory creation is skipped and the
  // file lands in the working directory.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // Binary mode keeps the CR LF of version files as given. The unnamed stream closes at the end of
  // this statement, so the bytes are in the file before a caller reads it back or hands it to
  // openssl.
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t writePaket(const fs::path& dir, const std::string& tag, const std::string& name,
                  const std::vector<FileSpec>& files) {
  test_support::TempDir source("engine-src");
  std::vector<ArchiveFile> list;
  for (const FileSpec& f : files) {
    // The archive carries the plain content; scrambling is applied only in storedForm, for the
    // installed side.
    writeBytes(source.path() / f.name, f.content);
    list.push_back({f.name, static_cast<uint32_t>(f.content.size())});
  }
  fs::create_directories(dir);
  Options options;
  options.source = source.str() + "/";
  options.target = dir.string() + "/";
  options.tag = tag;
  const Du3::StatusOr<uint32_t> packed = writeArchive(options, name, list);
  // Failure becomes 0, which publishPaket passes on as the block's size.
  return packed.ok() ? *packed : 0;
}

std::string storedForm(const FileSpec& file) {
  std::string bytes = file.content;
  // Scrambling works in place and is keyed by the name, so equal contents under two names are
  // stored differently. Names that isPlainInstallName accepts keep their content unchanged.
  if (!isPlainInstallName(file.name)) scramble(bytes.data(), bytes.size(), file.name);
  return bytes;
}

// XOR makes the result independent of the order of the files. An empty list gives 64 zeros, and
// the same file listed twice cancels itself out.
std::string storedHash(const std::vector<FileSpec>& files) {
  uint8_t sum[32] = {};
  for (const FileSpec& f : files) {
    std::string stored = storedForm(f);
    uint8_t digest[32];
    sha256Buffer(stored.data(), stored.size(), digest);
    for (int i = 0; i < 32; ++i) sum[i] ^= digest[i];
  }
  return digestToHex(sum);
}

void installFiles(const fs::path& dir, const std::vector<FileSpec>& files) {
  for (const FileSpec& f : files) writeBytes(dir / f.name, storedForm(f));
}

std::string versionFileText(const std::string& updaterHash, const std::string& updaterUrl,
                            int updateNumber, const std::string& previous,
                            const std::vector<BlockSpec>& blocks) {
  // The line of the previous link is written even when it is empty: update number 4 with no link
  // gives "4", an empty line for the link, and the empty line that ends the head.
  std::string text = "MagicVersionFile\r\n" + updaterHash + " " + updaterUrl + "\r\n" +
                     std::to_string(updateNumber) + "\r\n" + previous + "\r\n\r\n";
  for (const BlockSpec& b : blocks) {
    // The hash comes before the address here, unlike the field order of BlockSpec. Each block ends
    // with an empty line after its file names.
    text += b.hash + " " + b.url + " " + std::to_string(b.size) + "\r\n";
    for (const std::string& f : b.files) text += f + "\r\n";
    text += "\r\n";
  }
  return text;
}

namespace {

// The source tree, for the key fixtures: NORVANE_SOURCE_DIR when set (CTest
// sets it), else the tree this file was compiled from, so that a benchmark
// or a test binary started by hand finds them too.
std::string sourceRoot() {
  if (const char* source = std::getenv("NORVANE_SOURCE_DIR")) return source;
  std::string self = __FILE__;
  const std::string tail = "tests/engine/release_fixture.cc";
  // The strict size comparison guarantees a character before the tail, so the subtraction of one
  // below cannot wrap. That one drops the slash: "/src/tests/engine/release_fixture.cc" gives
  // "/src". A path equal to the tail falls through to ".".
  if (self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0)
    return self.substr(0, self.size() - tail.size() - 1);
  return ".";
}

}  // namespace

std::string signText(const std::string& text) {
  std::string key = sourceRoot() + "/tests/fixtures/keys/test_private_key.pem";
  test_support::TempDir work("engine-sign");
  std::string out;
  // Each pass turns up to 127 bytes of text into 128 signed bytes: 300 bytes are cut into 127, 127
  // and 46 and give 384. The test on zero lets an empty text through once, so it still yields one
  // block.
  for (size_t at = 0; at < text.size() || at == 0; at += 127) {
    std::string block = text.substr(at, 127);
    // A piece has at most 127 bytes, so the last byte is zero, and after the reversal it leads the
    // number. That keeps the value below the 128-byte modulus, which raw RSA without padding
    // requires.
    block.resize(128, '\0');                   // zero padding, and the zero top byte
    std::reverse(block.begin(), block.end());  // the tool reads big-endian
    fs::path in = work.path() / "in", sig = work.path() / "sig";
    writeBytes(in, block);
    std::string command = "openssl rsautl -sign -raw -inkey '" + key + "' -in '" + in.string() +
                          "' -out '" + sig.string() + "' 2>/dev/null";
    // One failed block discards the whole text, so callers get either every block or an empty
    // string.
    if (std::system(command.c_str()) != 0) return std::string();
    std::string signedBlock = readBytes(sig);
    if (signedBlock.size() != 128) return std::string();
    // Back to the little-endian order the block had before signing.
    std::reverse(signedBlock.begin(), signedBlock.end());
    out += signedBlock;
    if (text.empty()) break;
  }
  return out;
}

namespace {

// Reads only the first line and trims trailing CR and spaces, so that a key compares equal to the
// built-in text whatever the file's line ends. A missing file gives an empty string, which
// builtWithTestKey checks for.
std::string fixtureLine(const std::string& name) {
  std::ifstream in(sourceRoot() + "/tests/fixtures/keys/" + name);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The secret half of the test manifest key, or of the key file `seedFile`.
bool manifestSecret(const std::string& seedFile, ManifestSecretKey* secret) {
  std::string seedText;
  if (seedFile.empty()) {
    seedText = fixtureLine("test_manifest_private_key.txt");
  } else {
    std::ifstream in(seedFile);
    std::getline(in, seedText);
  }
  // The seed has the same text form as a public key, so the public key's parser and type carry it.
  // The public half derived from it is dropped.
  ManifestPublicKey seed{}, key{};
  return parseManifestKeyText(seedText, &seed) &&
         manifestKeyPairFromSeed(std::string(seed.begin(), seed.end()), &key, secret);
}

}  // namespace

std::string manifestFor(const std::string& served, const std::string& text, const fs::path& webRoot,
                        const std::map<std::string, std::string>& elsewhere,
                        const std::string& secretSeedFile) {
  ManifestSecretKey secret{};
  if (!manifestSecret(secretSeedFile, &secret)) return std::string();
  Manifest manifest;
  // The hash covers the served bytes, while the packet addresses come from the plain text; a
  // version file used unsigned passes the same string for both.
  manifest.versionSha256 = sha256Hex(served);
  for (const std::string& url : packetUrlsOfVersionText(text)) {
    std::string bytes;
    // An entry in `elsewhere` wins over a packet at the same path in the web root.
    if (auto at = elsewhere.find(url); at != elsewhere.end()) {
      bytes = at->second;
    } else {
      const size_t slash = url.find('/');
      std::error_code ec;
      // Drops the host and its slash: "h/r/t_p.gar" becomes "r/t_p.gar" under the web root.
      // Keeping the slash would make the path absolute and replace the web root. A packet not
      // found there gets no line in the manifest, without an error.
      const fs::path file = webRoot / url.substr(slash == std::string::npos ? url.size() : slash + 1);
      if (slash == std::string::npos || !fs::is_regular_file(file, ec)) continue;
      bytes = readBytes(file);
    }
    manifest.packets.push_back({sha256Hex(bytes), bytes.size(), url});
  }
  std::string out;
  return writeManifest(manifest, secret, &out) ? out : std::string();
}

bool publishVersionFile(const fs::path& webRoot, const std::string& path, const std::string& text,
                        const std::map<std::string, std::string>& elsewhere) {
  // Signed once and reused, because the file, its manifest and its timestamp must all refer to the
  // same bytes.
  const std::string served = signText(text);
  if (served.empty()) return false;
  // `path` must begin with "/"; substr(1) removes it so that the path stays under the web root.
  writeBytes(webRoot / path.substr(1), served);
  writeBytes(webRoot / (path.substr(1) + ".manifest"), manifestFor(served, text, webRoot, elsewhere));
  // Bound to the file the link leads to, beside it, when that is published.
  const std::string link = followedLinkOfVersionText(text);
  // The link is resolved against the directory of the version file itself, not against the web
  // root.
  const fs::path previous = (webRoot / path.substr(1)).parent_path() / link;
  std::error_code ec;
  const bool linked = !link.empty() && fs::is_regular_file(previous, ec);
  // An unpublished previous file is passed as empty, so the timestamp names none. The expiry is 30
  // * 86400 = 2592000 seconds from now.
  writeBytes(webRoot / (path.substr(1) + ".timestamp"),
             timestampFor(served, linked ? readBytes(previous) : std::string(),
                          utcNow() + kTimestampDays * 86400));
  return true;
}

bool publishChunks(const fs::path& webRoot, const std::string& path, const std::string& storeDir,
                   const std::string& storeUrl, const std::vector<FileSpec>& files) {
  test_support::TempDir source("engine-chunks");
  std::vector<ChunkSource> sources;
  for (const FileSpec& f : files) {
    writeBytes(source.path() / "tree" / f.name, f.content);
    const std::string stored = storedForm(f);
    // The path leads to the plain content but the hash is that of the stored form; a file with an
    // empty stored form gets "0" in place of a hash.
    sources.push_back(ChunkSource{f.name, (source.path() / "tree" / f.name).string(),
                                  stored.empty() ? "0" : sha256Hex(stored)});
  }
  writeBytes(source.path() / "version.txt", "plain version file");
  ChunkStoreReport report;
  const std::string listPath = (source.path() / "version.txt.chunks").string();
  const Du3::Status written = writeChunkStore(
      sources, (webRoot / storeDir).string() + "/", storeUrl,
      (source.path() / "version.txt").string(), listPath, 2, &report);
  ChunkList list;
  ManifestSecretKey secret{};
  // The order matters: the list is read back only once the store was written.
  if (!written.ok() || !parsePlainChunkList(readBytes(listPath), &list) ||
      !manifestSecret("", &secret)) {
    return false;
  }
  const std::string served = readBytes(webRoot / path.substr(1));
  // Binds the list to the signed file clients download, replacing the digest it was parsed with.
  // This must come before signing, which covers it.
  sha256Buffer(served.data(), served.size(), list.version.data());
  std::string signedList;
  if (!signChunkList(list, secret, &signedList)) return false;
  writeBytes(webRoot / (path.substr(1) + ".chunks"), signedList);
  return true;
}

std::string timestampFor(const std::string& served, const std::string& previousServed,
                         int64_t expires, const std::string& secretSeedFile) {
  ManifestSecretKey secret{};
  if (!manifestSecret(secretSeedFile, &secret)) return std::string();
  // No previous file is recorded as empty text, not as the SHA-256 of zero bytes.
  Timestamp timestamp{sha256Hex(served), previousServed.empty() ? "" : sha256Hex(previousServed),
                      expires};
  std::string out;
  return writeTimestamp(timestamp, secret, &out) ? out : std::string();
}

std::string testManifestKeyText() { return fixtureLine("test_manifest_public_key.txt"); }

bool buildWantsManifests() { return std::string_view(build_config::kManifestKey) != "legacy"; }

bool builtWithTestKey() {
  const std::string testKey = fixtureLine("test_public_key.txt");
  const std::string manifestKey = fixtureLine("test_manifest_public_key.txt");
  // A missing key fixture counts as another key, so the tests skip instead of failing. The
  // manifest key matters only when the build wants manifests.
  return !testKey.empty() && testKey == build_config::kPublicKey &&
         (!buildWantsManifests() || manifestKey == build_config::kManifestKey);
}

std::string sha256Hex(const std::string& bytes) {
  uint8_t digest[32];
  sha256Buffer(bytes.data(), bytes.size(), digest);
  return digestToHex(digest);
}

std::string digest128Hex(const std::string& bytes) {
  uint8_t digest[16];
  // The digest comes first here, whereas sha256Buffer takes it last.
  digest128Buffer(digest, bytes.data(), bytes.size());
  std::string hex;
  for (uint8_t b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

BlockSpec publishPaket(const std::filesystem::path& webRoot, const std::string& host,
                       const std::string& dir, const std::string& name,
                       const std::vector<FileSpec>& files) {
  BlockSpec block;
  block.size = static_cast<int>(writePaket(webRoot / dir, "t", name, files));
  // The "t" tag given to writePaket must reappear in the address: host "h", directory "r" and name
  // "p.gar" give "h/r/t_p.gar".
  block.url = host + "/" + dir + "/t_" + name;
  block.hash = storedHash(files);
  for (const FileSpec& f : files) block.files.push_back(f.name);
  return block;
}

// Call this before setting options on `run`, since they are replaced here. The working directory
// and environment belong to the whole process; the cleared proxy variables are not put back.
std::filesystem::path enterFreshRun(const std::filesystem::path& install, RunContext& run) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(install);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  run.options = Options();
  run.windowMode = true;
  run.versionFilePath = kVersionPath;
  ResetUpdaterLogForTesting();
  return previous;
}

// The path is relative, so enterFreshRun has to come first for the file to land in the
// installation.
std::string writeOwnUpdater() {
  writeBytes("updater.exe", "#!/bin/sh\necho running updater\n");
  return sha256Hex(readBytes("updater.exe"));
}

// Every state not named here counts as still running, so a new final state must be added.
bool isFinalState(int state) {
  return state == UPDATER_OFFLINE || state == UPDATER_UPDATER_SAVED || state == UPDATER_FINISHED ||
         state == UPDATER_FAILED;
}

}  // namespace engine_test
