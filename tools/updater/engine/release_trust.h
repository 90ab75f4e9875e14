// What the update engine asks of a release before it uses any of it: the
// signed manifest of every downloaded version file (strict builds), the
// packet bytes against the manifest's lines, and the installed release
// number that a replayed older version file must not go below.
//
// Ownership: one ReleaseTrust per Updater, owned by it; it copies what it
// keeps. The installed-release functions work on a file of the current
// directory (the installation directory). Threads: the thread that drives
// the Updater.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_RELEASE_TRUST_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_RELEASE_TRUST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/status.h"
#include "tools/updater/formats/manifest.h"

class LocalizedTexts;

class ReleaseTrust {
 public:
  // `keyText`: the Base64 manifest key, or "legacy" for a client that asks
  // for no manifests. A key text that does not decode refuses every manifest.
  explicit ReleaseTrust(std::string_view keyText);

  bool manifestsRequired() const { return required_; }

  // A downloaded version file's body: kept until its manifest has been
  // judged. Returns the manifest's address for the version file's address.
  std::string holdVersionFile(const char* body, size_t length, const std::string& url);
  bool holdingVersionFile() const { return holding_; }

  // The held version file's manifest arrived. On success the held bytes move
  // to *version and the manifest's packet lines are remembered; a failure's
  // text is the refusal ("Bad VersionFile! (manifest ...)"). Either way
  // nothing is held afterwards.
  Du3::Status acceptManifest(const char* body, size_t length, std::vector<uint8_t>* version);
  // The manifest could not be fetched (an error status, an error page): drops
  // the held version file and gives the failure the user is told of.
  Du3::Status manifestMissing();

  // Before a downloaded packet is unpacked: its bytes must be the SHA-256
  // and size of its address's manifest line. Always ok without manifests;
  // else a failure: the text of the slot "fail file update" of `texts`, a
  // line feed and "packet differs from the manifest".
  Du3::Status checkPaket(const std::string& url, const uint8_t* data, size_t length,
                         const LocalizedTexts& texts) const;
  // The same for a packet of `length` bytes whose SHA-256 was taken as its
  // bytes arrived.
  Du3::Status checkPaket(const std::string& url, size_t length, const uint8_t sha256[32],
                         const LocalizedTexts& texts) const;
  // The packet size the accepted manifests sign for `url`; -1 when none does.
  int64_t signedSize(const std::string& url) const;
  // The size a packet's bytes must have: its manifest line's when manifests
  // are required and one names it, else `versionFileSize` (signed with the
  // version file). At most what a manifest line can say.
  int64_t signedSize(const std::string& url, int64_t versionFileSize) const;

 private:
  bool required_ = false;
  bool keyValid_ = false;
  ManifestPublicKey key_{};
  bool holding_ = false;
  std::vector<uint8_t> held_;
  // Address -> line of every accepted manifest; two manifests that disagree
  // on one address leave an entry no packet matches.
  std::map<std::string, ManifestPacket> pakets_;
};

// The installation's record of the highest update number it has reached
// from a downloaded version file, and whether a strict launcher has once
// accepted a signed timestamp here. The file is the number as one decimal
// line (what every launcher reads), then, once a timestamp was seen, the
// line "timestamp" (at most 21 bytes in all).
inline constexpr char kInstalledReleaseFile[] = "updater.release";
// The most the record may hold: its first line is the update number (at most
// ten digits and the line end); the rest is room for further short records.
// A longer file is not a record of this launcher and is not read.
inline constexpr size_t kInstalledReleaseMaxBytes = 32;

struct InstalledRecord {
  int32_t release = 0;         // 0 when there is no record (or it cannot be read)
  bool timestampSeen = false;  // never forgotten once set
};
// 0 and no mark when there is no record, or it cannot be read safely
// (platform::OpenOwnFile: a link of another user, a FIFO, a device), or it is
// longer than kInstalledReleaseMaxBytes.
InstalledRecord readInstalledRecord();

// The recorded number, as readInstalledRecord reads it.
int32_t readInstalledRelease();

// Raises the record to `updateNumber` (never lowers it) and sets the
// timestamp mark when `timestampSeen` (never clears it); written, when
// anything changes, to a staging file and renamed into place so that a crash
// leaves the old or the new record. False when it could not be written.
bool raiseInstalledRelease(int32_t updateNumber, bool timestampSeen = false);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_RELEASE_TRUST_H_
