// The hash cache: the stored-form SHA-256 of installed files, each kept with
// the file identity (size, times, file number, volume) that it was taken
// under, so that a later run can judge an unchanged file by looking at it
// instead of reading it. The file lives in the installation directory; its
// layout is described in docs/hash_cache.md.
//
// Trust rules, all of which must hold for a stored digest to be used:
// - the file and its entry were written with the same identity scheme and
//   format version, and the file's checksum is intact (else nothing is used);
// - the entry's identity equals the file's identity now, field for field;
// - the entry is settled: its modification and change times are older than
//   the time at which the cache file was begun. A file changed within the
//   timestamp granularity of that moment would keep its times, so such an
//   entry is dropped when the cache is read and the file is hashed again.
//
// Ownership and threads: a HashCache is a value owned by one run; it is not
// synchronised, so one thread at a time uses it (find() of a const cache may
// run on several threads at once while nobody changes it).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_HASH_CACHE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_HASH_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/file_identity.h"

class HashCache {
 public:
  // Its name in the installation directory.
  static constexpr const char* kFileName = "norvane.hashcache";
  static constexpr uint32_t kFormatVersion = 1;
  // Larger files are not read: no real installation comes near this.
  static constexpr size_t kMaxFileBytes = size_t{256} << 20;

  enum class LoadResult {
    kLoaded,
    kUnreadable,  // missing, not a regular file, not of the installation's owner
                  // or this user, or could not be opened or read
    kRefused,     // read whole, but short, damaged, foreign or of another version
  };
  // Replaces the contents with the entries of the file `path`. Unless it is
  // loaded, the cache is left empty (and a later save() rebuilds it). On
  // Windows a file that another run is renaming over at that moment cannot
  // be opened: unreadable, never refused. Temporaries that saves killed on
  // their way left beside `path` (untouched for a minute, or since before
  // this process began) are removed first.
  LoadResult load(const std::string& path);
  // The same for bytes already in memory (the fuzz target's entry point).
  bool loadBytes(const uint8_t* data, size_t length, int64_t fileMtimeNs);

  // Writes the live entries to `path` atomically (a new temporary file beside
  // it, renamed over it), so a reader sees the old file or the new one, never
  // a part. True when the file was written.
  bool save(const std::string& path);

  // The stored digest of `name` when its entry matches `identity` (a regular
  // file) in every field; null otherwise. Valid until the cache changes.
  const uint8_t* find(std::string_view name, const platform::FileIdentity& identity) const;
  // Adds or replaces the entry of `name`; find() sees it after flush().
  // Cheap: changes gather until flush() or save().
  // Names longer than 65535 bytes or identities of anything but a regular
  // file are not kept (the name's old entry goes).
  void put(std::string_view name, const platform::FileIdentity& identity, const uint8_t digest[32]);
  // Merges what put() gathered, in one pass over the entries.
  void flush();
  // Drops the entry of `name` (after flush(), like put()).
  void erase(std::string_view name);
  // Empty, and worth writing: a full verify starts from nothing.
  void reset();

  // Something was put or erased since the last load() or save(), or the file
  // read was not worth keeping as it is.
  bool changed() const { return changed_; }
  // Entries, counting those put and not yet flushed.
  size_t size() const;
  // Heap bytes held, entries and names together.
  size_t memoryBytes() const;

 private:
  struct Slot {
    uint32_t pathOffset;
    uint32_t pathLength;  // top bit: erased
    uint64_t size;
    int64_t mtime;
    int64_t ctime;
    uint64_t fileId;
    uint64_t volume;
    uint8_t digest[32];
  };
  static constexpr uint32_t kErased = 0x80000000u;

  std::string_view pathOf(const Slot& slot) const;
  // Index of the entry of `name` in slots_, or -1.
  ptrdiff_t indexOf(std::string_view name) const;
  void clear();

  struct Pending {
    std::string name;
    Slot slot;
    bool keep;
  };

  std::vector<Slot> slots_;  // sorted by path
  std::vector<Pending> pending_;
  std::string paths_;  // every name, back to back
  bool changed_ = false;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_HASH_CACHE_H_
