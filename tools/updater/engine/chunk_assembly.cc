#include "tools/updater/engine/chunk_assembly.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "lib/platform/atomic_replace.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"

namespace {

using File = std::unique_ptr<std::FILE, ChunkAssembly::FileCloser>;

// Decompresses one stored chunk and checks it: exactly `length` plain bytes
// whose SHA-256 is `digest`.
bool unpackChunk(std::string_view stored, uint32_t length, const ChunkDigest& digest,
                 std::vector<uint8_t>* plain) {
  plain->resize(length);
  const size_t made = ZSTD_decompress(plain->data(), length, stored.data(), stored.size());
  if (ZSTD_isError(made) || made != length) return false;
  ChunkDigest check{};
  sha256Buffer(plain->data(), length, check.data());
  return check == digest;
}

}  // namespace

size_t ChunkAssembly::DigestHash::operator()(const ChunkDigest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // a digest is uniform already
  return h;
}

void ChunkAssembly::FileCloser::operator()(std::FILE* f) const {
  if (f != nullptr) std::fclose(f);
}

ChunkAssembly::ChunkAssembly(std::string stashDir) : stashDir_(std::move(stashDir)) {}

std::string ChunkAssembly::stashPath(const ChunkDigest& digest) const {
  return stashDir_ + chunkDigestHex(digest);
}

void ChunkAssembly::offer(const std::string& name, const std::string& path,
                          const std::vector<std::pair<CutChunk, ScrambleStream>>& chunks) {
  const size_t file = files_.size();
  files_.push_back(LocalFile{name, path});
  for (const auto& [chunk, key] : chunks)
    local_.emplace(chunk.digest, Local{file, chunk.offset, chunk.length, key});
}

bool ChunkAssembly::addSeed(const std::string& name, const std::string& path) {
  std::vector<std::pair<CutChunk, ScrambleStream>> chunks;
  const CutResult cut = cutFile(
      path, name, OnDisk::kStored,
      [&](const CutChunk& c, const ScrambleStream& key) { chunks.emplace_back(c, key); }, true);
  if (!cut.ok) return false;
  offer(name, path, chunks);
  return true;
}

bool ChunkAssembly::readLocal(const Local& where, const ChunkDigest& digest,
                              std::vector<uint8_t>* plain) {
  // Chunks of one file tend to come in order: the file stays open, and a
  // read that continues the last one needs no seek.
  if (openFile_ != where.file || !open_) {
    open_.reset(std::fopen(files_[where.file].path.c_str(), "rb"));
    openFile_ = where.file;
    openAt_ = 0;
  }
  plain->resize(where.length);
  const bool read = open_ && (openAt_ == where.offset || seekFile(open_.get(), where.offset)) &&
                    std::fread(plain->data(), 1, where.length, open_.get()) == where.length;
  openAt_ = read ? where.offset + where.length : UINT64_MAX;
  if (!read) return false;
  if (!isPlainInstallName(files_[where.file].name)) {
    ScrambleStream key = where.key;
    key.apply(plain->data(), where.length);
  }
  ChunkDigest check{};
  sha256Buffer(plain->data(), where.length, check.data());
  return check == digest;
}

bool ChunkAssembly::readStash(const IndexChunk& chunk, std::vector<uint8_t>* plain) {
  File f(std::fopen(stashPath(chunk.digest).c_str(), "rb"));
  if (!f) return false;
  std::string stored(chunk.storedLength, '\0');
  if (std::fread(stored.data(), 1, stored.size(), f.get()) != stored.size() ||
      std::fgetc(f.get()) != EOF) {
    return false;
  }
  return unpackChunk(stored, chunk.length, chunk.digest, plain);
}

bool ChunkAssembly::storeInStash(const IndexChunk& chunk, std::string_view stored) {
  std::error_code ec;
  std::filesystem::create_directories(stashDir_, ec);
  // Not flushed: a chunk a crash damaged fails its check and is fetched again.
  const std::string path = stashPath(chunk.digest), temp = path + ".~nv";
  File f(platform::CreateFileExclusively(temp));
  bool ok = f != nullptr && std::fwrite(stored.data(), 1, stored.size(), f.get()) == stored.size();
  if (f) ok = std::fclose(f.release()) == 0 && ok;
  if (ok && platform::MoveReplacing(temp, path)) return true;
  std::filesystem::remove(temp, ec);
  return false;
}

