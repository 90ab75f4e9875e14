// Content digests of the update engine and the release tools.
//
// SHA-256 (exact FIPS 180-2) identifies file contents: the version file names the updater and every
// packet by it, and every start of the launcher hashes every installed file, so it is the hot path.
// The block transform is chosen once at run time: the SHA extensions of x86 processors, else an
// AVX2 message schedule with BMI2 rotates, else (and on every other processor) the portable code.
// All give identical results.
//
// Digest128 has the structure of MD5 but a table of additive constants of its own; it fingerprints
// the text of the newest version file (the "version hash"). Version hashes are only comparable when
// made with the same table, so the table in digest128.cc never changes.
//
// Ownership and threads: every function here writes into storage its caller owns and keeps no state
// between calls, so any thread may call any of them; a context object belongs to one thread at a
// time.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/updater/formats/digest_blocks.h"

// Files are read to the end in pieces of this size; each piece updates the digest as it arrives.
// The digest does not depend on it; pieces smaller than this made the system calls a fifth of the
// time of hashing a large file.
inline constexpr size_t kDigestReadChunk = size_t{64} << 10;

// Incremental SHA-256. Update accepts any length and carries partial blocks.
class Sha256 {
 public:
  Sha256() { Reset(); }
  void Reset();
  void Update(const void* data, size_t length);
  // Writes the 32-byte digest (big-endian words) and resets the context for reuse.
  void Final(uint8_t out[32]);

 private:
  uint32_t state_[8];
  digest_blocks::BlockBuffer blocks_;
};

// SHA-256 of length bytes at data (data may be null when length is 0).
void sha256Buffer(const void* data, size_t length, uint8_t out[32]);

// SHA-256 of the file's content, read in kDigestReadChunk pieces. Returns false (out untouched)
// when the file cannot be opened. A read that fails part-way gives true with a digest of all zeros,
// which never matches a real digest, so callers that compare digests simply see a mismatch.
bool sha256File(const std::string& path, uint8_t out[32]);

// 64 lowercase hexadecimal digits of a 32-byte digest, first byte first; "0" for null, which is how
// a file that could not be opened is shown.
std::string digestToHex(const uint8_t* digest_or_null);

// Incremental Digest128 (MD5 structure, own constants). The context is cleared after Final.
class Digest128 {
 public:
  Digest128() { Reset(); }
  ~Digest128();
  Digest128(const Digest128&) = delete;
  Digest128& operator=(const Digest128&) = delete;

  void Reset();
  void Update(const void* data, size_t length);
  // Writes the four chaining words as 16 bytes little-endian, then clears the context.
  void Final(uint8_t out[16]);

  // The 64 additive constants, in step order (exposed so tests can pin the table).
  static const uint32_t kRoundConstants[64];

 private:
  uint32_t state_[4];
  digest_blocks::BlockBuffer blocks_;
};

// Digest128 of length bytes at data.
void digest128Buffer(uint8_t out[16], const void* data, size_t length);

// 32 lowercase hexadecimal digits of the file's Digest128; 32 zeros when path is null or a read
// fails part-way; the empty text when the file cannot be opened.
std::string digest128FileHex(const char* path);

// For each name in order, two lines on out: "<name> <sha256 hex>\n" then "<name> <digest128
// hex>\n". A file that cannot be opened therefore prints "0" and an empty second value.
void printFileHashes(const std::vector<std::string>& names, std::FILE* out = stdout);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_H_
