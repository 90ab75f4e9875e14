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

// The bytes of chunks read and brought into form before they are written.
constexpr size_t kBatchBytes = size_t{8} << 20;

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
  if (!cutSeed(path, name, threads_, &chunks, kSeedSegmentMin, cancelled_ ? &cancelled_ : nullptr))
    return false;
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
  }
  const bool read = open_ && (openAt_ == offset || seekFile(open_.get(), offset)) &&
                    std::fread(into, 1, length, open_.get()) == length;
  openAt_ = read ? offset + length : UINT64_MAX;
  return read;
}

void ChunkAssembly::recode(Recode* tasks, size_t count, uint8_t* batch,
                           const std::string& name) const {
  const bool scrambled = !isPlainInstallName(name);
  // Each keystream is made once and moved on (jumping where tasks are not
  // neighbours).
  ScrambleStream key(scrambled ? std::string_view(name) : std::string_view());
  uint64_t keyAt = 0;
  ScrambleStream sourceKey{std::string_view()};
  size_t sourceFile = SIZE_MAX;
  uint64_t sourceAt = 0;
  for (Recode* t = tasks; t != tasks + count; ++t) {
    uint8_t* bytes = batch + t->at;
    const uint32_t length = t->chunk->length;
    if (t->source != SIZE_MAX) {
      const LocalFile& file = files_[t->source];
      if (file.scrambled) {
        if (sourceFile != t->source || sourceAt > t->from) {
          sourceKey = ScrambleStream(file.name);
          sourceFile = t->source;
          sourceAt = 0;
        }
        sourceKey.skip(t->from - sourceAt);
        sourceKey.apply(bytes, length);
        sourceAt = t->from + length;
      }
      ChunkDigest check{};
      sha256Buffer(bytes, length, check.data());
      t->ok = check == t->chunk->digest;
      if (!t->ok) continue;
    }
    if (scrambled) {
      if (keyAt > t->to) {
        key = ScrambleStream(name);
        keyAt = 0;
      }
      key.skip(t->to - keyAt);
      key.apply(bytes, length);
      keyAt = t->to + length;
    }
  }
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

std::vector<ChunkRequest> ChunkAssembly::missing(
    const std::vector<const ChunkIndex*>& indexes) const {
  std::vector<ChunkRequest> out;
  std::unordered_set<ChunkDigest, DigestHash> known;
  for (const ChunkIndex* index : indexes) {
    std::vector<const IndexChunk*> wanted;
    std::unordered_set<ChunkDigest, DigestHash> seen;
    for (const IndexChunk& c : index->chunks) {
      if (local_.count(c.digest) != 0 || known.count(c.digest) != 0 ||
          !seen.insert(c.digest).second)
        continue;
      std::error_code ec;
      if (std::filesystem::is_regular_file(stashPath(c.digest), ec)) continue;
      wanted.push_back(&c);
    }
    std::sort(wanted.begin(), wanted.end(), [](const IndexChunk* a, const IndexChunk* b) {
      return a->pack != b->pack ? a->pack < b->pack : a->offset < b->offset;
    });
    for (const IndexChunk* c : wanted)
      out.push_back(ChunkRequest{index->packs[c->pack], c->offset, c->storedLength});
    // A built file offers every chunk of its index to the files after it.
    for (const IndexChunk& c : index->chunks) known.insert(c.digest);
  }
  return out;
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
    if (isCancelled()) {
      *reason = "cancelled";
      return false;
    }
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
  std::vector<uint8_t> plain;
  uint64_t offset = 0, reused = 0;
  bool ok = true, written = true;
  ChunkDigest digest{};
  // A batch: the chunks' bytes in file order, read (or unpacked) here, then
  // brought into the new file's form on several threads, then written.
  const std::unique_ptr<uint8_t[]> batch = std::make_unique<uint8_t[]>(kBatchBytes + kMaxChunkBytes);
  std::vector<Recode> tasks;
  {
    StoredWriter writer(out.get());
    for (size_t first = 0; ok && written && first < index.chunks.size();) {
      // A large file is left between batches when the build is cancelled.
      if (isCancelled()) {
        *reason = "cancelled";
        ok = false;
        break;
      }
      size_t held = 0, last = first;
      uint64_t taskBytes = 0;
      tasks.clear();
      for (; last < index.chunks.size() && held < kBatchBytes; ++last) {
        const IndexChunk& c = index.chunks[last];
        uint8_t* into = batch.get() + held;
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
        if (raw) {
          reused += c.length;
        } else if (local != local_.end() &&
                   readRaw(local->second.file, local->second.offset, c.length, into)) {
          tasks.push_back(Recode{&c, held, local->second.file, local->second.offset, offset});
          taskBytes += c.length;
        } else if (readStash(c, &plain)) {
          std::memcpy(into, plain.data(), c.length);
          tasks.push_back(Recode{&c, held, SIZE_MAX, 0, offset});
          taskBytes += c.length;
        } else {
          *reason = "chunk " + chunkDigestHex(c.digest) + " is nowhere at hand";
          ok = false;
          break;
        }
        held += c.length;
        offset += c.length;
      }
      if (!ok) break;
      // Neighbouring tasks to each thread; a megabyte at least.
      const size_t parts = static_cast<size_t>(
          std::clamp<uint64_t>(taskBytes >> 20, 1, std::min<uint64_t>(threads_, tasks.size() + 1)));
      std::vector<std::thread> helpers;
      for (size_t p = 1; p < parts; ++p) {
        const size_t begin = tasks.size() * p / parts, end = tasks.size() * (p + 1) / parts;
        const auto work = [&, begin, end] {
          recode(tasks.data() + begin, end - begin, batch.get(), entry.name);
        };
        try {
          helpers.emplace_back(work);
        } catch (const std::system_error&) {
          work();
        }
      }
      recode(tasks.data(), tasks.size() / parts, batch.get(), entry.name);
      for (std::thread& t : helpers) t.join();
      for (Recode& t : tasks) {
        if (t.ok) {
          if (t.source != SIZE_MAX) reused += t.chunk->length;
          continue;
        }
        // A local chunk that failed its check (its file changed): the stash
        // may still hold it.
        t.source = SIZE_MAX;
        t.ok = readStash(*t.chunk, &plain);
        if (!t.ok) {
          *reason = "chunk " + chunkDigestHex(t.chunk->digest) + " is nowhere at hand";
          ok = false;
          break;
        }
        std::memcpy(batch.get() + t.at, plain.data(), t.chunk->length);
        recode(&t, 1, batch.get(), entry.name);
      }
      for (size_t i = first, at = 0; ok && written && i < last; ++i) {
        const uint32_t length = index.chunks[i].length;
        std::memcpy(writer.room(length), batch.get() + at, length);
        written = writer.put(length);
        at += length;
      }
      first = last;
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
