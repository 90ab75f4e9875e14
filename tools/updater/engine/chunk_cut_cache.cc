/*
 * Keeps the chunk cuts of installed files between runs and feeds them to a build as seeds. A plan
 * starts with the hash cache giving a digest for each file's current identity, and a cut stored
 * under that digest is copied into the plan. The build then offers each seed to the assembly,
 * cutting afresh where the remembered cut no longer fits, and the plan is handed back so that new
 * cuts and those of built files enter the cache. Saving comes last, since it writes only what the
 * cache holds by then.
 */
#include "tools/updater/engine/chunk_cut_cache.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib/platform/atomic_replace.h"
#include "lib/platform/file_identity.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/engine/hash_cache.h"
#include "tools/updater/formats/digest.h"

namespace {

constexpr char kMagic[8] = {'N', 'V', 'C', 'H', 'C', 'U', 'T', 'S'};
// Magic (8), version (4) and entry count (4).
constexpr size_t kHeaderBytes = 16;
constexpr size_t kChecksumBytes = 32;
// A digest and a length. The offset is not stored, because it is the sum of the lengths before it.
constexpr size_t kChunkBytes = 32 + 4;
constexpr size_t kMaxNameBytes = 0xFFFF;

// Lowest byte first whatever the platform: 0x00010002 is written as 02 00 01 00.
void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool sameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.kind == b.kind && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns && a.file_id == b.file_id && a.volume == b.volume;
}

// Each chunk must start where the one before it ended: lengths 10 and 20 need offsets 0 and 10,
// and a second offset of 11 is refused. loadBytes() relies on this when it rebuilds offsets from
// lengths alone.
bool wellFormed(const std::vector<CutChunk>& cut) {
  uint64_t end = 0;
  for (const CutChunk& c : cut) {
    if (c.offset != end || c.length == 0 || c.length > kMaxChunkBytes) return false;
    end += c.length;
  }
  return !cut.empty();
}

}  // namespace

const std::vector<CutChunk>* ChunkCutCache::find(std::string_view name,
                                                 const ChunkDigest& stored) const {
  const auto it = entries_.find(name);
  return it != entries_.end() && it->second.stored == stored ? &it->second.cut : nullptr;
}

void ChunkCutCache::put(std::string_view name, const ChunkDigest& stored,
                        std::vector<CutChunk> cut) {
  if (name.empty() || name.size() > kMaxNameBytes || !wellFormed(cut)) {
    // The old entry goes even though the new one is refused, so a name never keeps a cut that a
    // later put() meant to replace.
    erase(name);
    return;
  }
  Entry& e = entries_[std::string(name)];
  e.stored = stored;
  e.cut = std::move(cut);
  changed_ = true;
}

void ChunkCutCache::erase(std::string_view name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  entries_.erase(it);
  changed_ = true;
}

void ChunkCutCache::retain(const std::function<bool(std::string_view)>& keep) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keep(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      changed_ = true;
    }
  }
}

size_t ChunkCutCache::chunkCount() const {
  size_t n = 0;
  for (const auto& [name, e] : entries_) n += e.cut.size();
  return n;
}

