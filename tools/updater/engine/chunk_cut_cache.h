// The cut cache: the chunks (digests and lengths) of installed files, so that
// a file a run would use as a seed need not be read and cut again while it is
// current. An entry is keyed by the file's name and the SHA-256 of its stored
// form, the digest the hash cache keeps for it: a caller looks the digest up
// in the hash cache (whose identity rules say the file is unchanged) and then
// the cut under that digest here. The cut of the same bytes is the same
// whatever the file's times, so nothing here depends on the file system.
// The file lives beside the hash cache in the installation directory; its
// layout is in docs/hash_cache.md. A launcher that does not know it leaves it
// alone, and the hash cache's file stays as it was.
//
// Outside input: anybody who can write into the installation directory may
// have changed the file. It is read only when it is a regular file of the
// installation's owner or of this user, of at most kMaxFileBytes, whole and
// with its checksum intact; anything else is ignored (and replaced on the
// next save). A wrong cut can never make a wrong file: ChunkAssembly checks
// what it builds; at worst the build fails and the packet is fetched.
//
// Ownership and threads: a value owned by one run; one thread at a time (a
// const cache may be read by several at once).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_CACHE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunk_formats.h"

class ChunkCutCache {
 public:
  static constexpr const char* kFileName = "norvane.chunkcuts";
  static constexpr uint32_t kFormatVersion = 1;
  // About 900,000 chunks, some 60 GiB of files; memory about 50 bytes a chunk.
  static constexpr size_t kMaxFileBytes = size_t{32} << 20;

  // Replaces the contents with the file at `path`; false (and empty) when it
  // is missing, not a regular file of the owner or this user, too large,
  // damaged or of another version.
  bool load(const std::string& path);
  // The same for bytes in memory (the fuzz target's entry point).
  bool loadBytes(const uint8_t* data, size_t length);
  // Writes the entries atomically (a temporary beside it renamed over it);
  // with no entries, removes the file. True when done.
  bool save(const std::string& path);

  // The cut of `name` when its stored form has the SHA-256 `stored`; null
  // otherwise. Valid until the cache changes.
  const std::vector<CutChunk>* find(std::string_view name, const ChunkDigest& stored) const;
  // Adds or replaces the entry of `name`. A cut that does not run from
  // offset 0 in chunks of 1 to kMaxChunkBytes, an empty one, or a name of
  // more than 65535 bytes drops the name's entry instead.
  void put(std::string_view name, const ChunkDigest& stored, std::vector<CutChunk> cut);
  void erase(std::string_view name);
  // Drops every entry whose name `keep` refuses (files no longer listed).
  void retain(const std::function<bool(std::string_view)>& keep);

  bool changed() const { return changed_; }
  size_t size() const { return entries_.size(); }
  size_t chunkCount() const;

 private:
  struct Entry {
    ChunkDigest stored{};
    std::vector<CutChunk> cut;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  bool changed_ = false;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_CACHE_H_
