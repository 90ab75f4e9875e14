// The release manifest: a small text file served beside every version file
// (its address with ".manifest" appended to the path) and signed with the
// publisher's Ed25519 key. It names the SHA-256 of the version file exactly
// as served and the SHA-256 and size of every packet file of the release, so
// that a client holding the public key can refuse anything on the way that is
// not byte for byte what the publisher signed. The version file's own
// signature and the packets' combined hash stay as they are for older
// clients; this is the check that the launcher relies on.
//
// Format, ASCII with LF line ends, at most kMaxManifestBytes:
//   NorvaneManifest 1
//   version <64 lowercase hex>
//   packet <64 lowercase hex> <decimal size> <address>     (any number)
//   signature <standard Base64 of the 64-byte signature>
// The signature covers every byte before its line.
//
// This is the reading half; the signing tool writes manifests
// (tools/signer/manifest_writer.h). Values are plain data. The functions keep
// no state and any thread may call them (the library is initialised once,
// thread-safely, on first use).
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_MANIFEST_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_MANIFEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Room for 1,000,000 packet lines whose addresses are up to 117 characters
// long (a line is 84 bytes and its address): a game of about 100 GiB in
// 1 MiB packets. The launcher stops receiving a manifest at this size.
inline constexpr size_t kMaxManifestBytes = size_t{192} << 20;

using ManifestPublicKey = std::array<uint8_t, 32>;
using ManifestSecretKey = std::array<uint8_t, 64>;

struct ManifestPacket {
  std::string sha256;  // 64 lowercase hex digits of the packet file as served
  uint64_t size = 0;   // bytes of the packet file
  std::string url;     // exactly as in the version file's packet header line
};

struct Manifest {
  std::string versionSha256;  // of the version file exactly as served
  std::vector<ManifestPacket> packets;
};

// Why a manifest was refused.
enum class ManifestVerdict {
  kValid,
  kFormat,     // not the format above (size, bytes, lines, a repeated address)
  kSignature,  // well formed, but the signature is not the key's
};

// Reads the format without looking at the signature: the manifest, the
// length of the signed part and the 64 signature bytes. kFormat or kValid.
ManifestVerdict parseManifest(std::string_view bytes, Manifest* out, size_t* signedLength,
                              std::array<uint8_t, 64>* signature);

// Parses and checks the signature with `key`. *out is filled only for kValid.
ManifestVerdict verifyManifest(std::string_view bytes, const ManifestPublicKey& key,
                               Manifest* out);

// The signature line that ends every signed text of the publisher (the
// manifest, the timestamp): "signature " and the standard Base64 of the
// 64-byte Ed25519 signature over every byte before the line.
// parseSignatureLine reads one such line (without its LF); signatureHolds
// checks it (the signing tool makes it: signatureLineOf).
inline constexpr std::string_view kManifestSignatureWord = "signature ";
bool parseSignatureLine(std::string_view line, std::array<uint8_t, 64>* signature);
bool signatureHolds(std::string_view signedPart, const std::array<uint8_t, 64>& signature,
                    const ManifestPublicKey& key);

// Exactly 64 lowercase hexadecimal digits (a SHA-256 as these texts write it).
bool isLowerHex64(std::string_view text);

// Standard Base64 with padding of a 32-byte public key; false for any other
// text (wrong length, other alphabet, non-canonical padding). The signing
// tool writes it (manifestKeyText).
bool parseManifestKeyText(std::string_view text, ManifestPublicKey* key);

// What the writers of the signing tool (tools/signer) share with the
// readers, so that what they write is what the readers take: the text a
// manifest's signature covers, the form of an address (what the version
// file's parser takes as one word of a header line), standard Base64 with
// padding, and the library's one-time set-up.
std::string manifestSignedPart(const Manifest& manifest);
bool isManifestAddress(std::string_view text);
std::string manifestBase64(const uint8_t* bytes, size_t length);
void initialiseManifestLibrary();

// Decimal without sign or leading zeros, at most 18 digits (so below 2^63).
bool parseDecimal(std::string_view text, uint64_t* out);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256HexOf(const void* data, size_t length);

// The manifest's address for a download address `host[:port]/path[?query]`:
// ".manifest" goes after the path, before any query.
std::string manifestUrlOf(std::string_view versionUrl);
// The same for any file served beside the version file: `suffix` after the
// path, before any query.
std::string siblingUrlOf(std::string_view versionUrl, std::string_view suffix);

// For the publisher's tools: the packet addresses of a plain version file's
// block header lines, in file order, with the text cut into lines as the
// launcher cuts it (at CR runs, one leading LF dropped, ending at a zero).
std::vector<std::string> packetUrlsOfVersionText(const std::string& plain);

// The same header lines with the size each lists (its third word; -1 when
// it has none or it is not a decimal number).
struct ListedPacket {
  std::string url;
  int64_t size = -1;
};
std::vector<ListedPacket> packetsOfVersionText(const std::string& plain);

// For the publisher's tools: the link to the previous version file that a
// launcher follows from this plain version file (its fourth line), or empty
// when it follows none (an update number of 0, an empty link).
std::string followedLinkOfVersionText(const std::string& plain);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_MANIFEST_H_