// Parses into a local map and moves it into place only after the last check, so a refusal at any
// point leaves the cache empty rather than half filled.
bool ChunkCutCache::loadBytes(const uint8_t* data, size_t length) {
  entries_.clear();
  changed_ = false;
  if (length < kHeaderBytes + kChecksumBytes || length > kMaxFileBytes) return false;
  // Cannot wrap, as the length was checked just above. From here on pos never passes body, which
  // keeps every body - pos below from wrapping too.
  const size_t body = length - kChecksumBytes;
  uint8_t sum[32];
  sha256Buffer(data, body, sum);
  if (std::memcmp(sum, data + body, 32) != 0 || std::memcmp(data, kMagic, sizeof kMagic) != 0 ||
      get32(data + 8) != kFormatVersion) {
    return false;
  }
  const uint32_t count = get32(data + 12);
  std::map<std::string, Entry, std::less<>> entries;
  size_t pos = kHeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    // name length, name, stored digest, chunk count
    if (body - pos < 2) return false;
    const size_t nameLength = size_t{data[pos]} | size_t{data[pos + 1]} << 8;
    pos += 2;
    if (nameLength == 0 || body - pos < nameLength + 32 + 4) return false;
    std::string name(reinterpret_cast<const char*>(data + pos), nameLength);
    pos += nameLength;
    if (name.find('\0') != std::string::npos) return false;
    // Strictly ascending: no name twice, one form for one content.
    if (!entries.empty() && !(std::prev(entries.end())->first < name)) return false;
    Entry e;
    std::memcpy(e.stored.data(), data + pos, 32);
    const uint32_t chunks = get32(data + pos + 32);
    pos += 36;
    // Dividing avoids a product that could overflow, and it bounds the resize by bytes really
    // present: with 72 bytes left, 2 chunks pass and 3 are refused.
    if (chunks == 0 || (body - pos) / kChunkBytes < chunks) return false;
    e.cut.resize(chunks);
    uint64_t offset = 0;
    for (CutChunk& c : e.cut) {
      std::memcpy(c.digest.data(), data + pos, 32);
      c.length = get32(data + pos + 32);
      c.offset = offset;
      if (c.length == 0 || c.length > kMaxChunkBytes) return false;
      offset += c.length;
      pos += kChunkBytes;
    }
    entries.emplace_hint(entries.end(), std::move(name), std::move(e));
  }
  // Bytes left over after the last counted entry also make the file invalid.
  if (pos != body) return false;
  entries_ = std::move(entries);
  return true;
}

bool ChunkCutCache::load(const std::string& path) {
  entries_.clear();
  changed_ = false;
  platform::FileIdentity identity;
  if (!platform::QueryFileIdentity(path, &identity) ||
      identity.kind != platform::FileKind::kRegular || identity.size > kMaxFileBytes) {
    // An unusable file that exists marks the cache changed, so the next SeedCutMemory::save()
    // replaces or removes it. A missing one needs no write.
    changed_ = identity.kind != platform::FileKind::kMissing;
    return false;
  }
  // Cuts are taken only from a file of the installation's owner or of this
  // user, like the hash cache's digests.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  std::FILE* f = platform::OpenOwnFile(path, platform::OwnFileAccess::kRead,
                                       directory.empty() ? "." : directory, true);
  std::string bytes;
  const bool read = f != nullptr && platform::ReadBounded(f, kMaxFileBytes, &bytes);
  if (f != nullptr) std::fclose(f);
  if (!read || !loadBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    changed_ = true;
    return false;
  }
  return true;
}

bool ChunkCutCache::save(const std::string& path) {
  if (entries_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Removing a file that is not there is no error and counts as done; a real failure leaves the
    // cache marked changed for another try.
    changed_ = ec.operator bool();
    return !ec;
  }
  std::string out(kMagic, sizeof kMagic);
  put32(&out, kFormatVersion);
  uint32_t count = 0;
  std::string entries;
  for (const auto& [name, e] : entries_) {
    // For the name "a.pak" with 2 chunks this is 2 + 5 + 36 + 72 = 115 bytes, the 36 being the
    // stored digest and the chunk count.
    const size_t bytes = 2 + name.size() + 36 + e.cut.size() * kChunkBytes;
    // What would pass the cap is left out (the first files, in name order, stay).
    if (kHeaderBytes + entries.size() + bytes + kChecksumBytes > kMaxFileBytes) continue;
    entries.push_back(static_cast<char>(name.size() & 0xFF));
    entries.push_back(static_cast<char>(name.size() >> 8));
    entries += name;
    entries.append(reinterpret_cast<const char*>(e.stored.data()), 32);
    put32(&entries, static_cast<uint32_t>(e.cut.size()));
    for (const CutChunk& c : e.cut) {
      entries.append(reinterpret_cast<const char*>(c.digest.data()), 32);
      put32(&entries, c.length);
    }
    ++count;
  }
  // Written after the loop because entries skipped for size are not counted, and loadBytes()
  // refuses a count that disagrees with the entries.
  put32(&out, count);
  out += entries;
  uint8_t sum[32];
  // Covers the header as well as the entries.
  sha256Buffer(out.data(), out.size(), sum);
  out.append(reinterpret_cast<const char*>(sum), sizeof sum);
  platform::AtomicReplace replace;
  if (!replace.begin(path)) return false;
  if (std::fwrite(out.data(), 1, out.size(), replace.stream()) != out.size() || !replace.commit())
    return false;
  changed_ = false;
  return true;
}

