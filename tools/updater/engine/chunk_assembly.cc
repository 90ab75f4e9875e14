#include "tools/updater/engine/chunk_assembly.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "lib/platform/atomic_replace.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/seed_cut.h"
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

ChunkAssembly::ChunkAssembly(std::string stashDir)
    : stashDir_(std::move(stashDir)),
      threads_(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) {}

std::string ChunkAssembly::stashPath(const ChunkDigest& digest) const {
  return stashDir_ + chunkDigestHex(digest);
}

// Writes the built file piece by piece on the calling thread and takes its
// SHA-256 on a thread of its own, so that hashing overlaps reading and
// writing. Pieces go round a few buffers; a full ring waits for the hash.
class ChunkAssembly::StoredWriter {
 public:
  explicit StoredWriter(std::FILE* out) : out_(out) {
    for (Piece& p : pieces_) {
      p.data = std::make_unique<uint8_t[]>(kCapacity);
      free_.push_back(&p);
    }
    filling_ = free_.back();
    free_.pop_back();
    try {
      thread_ = std::thread([this] { hashLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: pass() hashes on the calling thread.
    }
  }
  ~StoredWriter() { stop(); }
  StoredWriter(const StoredWriter&) = delete;
  StoredWriter& operator=(const StoredWriter&) = delete;

  // Room for `length` (at most kMaxChunkBytes) bytes after what was put.
  uint8_t* room(size_t length) {
    if (filling_->used + length > kCapacity) pass();
    return filling_->data.get() + filling_->used;
  }
  // The bytes put into room(); false once a write failed.
  bool put(size_t length) {
    filling_->used += length;
    if (filling_->used >= kPiece) pass();
    return written_;
  }
  // Writes what is left and gives the digest of all that was put; false
  // when a write failed.
  bool finish(ChunkDigest* digest) {
    pass();
    stop();
    sha_.Final(digest->data());
    return written_;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr size_t kCapacity = kPiece + kMaxChunkBytes;
  struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
  };

  void pass() {
    if (filling_->used == 0) return;
    if (written_ && std::fwrite(filling_->data.get(), 1, filling_->used, out_) != filling_->used)
      written_ = false;
    if (!thread_.joinable()) {
      sha_.Update(filling_->data.get(), filling_->used);
      filling_->used = 0;
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(filling_);
    ready_.notify_all();
    ready_.wait(lock, [this] { return !free_.empty(); });
    filling_ = free_.back();
    free_.pop_back();
  }
  void hashLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      lock.unlock();
      sha_.Update(p->data.get(), p->used);  // only this thread touches sha_ until the join
      p->used = 0;
      lock.lock();
      free_.push_back(p);
      ready_.notify_all();
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }

  std::FILE* out_;
  bool written_ = true;
  Piece pieces_[4];
  Piece* filling_ = nullptr;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Piece*> queue_;  // to hash, in file order
  std::vector<Piece*> free_;
  bool stopping_ = false;
  Sha256 sha_;
  std::thread thread_;
};

void ChunkAssembly::offer(const std::string& name, const std::string& path,
                          std::vector<CutChunk> chunks) {
  const size_t file = files_.size();
  const bool scrambled = !isPlainInstallName(name);
  for (const CutChunk& c : chunks) local_.emplace(c.digest, Local{file, c.offset, c.length});
  files_.push_back(LocalFile{name, path, scrambled, scrambled ? scrambleSeed(name) : 0,
                             std::move(chunks)});
}

bool ChunkAssembly::addSeed(const std::string& name, const std::string& path) {
  return addSeed(name, path, nullptr);
}

bool ChunkAssembly::addSeed(const std::string& name, const std::string& path,
                            std::vector<CutChunk>* cut) {
  std::vector<CutChunk> chunks;
  if (!cutSeed(path, name, threads_, &chunks)) return false;
  if (cut != nullptr) *cut = chunks;
  offer(name, path, std::move(chunks));
  return true;
}

bool ChunkAssembly::addSeed(const std::string& name, const std::string& path,
                            const std::vector<CutChunk>& remembered) {
  uint64_t end = 0;
  for (const CutChunk& c : remembered) {
    if (c.offset != end || c.length == 0 || c.length > kMaxChunkBytes) return false;
    end += c.length;
  }
  // The cheap part of noticing a stale cut; the rest is the checks of build().
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != end || ec) return false;
  offer(name, path, remembered);
  return true;
}

std::vector<CutChunk> ChunkAssembly::cutOfIndex(const ChunkIndex& index) {
  std::vector<CutChunk> cut;
  cut.reserve(index.chunks.size());
  uint64_t offset = 0;
  for (const IndexChunk& c : index.chunks) {
    cut.push_back(CutChunk{c.digest, offset, c.length});
    offset += c.length;
  }
  return cut;
}

bool ChunkAssembly::sameStoredBytes(const std::vector<size_t>& candidates,
                                    const ChunkDigest& digest, uint64_t offset, uint32_t length,
                                    size_t* file) const {
  for (size_t f : candidates) {
    const std::vector<CutChunk>& cut = files_[f].cut;
    const auto at = std::lower_bound(cut.begin(), cut.end(), offset,
                                     [](const CutChunk& c, uint64_t o) { return c.offset < o; });
    if (at != cut.end() && at->offset == offset && at->length == length && at->digest == digest) {
      *file = f;
      return true;
    }
  }
  return false;
}

bool ChunkAssembly::readRaw(size_t file, uint64_t offset, uint32_t length, uint8_t* into) {
  // Chunks of one file tend to come in order: the file stays open, and a
  // read that continues the last one needs no seek.
  if (openFile_ != file || !open_) {
    open_.reset(std::fopen(files_[file].path.c_str(), "rb"));
    openFile_ = file;
    openAt_ = 0;
    openKey_ = ScrambleStream(files_[file].scrambled ? std::string_view(files_[file].name)
                                                     : std::string_view());
    openKeyAt_ = 0;
  }
  const bool read = open_ && (openAt_ == offset || seekFile(open_.get(), offset)) &&
                    std::fread(into, 1, length, open_.get()) == length;
  openAt_ = read ? offset + length : UINT64_MAX;
  return read;
}

bool ChunkAssembly::readLocal(const Local& where, const ChunkDigest& digest,
                              std::vector<uint8_t>* plain) {
  plain->resize(where.length);
  if (!readRaw(where.file, where.offset, where.length, plain->data())) return false;
  const LocalFile& file = files_[where.file];
  if (file.scrambled) {
    if (openKeyAt_ > where.offset) {
      openKey_ = ScrambleStream(file.name);
      openKeyAt_ = 0;
    }
    openKey_.skip(where.offset - openKeyAt_);
    openKey_.apply(plain->data(), where.length);
    openKeyAt_ = where.offset + where.length;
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
  const uint32_t keySeed = scrambled ? scrambleSeed(entry.name) : 0;
  // Local files whose stored bytes at an offset are the new file's there.
  std::vector<size_t> sameForm;
  for (size_t f = 0; f < files_.size(); ++f)
    if (files_[f].scrambled == scrambled && files_[f].keySeed == keySeed) sameForm.push_back(f);
  // The new file's keystream, at keyAt; it jumps over what is copied as it is.
  ScrambleStream key(scrambled ? std::string_view(entry.name) : std::string_view());
  uint64_t keyAt = 0;
  std::vector<uint8_t> plain;
  uint64_t offset = 0, reused = 0;
  bool ok = true, written = true;
  ChunkDigest digest{};
  {
    StoredWriter writer(out.get());
    for (const IndexChunk& c : index.chunks) {
      uint8_t* into = writer.room(c.length);
      const auto local = local_.find(c.digest);
      size_t file = 0;
      bool raw = false;
      if (!scrambled) {
        // Both forms are the plain bytes: any place of a plain file will do.
        raw = local != local_.end() && !files_[local->second.file].scrambled &&
              readRaw(local->second.file, local->second.offset, c.length, into);
      } else if (sameStoredBytes(sameForm, c.digest, offset, c.length, &file)) {
        raw = readRaw(file, offset, c.length, into);
      }
      const bool fromLocal =
          raw || (local != local_.end() && readLocal(local->second, c.digest, &plain));
      if (!fromLocal && !readStash(c, &plain)) {
        *reason = "chunk " + chunkDigestHex(c.digest) + " is nowhere at hand";
        ok = false;
        break;
      }
      if (fromLocal) reused += c.length;
      if (!raw) {
        if (scrambled) {
          key.skip(offset - keyAt);
          key.apply(plain.data(), c.length);
          keyAt = offset + c.length;
        }
        std::memcpy(into, plain.data(), c.length);
      }
      written = writer.put(c.length);
      offset += c.length;
      if (!written) break;
    }
    written = writer.finish(&digest) && written;
  }
  const bool closed = std::fclose(out.release()) == 0;
  open_.reset();  // nothing stays open between builds (Windows would keep the file from renames)
  openFile_ = SIZE_MAX;
  if (ok && (!written || !closed)) {
    *reason = "cannot write " + stagingPath;
    ok = false;
  }
  if (ok && (offset != entry.size || digest != entry.stored)) {
    *reason = "the built file is not the listed one";
    ok = false;
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(stagingPath, ec);
    return false;
  }
  reused_ += reused;
  offer(entry.name, stagingPath, cutOfIndex(index));
  return true;
}
