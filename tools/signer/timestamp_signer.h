// The publisher's side of the signed timestamps: the timestamp of a served
// version file, bound to the version file its link leads to and valid for a
// number of days, signed with the release manifest's key.
//
// All functions are self-contained and may be called from any thread; they
// report failures through `error` and return false.
#ifndef NORVANE_TOOLS_SIGNER_TIMESTAMP_SIGNER_H_
#define NORVANE_TOOLS_SIGNER_TIMESTAMP_SIGNER_H_

#include <cstdint>
#include <string>

namespace signer {

// What --expires takes when it is not given, and the most it takes.
inline constexpr int kDefaultExpiryDays = 30;
inline constexpr int kMaxExpiryDays = 3660;

// A day count of 1 to kMaxExpiryDays in plain decimal.
bool parseExpiryDays(const std::string& text, int* days);

// The signed timestamp of `served` (the version file's bytes as the server
// hands them out): `previous` is the served previous version file of the
// chain, or null for a first release; it expires `days` days after `now`
// (seconds since 1970, UTC).
bool makeTimestamp(const std::string& key_path, const std::string& served,
                   const std::string* previous, int days, int64_t now, std::string* timestamp,
                   std::string* error);

// Writes `bytes` to `path` through a temporary file beside it that is flushed
// and renamed over it, so that a web server reading the file meanwhile sees
// the old or the new one, never a part.
bool replaceFile(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace signer

#endif  // NORVANE_TOOLS_SIGNER_TIMESTAMP_SIGNER_H_
