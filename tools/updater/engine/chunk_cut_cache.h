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

#include "lib/platform/file_identity.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunk_formats.h"

class ChunkAssembly;
class HashCache;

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

// The seeds of one packet's build and what the build learns of cuts: made by
// SeedCutMemory::plan() (or directly, with nothing remembered) on the engine's
// thread, used on the build's thread, handed back to SeedCutMemory::take().
// A value; one thread at a time.
class SeedPlan {
 public:
  SeedPlan() = default;
  // Every one of `names` (installed files, read by their names) to be cut.
  explicit SeedPlan(const std::vector<std::string>& names);

  // Offers every seed to `assembly`: from its remembered cut while the file
  // is still the one the hash cache vouched for, else cut anew (a cut taken
  // while the file's identity stayed the same is kept to be remembered).
  // Seeds that cannot be read are left out.
  void addSeeds(ChunkAssembly* assembly);
  // `entry`'s file was built from `index`: its cut is known without a read.
  void noteBuilt(const ChunkListEntry& entry, const ChunkIndex& index);

  size_t recalledCount() const;

 private:
  friend class SeedCutMemory;
  struct Seed {
    std::string name;
    bool recalled = false;            // `cut` is the remembered one
    bool cutHere = false;             // `cut` was taken by addSeeds()
    platform::FileIdentity identity;  // recalled: as vouched for; cut here: during the cut
    std::vector<CutChunk> cut;
  };
  struct Built {
    std::string name;
    ChunkDigest stored{};
    std::vector<CutChunk> cut;
  };
  std::vector<Seed> seeds_;
  std::vector<Built> built_;
};

// What a run remembers of cuts: the cut cache in the installation directory,
// trusted for a file only through the hash cache. A remembered cut is used
// when the hash cache's entry for the file matches the file's identity now
// (its rules: every field of the identity, settled times, a cache of the
// owner or this user) and the cut cache holds a cut under the digest that
// entry gives. So a file that changed is never judged by an old cut, and a cut
// that is wrong anyway (a forged cache) only fails the build's checks, which
// fall back to the packet.
//
// Ownership and threads: one run owns it (the Updater), with the run's hash
// cache, which must outlive it; every call on the engine's thread, the one
// that changes the hash cache.
class SeedCutMemory {
 public:
  // Reads the cut cache at `path` (anything wrong with it: nothing remembered).
  SeedCutMemory(const HashCache* hashes, std::string path);

  // The seeds of a build of `names` (installed files, by their names).
  SeedPlan plan(const std::vector<std::string>& names) const;
  // What a build of `plan` learned: cuts taken of files the hash cache
  // vouches for, and the cuts of the files built (remembered under their
  // listed digests, whether or not their packet was then committed: the
  // packet downloaded instead holds the same bytes). A build that used a
  // remembered cut and `failed` (not cancelled) drops it: it may be wrong.
  void take(SeedPlan plan, bool failed);
  // Writes the cut cache when something changed, leaving out the files that
  // are gone; bounded by ChunkCutCache::kMaxFileBytes.
  void save();

  const ChunkCutCache& cache() const { return cache_; }

 private:
  const HashCache* hashes_;
  std::string path_;
  ChunkCutCache cache_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_CACHE_H_
