#include "tools/updater/engine/release_trust.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/core/logger.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/engine/digest.h"

namespace {

constexpr char16_t kPaketRefused[] = u"fail file update\npacket differs from the manifest";

}  // namespace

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
  const ManifestVerdict verdict =
      keyValid_ ? verifyManifest(std::string_view(body, length), key_, &manifest)
                : ManifestVerdict::kSignature;
  if (verdict == ManifestVerdict::kFormat) {
    return Du3::Status(Du3::StatusCode::kBadInput, u"Bad VersionFile! (manifest format)");
  }
  if (verdict == ManifestVerdict::kSignature) {
    return Du3::Status(Du3::StatusCode::kRefused, u"Bad VersionFile! (manifest signature)");
  }
  if (manifest.versionSha256 != sha256HexOf(held_.data(), held_.size())) {
    return Du3::Status(Du3::StatusCode::kRefused, u"Bad VersionFile! (manifest mismatch)");
  }
  for (ManifestPaket& paket : manifest.pakets) {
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

Du3::Status ReleaseTrust::checkPaket(const std::string& url, const uint8_t* data,
                                     size_t length) const {
  if (!required_) return Du3::Status();
  uint8_t digest[32];
  sha256Buffer(data, length, digest);
  return checkPaket(url, length, digest);
}

Du3::Status ReleaseTrust::checkPaket(const std::string& url, size_t length,
                                     const uint8_t sha256[32]) const {
  if (!required_) return Du3::Status();
  const auto at = pakets_.find(url);
  if (at == pakets_.end() || at->second.size != length || at->second.sha256 != digestToHex(sha256)) {
    WriteUpdaterLog("packet differs from the manifest: " + url);
    return Du3::Status(Du3::StatusCode::kRefused, kPaketRefused);
  }
  return Du3::Status();
}

int64_t ReleaseTrust::signedSize(const std::string& url, int64_t versionFileSize) const {
  if (required_) {
    const auto at = pakets_.find(url);
    if (at != pakets_.end() && at->second.size <= uint64_t{INT64_MAX}) {
      return static_cast<int64_t>(at->second.size);
    }
  }
  return versionFileSize;
}

int32_t readInstalledRelease() {
  std::FILE* f = platform::OpenOwnFile(kInstalledReleaseFile, platform::OwnFileAccess::kRead);
  if (f == nullptr) return 0;
  std::string text;
  const bool whole = platform::ReadBounded(f, kInstalledReleaseMaxBytes, &text);
  std::fclose(f);
  if (!whole) {
    WriteUpdaterLog(std::string("record refused (larger than its bound): ") +
                    kInstalledReleaseFile);
    return 0;
  }
  text.resize(std::min(text.find('\n'), text.size()));
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(value);
}

bool raiseInstalledRelease(int32_t updateNumber) {
  const std::string temp = std::string(kInstalledReleaseFile) + ".~nv";
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // left by a run killed while writing
  if (updateNumber <= readInstalledRelease()) return true;
  std::FILE* f = platform::CreateFileExclusively(temp);
  if (f == nullptr) return false;
  const std::string text = std::to_string(updateNumber) + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (written && closed) std::filesystem::rename(temp, kInstalledReleaseFile, ec);
  if (!written || !closed || ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}