SeedPlan::SeedPlan(const std::vector<std::string>& names) {
  for (const std::string& name : names) seeds_.push_back(Seed{name, false, false, {}, {}});
}

void SeedPlan::addSeeds(ChunkAssembly* assembly) {
  for (Seed& seed : seeds_) {
    if (seed.recalled) {
      // The file may have changed since the engine looked at it.
      platform::FileIdentity now;
      if (platform::QueryFileIdentity(seed.name, &now) && sameIdentity(now, seed.identity) &&
          assembly->addSeed(seed.name, seed.name, seed.cut)) {
        continue;
      }
      // No longer counts as recalled, so a failed build does not make take() drop a cut it did not
      // use. The file is cut anew below.
      seed.recalled = false;
      seed.cut.clear();
    }
    // Taken on both sides of the cut: only if they agree can the cut be tied to one state of the
    // file.
    platform::FileIdentity before, after;
    platform::QueryFileIdentity(seed.name, &before);
    if (!assembly->addSeed(seed.name, seed.name, &seed.cut)) {
      seed.cut.clear();
      continue;
    }
    seed.cutHere = platform::QueryFileIdentity(seed.name, &after) &&
                   before.kind == platform::FileKind::kRegular && sameIdentity(before, after);
    seed.identity = before;
    // The assembly keeps the seed it accepted; only the remembering is given up.
    if (!seed.cutHere) seed.cut.clear();
  }
}

void SeedPlan::noteBuilt(const ChunkListEntry& entry, const ChunkIndex& index) {
  built_.push_back(Built{entry.name, entry.stored, ChunkAssembly::cutOfIndex(index)});
}

size_t SeedPlan::recalledCount() const {
  size_t n = 0;
  for (const Seed& seed : seeds_) n += seed.recalled;
  return n;
}

SeedCutMemory::SeedCutMemory(const HashCache* hashes, std::string path)
    : hashes_(hashes), path_(std::move(path)) {
  // The result can be ignored, since a failed load leaves an empty cache and every seed is then
  // cut anew.
  cache_.load(path_);
}

SeedPlan SeedCutMemory::plan(const std::vector<std::string>& names) const {
  SeedPlan plan(names);
  for (SeedPlan::Seed& seed : plan.seeds_) {
    if (hashes_ == nullptr || !platform::QueryFileIdentity(seed.name, &seed.identity)) continue;
    const uint8_t* digest = hashes_->find(seed.name, seed.identity);
    if (digest == nullptr) continue;
    ChunkDigest stored{};
    std::memcpy(stored.data(), digest, stored.size());
    if (const std::vector<CutChunk>* cut = cache_.find(seed.name, stored)) {
      seed.recalled = true;
      // A copy, so the plan can be used on the build's thread without pointing into the cache.
      seed.cut = *cut;
    }
  }
  return plan;
}

void SeedCutMemory::take(SeedPlan plan, bool failed) {
  for (SeedPlan::Seed& seed : plan.seeds_) {
    // Comes before the put() calls below, so what this build learned is not erased again.
    if (seed.recalled && failed) cache_.erase(seed.name);
    if (!seed.cutHere || hashes_ == nullptr) continue;
    // Remembered under the digest the hash cache gives the identity the file
    // kept throughout the cut: the cut is of those bytes.
    const uint8_t* digest = hashes_->find(seed.name, seed.identity);
    if (digest == nullptr) continue;
    ChunkDigest stored{};
    std::memcpy(stored.data(), digest, stored.size());
    cache_.put(seed.name, stored, std::move(seed.cut));
  }
  // Last, so that a file that was both seed and rebuilt ends with the cut of its new content.
  for (SeedPlan::Built& file : plan.built_) cache_.put(file.name, file.stored, std::move(file.cut));
}

void SeedCutMemory::save() {
  // Runs before changed() is asked, because dropping an entry is itself a change to be written. An
  // error while checking a file counts as gone.
  cache_.retain([](std::string_view name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(name), ec);
  });
  if (cache_.changed()) cache_.save(path_);
}