bool ChunkAssembly::fetchMissing(const ChunkIndex& index, const ChunkFetch& fetch,
                                 std::string* reason) {
  std::vector<const IndexChunk*> wanted;
  std::unordered_set<ChunkDigest, DigestHash> seen;
  std::vector<uint8_t> plain;
  for (const IndexChunk& c : index.chunks) {
    if (local_.count(c.digest) != 0 || !seen.insert(c.digest).second) continue;
    if (readStash(c, &plain)) continue;
    wanted.push_back(&c);
  }
  std::sort(wanted.begin(), wanted.end(), [&](const IndexChunk* a, const IndexChunk* b) {
    return a->pack != b->pack ? a->pack < b->pack : a->offset < b->offset;
  });
  for (size_t first = 0; first < wanted.size();) {
    std::vector<ChunkRequest> requests;
    std::vector<const IndexChunk*> batch;
    uint64_t bytes = 0;
    while (first < wanted.size() &&
           (batch.empty() || bytes + wanted[first]->storedLength <= kChunkFetchBatch)) {
      const IndexChunk* c = wanted[first++];
      requests.push_back(ChunkRequest{index.packs[c->pack], c->offset, c->storedLength});
      batch.push_back(c);
      bytes += c->storedLength;
    }
    std::vector<bool> good(batch.size(), false);
    const bool done = fetch && fetch(requests, [&](size_t i, std::string_view stored) {
      if (i >= batch.size() || good[i] || stored.size() != batch[i]->storedLength) return;
      if (!unpackChunk(stored, batch[i]->length, batch[i]->digest, &plain)) return;
      good[i] = storeInStash(*batch[i], stored);
      if (good[i]) fetched_ += stored.size();
    });
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!good[i]) {
        *reason = std::string(done ? "damaged or missing chunk " : "fetch failed for chunk ") +
                  chunkDigestHex(batch[i]->digest);
        return false;
      }
    }
  }
  return true;
}

bool ChunkAssembly::build(const ChunkListEntry& entry, const ChunkIndex& index,
                          const std::string& stagingPath, const ChunkFetch& fetch,
                          std::string* reason) {
  if (index.size != entry.size || index.stored != entry.stored) {
    *reason = "index does not match the chunk list";
    return false;
  }
  if (!fetchMissing(index, fetch, reason)) return false;
  File out(platform::CreateFileExclusively(stagingPath));
  if (!out) {
    *reason = "cannot create " + stagingPath;
    return false;
  }
  const bool scrambled = !isPlainInstallName(entry.name);
  ScrambleStream key(scrambled ? std::string_view(entry.name) : std::string_view());
  Sha256 stored;
  std::vector<uint8_t> plain;
  std::vector<std::pair<CutChunk, ScrambleStream>> made;
  uint64_t offset = 0, reused = 0;
  bool ok = true;
  for (const IndexChunk& c : index.chunks) {
    const auto local = local_.find(c.digest);
    const bool fromLocal = local != local_.end() && readLocal(local->second, c.digest, &plain);
    if (!fromLocal && !readStash(c, &plain)) {
      *reason = "chunk " + chunkDigestHex(c.digest) + " is nowhere at hand";
      ok = false;
      break;
    }
    if (fromLocal) reused += c.length;
    made.emplace_back(CutChunk{c.digest, offset, c.length}, key);
    if (scrambled) key.apply(plain.data(), c.length);
    stored.Update(plain.data(), c.length);
    if (std::fwrite(plain.data(), 1, c.length, out.get()) != c.length) {
      *reason = "cannot write " + stagingPath;
      ok = false;
      break;
    }
    offset += c.length;
  }
  const bool closed = std::fclose(out.release()) == 0;
  open_.reset();  // nothing stays open between builds (Windows would keep the file from renames)
  ChunkDigest digest{};
  stored.Final(digest.data());
  if (ok && !closed) *reason = "cannot write " + stagingPath;
  if (ok && closed && (offset != entry.size || digest != entry.stored))
    *reason = "the built file is not the listed one";
  if (!ok || !closed || offset != entry.size || digest != entry.stored) {
    std::error_code ec;
    std::filesystem::remove(stagingPath, ec);
    return false;
  }
  reused_ += reused;
  offer(entry.name, stagingPath, made);
  return true;
}
