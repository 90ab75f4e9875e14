// The signed timestamp: a small text file served beside every version file
// (its address with ".timestamp" appended to the path), signed with the
// release manifest's key. It binds the version file to the one its chain link
// leads to and says until when the newest version file may be taken as the
// publisher's latest word, so that a server frozen at an old release (or an
// attacker replaying one) is noticed once the publisher stops renewing it.
//
// Format, ASCII with LF line ends, exactly five lines, at most
// kMaxTimestampBytes:
//   NorvaneTimestamp 1
//   version <64 lowercase hex: SHA-256 of the version file as served>
//   previous <64 lowercase hex of the previous version file as served, or ->
//   expires <UTC time: YYYY-MM-DDTHH:MM:SSZ>
//   signature <standard Base64 of the 64-byte signature>
// The signature covers every byte before its line.
//
// This is the reading half; the signing tool writes timestamps. Values are
// plain data. The functions keep no state and any thread may call them.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_TIMESTAMP_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_TIMESTAMP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/updater/formats/manifest.h"

inline constexpr size_t kMaxTimestampBytes = 4096;

struct Timestamp {
  std::string versionSha256;   // of the version file exactly as served
  std::string previousSha256;  // of the version file its link leads to; empty for "-"
  int64_t expires = 0;         // seconds since 1970-01-01T00:00:00Z
};

// Why a timestamp was refused.
enum class TimestampVerdict {
  kValid,
  kFormat,     // not the format above
  kSignature,  // well formed, but the signature is not the key's
};

// Reads the format without looking at the signature: the timestamp, the
// length of the signed part and the 64 signature bytes. kFormat or kValid.
TimestampVerdict parseTimestamp(std::string_view bytes, Timestamp* out, size_t* signedLength,
                                std::array<uint8_t, 64>* signature);

// Parses and checks the signature with `key`. *out is filled only for kValid.
TimestampVerdict verifyTimestamp(std::string_view bytes, const ManifestPublicKey& key,
                                 Timestamp* out);

// The text the signature covers (the four lines before it), for the signing
// tool's writer (tools/signer/timestamp_writer.h).
std::string timestampSignedPart(const Timestamp& timestamp);

// The time form of the expires line and back: exactly "YYYY-MM-DDTHH:MM:SSZ"
// (RFC 3339 in UTC, upper-case T and Z, no fraction, no offset), years 1970
// to 9999, seconds 00 to 59. utcTimeText gives "" outside that range.
bool parseUtcTime(std::string_view text, int64_t* seconds);
std::string utcTimeText(int64_t seconds);

// The system clock as seconds since 1970-01-01T00:00:00Z.
int64_t utcNow();

// The timestamp's address for a download address `host[:port]/path[?query]`:
// ".timestamp" goes after the path, before any query.
std::string timestampUrlOf(std::string_view versionUrl);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_TIMESTAMP_H_
