/*
 * Judges a release in two parts that share no state: manifest checks held in ReleaseTrust, and a
 * small record file of the highest release reached. A version file's body is parked by
 * holdVersionFile until acceptManifest or manifestMissing settles it, and only an accepted
 * manifest adds lines to the address map. signedSize and checkPaket then read that map, so they
 * know an address only after its manifest was accepted. The record functions read the whole file,
 * merge the new facts in memory and replace the file.
 */
#include "tools/updater/engine/release_trust.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/core/logger.h"
#include "lib/platform/atomic_replace.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/run/localized_texts.h"

ReleaseTrust::ReleaseTrust(std::string_view keyText) : required_(keyText != "legacy") {
  keyValid_ = parseManifestKeyText(keyText, &key_);
}

std::string ReleaseTrust::holdVersionFile(const char* body, size_t length, const std::string& url) {
  held_.assign(body, body + length);
  holding_ = true;
  return manifestUrlOf(url);
}

Du3::Status ReleaseTrust::acceptManifest(const char* body, size_t length,
                                         std::vector<uint8_t>* version) {
  holding_ = false;
  Manifest manifest;
  // With a key that did not decode, the manifest is not even parsed: a malformed one is then
  // reported as a signature failure, not a format failure.
  const ManifestVerdict verdict =
      keyValid_ ? verifyManifest(std::string_view(body, length), key_, &manifest)
                : ManifestVerdict::kSignature;
  if (verdict == ManifestVerdict::kFormat) {
    return Du3::Status(Du3::StatusCode::kBadInput, u"Bad VersionFile! (manifest format)");
  }
  if (verdict == ManifestVerdict::kSignature) {
    return Du3::Status(Du3::StatusCode::kRefused, u"Bad VersionFile! (manifest signature)");
  }
  // A good signature alone does not tie the manifest to this body; the digest does, so a signed
  // manifest of another version file is refused here.
  if (manifest.versionSha256 != sha256HexOf(held_.data(), held_.size())) {
    return Du3::Status(Du3::StatusCode::kRefused, u"Bad VersionFile! (manifest mismatch)");
  }
  for (ManifestPacket& paket : manifest.packets) {
    // The first line for an address stays and an identical repeat changes nothing. On a
    // disagreement the digest is emptied, which can never equal the 64 hex digits checkPaket
    // compares, and later manifests cannot restore it.
    auto [at, added] = pakets_.try_emplace(paket.url, paket);
    if (!added && (at->second.sha256 != paket.sha256 || at->second.size != paket.size)) {
      WriteUpdaterLog("manifests disagree on " + paket.url);
      at->second.sha256.clear();
    }
  }
  *version = std::move(held_);
  held_.clear();
  return Du3::Status();
}

Du3::Status ReleaseTrust::manifestMissing() {
  holding_ = false;
  held_.clear();
  return Du3::Status(Du3::StatusCode::kNoData, u"Bad VersionFile! (no manifest)");
}

Du3::Status ReleaseTrust::checkPaket(const std::string& url, const uint8_t* data, size_t length,
                                     const LocalizedTexts& texts) const {
  if (!required_) return Du3::Status();
  uint8_t digest[32];
  sha256Buffer(data, length, digest);
  return checkPaket(url, length, digest, texts);
}

Du3::Status ReleaseTrust::checkPaket(const std::string& url, size_t length,
                                     const uint8_t sha256[32], const LocalizedTexts& texts) const {
  if (!required_) return Du3::Status();
  const auto at = pakets_.find(url);
  // The end test must come first, since the other two read through the iterator.
  if (at == pakets_.end() || at->second.size != length || at->second.sha256 != digestToHex(sha256)) {
    WriteUpdaterLog("packet differs from the manifest: " + url);
    // The user reads the slot's text, as for the installer's own refusals;
    // the reason stays in English for the support team.
    return Du3::Status(Du3::StatusCode::kRefused,
                       texts.text("fail file update") +
                           std::u16string(u"\npacket differs from the manifest"));
  }
  return Du3::Status();
}

