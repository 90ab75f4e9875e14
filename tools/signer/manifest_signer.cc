/*
 * Makes the manifest key file and, from a version file and its packet files, the signed manifest.
 * The key file holds just the seed; readManifestKeyFile derives both keys from it again, and
 * manifestPublicText and makeManifest start there. makeManifest hashes the served bytes but takes
 * the packet addresses from the plain text, so both arguments must come from the same version
 * file. brokenPakets needs no key: it reports missing files, which makeManifest skips, and also
 * empty ones, which makeManifest would list.
 */
#include "tools/signer/manifest_signer.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "tools/signer/manifest_writer.h"
#include "tools/updater/formats/manifest.h"

namespace signer {
namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool readManifestKeyFile(const std::string& path, ManifestPublicKey* key,
                         ManifestSecretKey* secret, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return fail(error, "cannot read " + path);
  // Only the first line counts, and getline leaves the '\r' of a CRLF ending in place, which would
  // otherwise reach the key parser.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A seed is 32 bytes; its text reads like a public key's.
  ManifestPublicKey seed{};
  if (!parseManifestKeyText(line, &seed) ||
      !manifestKeyPairFromSeed(
          std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), key, secret)) {
    return fail(error, path + " is not a manifest key file");
  }
  return true;
}

bool generateManifestKey(const std::string& path, std::string* public_text, std::string* error) {
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  makeManifestKeyPair(&key, &secret);
  ManifestPublicKey seed{};
  std::copy(secret.begin(), secret.begin() + 32, seed.begin());  // the seed leads the secret key
  const std::string line = manifestKeyText(seed) + "\n";

  // "x": never replace an existing key; the permissions are narrowed before
  // any key byte is written.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wbx"),
                                                        &std::fclose);
  if (!file) return fail(error, "cannot create " + path + " (it must not exist yet)");
  std::error_code ec;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  // If the permissions could not be set, the short circuit keeps the seed from being written at
  // all.
  const bool written = !ec && std::fwrite(line.data(), 1, line.size(), file.get()) == line.size();
  // The fclose result matters because buffered bytes may fail only when flushed there. When
  // written is false, fclose is skipped and the unique_ptr closes the file on return.
  if (!written || std::fclose(file.release()) != 0) {
    // A leftover file would make the next attempt fail, since "x" refuses an existing name.
    std::filesystem::remove(path, ec);
    return fail(error, "cannot write " + path);
  }
  *public_text = manifestKeyText(key);
  return true;
}

bool manifestPublicText(const std::string& path, std::string* public_text, std::string* error) {
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  if (!readManifestKeyFile(path, &key, &secret, error)) return false;
  *public_text = manifestKeyText(key);
  return true;
}

bool makeManifest(const std::string& key_path, const std::string& served, const std::string& plain,
                  const std::filesystem::path& paket_dir, std::string* manifest,
                  std::vector<std::string>* skipped, std::string* error) {
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  if (!readManifestKeyFile(key_path, &key, &secret, error)) return false;
  std::error_code ec;
  // A mistyped directory would give a manifest without packets, which every
  // strict launcher then refuses packet by packet.
  if (!std::filesystem::is_directory(paket_dir, ec)) {
    return fail(error, paket_dir.string() + " is not a directory");
  }
  Manifest m;
  m.versionSha256 = sha256HexOf(served.data(), served.size());
  for (const std::string& url : packetUrlsOfVersionText(plain)) {
    const size_t slash = url.rfind('/');
    // "p/q/a.bin" has its last slash at 3 and gives "a.bin"; "a.bin" alone and "p/q/" both give an
    // empty name and are skipped.
    const std::string name = slash == std::string::npos ? std::string() : url.substr(slash + 1);
    const std::filesystem::path file = paket_dir / name;
    if (name.empty() || !std::filesystem::is_regular_file(file, ec)) {
      // A skipped address is no failure: the result can still be true, so the caller has to look
      // at the list, which is appended to and not cleared here.
      skipped->push_back(url);
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    // The whole packet is held in memory, so the hash and the size below describe the same bytes.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(error, "cannot read " + file.string());
    m.packets.push_back({sha256HexOf(bytes.data(), bytes.size()), bytes.size(), url});
  }
  // Checked before signing so that an oversized manifest gets its own message, not the one about
  // addresses below.
  if (manifestLength(m) > kMaxManifestBytes) {
    return fail(error, "the manifest of " + std::to_string(m.packets.size()) + " packets would be " +
                           std::to_string(manifestLength(m)) + " bytes, more than the " +
                           std::to_string(kMaxManifestBytes) +
                           " a launcher takes: use fewer, larger packets or shorter addresses");
  }
  if (!writeManifest(m, secret, manifest)) {
    return fail(error, "the version file names a packet address twice, or one with a control "
                       "character: no manifest can list it");
  }
  return true;
}

std::vector<std::string> brokenPakets(const std::string& plain,
                                      const std::filesystem::path& paket_dir) {
  std::vector<std::string> broken;
  std::error_code dirError;
  if (!std::filesystem::is_directory(paket_dir, dirError)) return broken;
  for (const ListedPacket& paket : packetsOfVersionText(plain)) {
    const size_t slash = paket.url.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : paket.url.substr(slash + 1);
    std::error_code ec;
    const std::filesystem::path file = paket_dir / name;
    if (name.empty() || !std::filesystem::is_regular_file(file, ec)) {
      broken.push_back(paket.url + ": no packet file " + file.string());
    } else if (std::filesystem::file_size(file, ec) == 0 || ec) {
      broken.push_back(paket.url + ": the packet file " + file.string() + " is empty");
    } else if (paket.size == 0) {
      // This size comes from the version text, not from the disk, so a packet whose file has
      // content can still end up here.
      broken.push_back(paket.url + ": listed with size 0 (the release mode failed to write it)");
    }
  }
  return broken;
}

}  // namespace signer
