#include "tools/updater/engine/pending_packets.h"

#include <cstring>
#include <memory>
#include <vector>

#include "tools/updater/engine/file_digests.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"

namespace {

// SHA-256 of empty input: an installed empty file has this digest and, like
// the release builder's "0" hash text, adds nothing to its packet's hash.
constexpr uint8_t kEmptyDigest[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// The combined hash from outcomes already found: a name that may not be read
// or a file that is unusable gives the empty text.
std::string combinedHash(const Paket& paket, const FileDigests& digests) {
  uint8_t sum[32] = {};
  for (const std::string& name : paket.files) {
    if (!isSafeInstallName(name)) return std::string();
    const FileDigests::Outcome* outcome = digests.find(name);
    if (outcome == nullptr || !outcome->usable) return std::string();
    if (std::memcmp(outcome->digest, kEmptyDigest, sizeof kEmptyDigest) == 0) continue;
    for (int i = 0; i < 32; ++i) sum[i] ^= outcome->digest[i];
  }
  return digestToHex(sum);
}

// Hashes the readable files of the packets together, so that the pool works
// on the whole version file at once.
void hashListedFiles(const std::vector<Paket>& pakets, FileDigests* digests) {
  std::vector<const std::string*> names;
  for (const Paket& paket : pakets) {
    for (const std::string& name : paket.files) {
      if (isSafeInstallName(name)) names.push_back(&name);
    }
  }
  digests->hashAll(names);
}

// Sorts the closed packets, in file order, into current and pending.
void classify(VersionFile* file, std::vector<Paket>* closed, FileDigests* digests) {
  std::unique_ptr<FileDigests> own;
  if (digests == nullptr) {
    own = std::make_unique<FileDigests>(FileDigests::CacheUse::kNone);
    digests = own.get();
  }
  hashListedFiles(*closed, digests);
  for (Paket& paket : *closed) {
    if (combinedHash(paket, *digests) == paket.hash) {
      file->currentPakets.push_back(std::move(paket));
    } else {
      file->pendingPakets.push_back(std::move(paket));
    }
  }
}

}  // namespace

VersionFile parseVersionFile(char* text, FileDigests* digests) {
  std::vector<Paket> closed;
  VersionFile file = readVersionFile(text, &closed);
  // Also for a bad file, whose earlier packets were sorted before the fault.
  classify(&file, &closed, digests);
  return file;
}

std::string paketHash(const Paket& paket) {
  FileDigests digests(FileDigests::CacheUse::kNone);
  hashListedFiles(std::vector<Paket>{paket}, &digests);
  return combinedHash(paket, digests);
}

