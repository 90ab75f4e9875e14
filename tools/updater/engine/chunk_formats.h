// The texts of the chunk store: the per-file chunk index, the release's chunk
// list (plain as the release mode writes it, signed as the update server
// serves it) and the names of things in the store. docs/formats.md describes
// the formats, the store layout and the caps.
//
// Chunk index, at most kMaxChunkIndexBytes, stored as index/<hh>/<sha256>
// (its own SHA-256, <hh> its first two digits):
//   NorvaneChunkIndex 1
//   size <plain size>
//   stored <SHA-256 of the file as installed>
//   pack <SHA-256 of a pack file>                              (any number)
//   chunk <SHA-256 of the plain chunk> <length> <pack> <offset> <stored length>
//
// Chunk list, at most kMaxChunkListBytes:
//   NorvaneChunkList 1
//   plain <SHA-256 of the plain version file>  |  version <SHA-256 of the served one>
//   store <address of the store: host[:port]/path, no scheme>
//   file <stored SHA-256> <size> <index SHA-256> <name>        (any number)
//   signature <Base64 of the Ed25519 signature>                (signed form only)
//
// The signed list may also be served as one zstd frame of its text (what
// norvane-sign publish --compress-chunks writes); the signature is over the
// text as above, which the frame gives back byte for byte.
//
// Every text has one canonical form: what a parser accepts, the writer gives
// back byte for byte, so that a content address names exactly one text.
//
// Values are plain data; the functions keep no state and any thread may call
// them.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_FORMATS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_FORMATS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/updater/engine/chunker.h"
#include "tools/updater/formats/manifest.h"

using ChunkDigest = std::array<uint8_t, 32>;

// An index of a file of the largest size a release carries (4 GiB) cut at the
// smallest chunk length takes about 25 MiB.
inline constexpr size_t kMaxChunkIndexBytes = size_t{32} << 20;
// 1,000,000 files with 122-byte names take 269,000,000 bytes of file lines.
inline constexpr size_t kMaxChunkListBytes = size_t{288} << 20;
// A chunk's stored (compressed) form is never longer than this; a compressor
// that would make more stores nothing and fails the run.
inline constexpr uint32_t kMaxStoredChunkBytes = kMaxChunkBytes + (kMaxChunkBytes >> 7);

struct IndexChunk {
  ChunkDigest digest{};        // of the plain chunk
  uint32_t length = 0;         // plain bytes, 1 to kMaxChunkBytes
  uint32_t pack = 0;           // into ChunkIndex::packs
  uint64_t offset = 0;         // of its stored form in the pack file
  uint32_t storedLength = 0;   // 1 to kMaxStoredChunkBytes
};

struct ChunkIndex {
  uint64_t size = 0;               // the sum of the chunks' lengths
  ChunkDigest stored{};            // SHA-256 of the file as installed (scrambled or not)
  std::vector<ChunkDigest> packs;  // in the order the chunks first name them
  std::vector<IndexChunk> chunks;  // in file order
};

struct ChunkListEntry {
  std::string name;  // relative, "/" separated, a safe installation name
  ChunkDigest stored{};
  uint64_t size = 0;
  ChunkDigest index{};
};

struct ChunkList {
  // The plain form: SHA-256 of the plain version file; the signed form: of
  // the version file as served.
  ChunkDigest version{};
  std::string store;
  std::vector<ChunkListEntry> files;  // names unique
};

enum class ChunkListVerdict {
  kValid,
  kFormat,     // not the format (size, bytes, lines, values, a repeated name)
  kSignature,  // well formed, but not signed with the key
  kMismatch,   // signed, but for another version file
};

// The index text; empty when the index breaks a rule of the format.
std::string chunkIndexText(const ChunkIndex& index);
// False for anything but the canonical text of an index.
bool parseChunkIndex(std::string_view bytes, ChunkIndex* out);

// The publisher's record of every chunk in its store: the index's pack and
// chunk lines under the magic line "NorvaneChunkCatalog 1", without a cap.
struct ChunkCatalog {
  std::vector<ChunkDigest> packs;
  std::vector<IndexChunk> chunks;  // no digest twice
};
std::string chunkCatalogText(const ChunkCatalog& catalog);
bool parseChunkCatalog(std::string_view bytes, ChunkCatalog* out);

// The plain list text; empty when the list breaks a rule of the format.
std::string plainChunkListText(const ChunkList& list);
bool parsePlainChunkList(std::string_view bytes, ChunkList* out);

// The lines of the signed form that its signature covers, list.version being
// the served version file's SHA-256 (the signing tool adds the signature
// line); empty when the list breaks a rule of the format.
std::string signedChunkListBody(const ChunkList& list);
// Reads the signed form without the signature check: kFormat or kValid.
ChunkListVerdict parseSignedChunkList(std::string_view bytes, ChunkList* out, size_t* signedLength,
                                      std::array<uint8_t, 64>* signature);
// The client's check: format, signature with `key`, and the binding to the
// version file it fetched (`versionSha256`). *out is filled only for kValid.
// `bytes` are the list as served: its signed text, or one zstd frame of it
// (unpackChunkList); a frame that breaks a rule there is kFormat.
ChunkListVerdict verifyChunkList(std::string_view bytes, const ManifestPublicKey& key,
                                 const ChunkDigest& versionSha256, ChunkList* out);

// Whether a served list is compressed: it begins with a zstd frame's magic
// number, which no text begins with.
bool isCompressedChunkList(std::string_view served);
// The text of a compressed served list. Nothing of the frame is trusted
// before the signature check of the text, so it is taken only when it is
// exactly one frame (no bytes after it) that declares its content size, at
// most `cap`, and gives exactly that many bytes; the text is decompressed
// into a buffer of that size, which holds only what the frame really gives.
// False (and *text empty) for anything else. Any thread.
struct UnpackedChunkList {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return std::string_view(bytes.get(), size); }
};
bool unpackChunkList(std::string_view served, UnpackedChunkList* text,
                     size_t cap = kMaxChunkListBytes);

// Where things are, relative to the store's address (and to <target>/chunks/
// on the publisher's disk).
std::string chunkIndexPath(const ChunkDigest& digest);  // "index/<hh>/<hex>"
std::string chunkPackPath(const ChunkDigest& digest);   // "packs/<hex>.pack"
inline constexpr std::string_view kChunkStoreDirectory = "chunks";

// The list's address for a version file's download address: ".chunks" after
// the path, before any query.
std::string chunkListUrlOf(std::string_view versionUrl);

// 64 lowercase hex digits, and back (false for anything else).
std::string chunkDigestHex(const ChunkDigest& digest);
bool parseChunkDigest(std::string_view hex, ChunkDigest* out);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_FORMATS_H_