int64_t ReleaseTrust::signedSize(const std::string& url) const {
  const auto at = pakets_.find(url);
  // A size beyond int64_t would turn negative in the cast, so it counts as unlisted and the
  // overload below falls back to the version file's size.
  if (at == pakets_.end() || at->second.size > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(at->second.size);
}

int64_t ReleaseTrust::signedSize(const std::string& url, int64_t versionFileSize) const {
  if (required_) {
    const int64_t signedByManifest = signedSize(url);
    if (signedByManifest >= 0) return signedByManifest;
  }
  return versionFileSize;
}

namespace {

constexpr char kTimestampMark[] = "timestamp";

bool writeInstalledRecord(const InstalledRecord& record) {
  std::error_code ec;
  // Left by a run killed while writing, before the replacement was durable.
  std::filesystem::remove(std::string(kInstalledReleaseFile) + ".~nv", ec);
  // A record that was refused as unsafe (a FIFO, a device, a link) is not
  // written through: its name alone goes, and a plain record takes its place.
  const auto kind = std::filesystem::symlink_status(kInstalledReleaseFile, ec).type();
  // symlink_status describes the link itself, not its target. A directory is excluded because
  // remove would delete an empty one.
  if (!ec && kind != std::filesystem::file_type::regular &&
      kind != std::filesystem::file_type::directory &&
      kind != std::filesystem::file_type::not_found) {
    std::filesystem::remove(kInstalledReleaseFile, ec);
  }
  std::string text = std::to_string(record.release) + "\n";
  if (record.timestampSeen) text += std::string(kTimestampMark) + "\n";
  return platform::ReplaceFileWith(kInstalledReleaseFile, text);
}

}  // namespace

InstalledRecord readInstalledRecord() {
  InstalledRecord record;
  std::FILE* f = platform::OpenOwnFile(kInstalledReleaseFile, platform::OwnFileAccess::kRead);
  if (f == nullptr) return record;
  std::string whole;
  const bool bounded = platform::ReadBounded(f, kInstalledReleaseMaxBytes, &whole);
  std::fclose(f);
  if (!bounded) {
    WriteUpdaterLog(std::string("record refused (larger than its bound): ") +
                    kInstalledReleaseFile);
    return record;
  }
  // Without a line feed find gives npos, and min makes the whole text the first line.
  // "12\ntimestamp\n" splits at 2 into "12" and "timestamp\n".
  const size_t lineEnd = std::min(whole.find('\n'), whole.size());
  const std::string text = whole.substr(0, lineEnd);
  const std::string rest = lineEnd < whole.size() ? whole.substr(lineEnd + 1) : std::string();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Clamping at every digit keeps the product within int64_t: "99999999999" ends as 2147483647.
    // Text without a leading digit gives 0.
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  record.release = static_cast<int32_t>(value);
  // The mark is the whole second line; anything else there is no mark.
  record.timestampSeen = rest.substr(0, std::min(rest.find('\n'), rest.size())) == kTimestampMark;
  return record;
}

int32_t readInstalledRelease() { return readInstalledRecord().release; }

bool raiseInstalledRelease(int32_t updateNumber, bool timestampSeen) {
  InstalledRecord record = readInstalledRecord();
  // Nothing to write only if neither fact is new: with 12 recorded and no mark, a call with 11 and
  // true goes on and stores 12 with the mark.
  if (updateNumber <= record.release && (!timestampSeen || record.timestampSeen)) {
    std::error_code ec;
    std::filesystem::remove(std::string(kInstalledReleaseFile) + ".~nv", ec);
    return true;
  }
  record.release = std::max(record.release, updateNumber);
  record.timestampSeen = record.timestampSeen || timestampSeen;
  return writeInstalledRecord(record);
}
