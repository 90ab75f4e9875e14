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

// The new file is made in units of this size: one thread reads a unit's
// chunks and brings them into form while others do the next units, the
// calling thread writes finished units in order and one more thread hashes
// them.
constexpr size_t kUnitBytes = size_t{4} << 20;
// Units held at once beyond one per reading thread: the one being written,
// and room for the readers to run ahead.
constexpr size_t kSpareUnits = 4;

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

bool ChunkAssembly::readStash(const IndexChunk& chunk, std::vector<uint8_t>* plain) const {
  File f(platform::OpenOwnFile(stashPath(chunk.digest), platform::OwnFileAccess::kRead));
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

// The local files as one thread reads them: a few stay open, and a read
// that continues the last one of its file needs no seek.
class ChunkAssembly::Reader {
 public:
  explicit Reader(const std::vector<LocalFile>& files) : files_(files) {}
  bool read(size_t file, uint64_t offset, uint32_t length, uint8_t* into) {
    Open* o = nullptr;
    for (Open& candidate : open_)
      if (candidate.file == file) o = &candidate;
    if (o == nullptr) {
      if (open_.size() < kOpenFiles) {
        o = &open_.emplace_back();
      } else {
        o = &*std::min_element(open_.begin(), open_.end(),
                               [](const Open& a, const Open& b) { return a.used < b.used; });
      }
      o->f.reset(platform::OpenOwnFile(files_[file].path, platform::OwnFileAccess::kRead));
      o->file = file;
      o->at = 0;
    }
    o->used = ++uses_;
    const bool read = o->f && (o->at == offset || seekFile(o->f.get(), offset)) &&
                      std::fread(into, 1, length, o->f.get()) == length;
    o->at = read ? offset + length : UINT64_MAX;
    return read;
  }

 private:
  // Open streams are few on Windows (512 in all by default).
  static constexpr size_t kOpenFiles = 4;
  struct Open {
    File f;
    size_t file = SIZE_MAX;
    uint64_t at = 0, used = 0;
  };
  const std::vector<LocalFile>& files_;
  std::vector<Open> open_;
  uint64_t uses_ = 0;
};

void ChunkAssembly::plan(const ChunkListEntry& entry, const ChunkIndex& index,
                         std::vector<Piece>* pieces, std::vector<Unit>* units) const {
  const bool scrambled = !isPlainInstallName(entry.name);
  const uint32_t keySeed = scrambled ? scrambleSeed(entry.name) : 0;
  // Local files whose stored bytes at an offset are the new file's there.
  std::vector<size_t> sameForm;
  for (size_t f = 0; f < files_.size(); ++f)
    if (files_[f].scrambled == scrambled && files_[f].keySeed == keySeed) sameForm.push_back(f);
  uint64_t offset = 0;
  for (const IndexChunk& c : index.chunks) {
    if (units->empty() || units->back().bytes + c.length > kUnitBytes) {
      units->push_back(Unit{pieces->size(), pieces->size(), 0});
    }
    Unit& unit = units->back();
    Piece piece;
    piece.to = offset;
    piece.length = c.length;
    piece.chunk = &c;
    const auto local = local_.find(c.digest);
    size_t file = 0;
    if (!scrambled && local != local_.end() && !files_[local->second.file].scrambled) {
      // Both forms are the plain bytes: any place of a plain file will do.
      piece.file = local->second.file;
      piece.source = local->second.offset;
    } else if (scrambled && sameStoredBytes(sameForm, c.digest, offset, c.length, &file)) {
      piece.file = file;
      piece.source = offset;
    } else if (local != local_.end()) {
      piece.from = Piece::From::kLocal;
      piece.file = local->second.file;
      piece.source = local->second.offset;
    } else {
      piece.from = Piece::From::kStash;
    }
    Piece* last = unit.end > unit.first ? &pieces->back() : nullptr;
    if (piece.from == Piece::From::kCopy && last != nullptr && last->from == Piece::From::kCopy &&
        last->file == piece.file && last->source + last->length == piece.source) {
      last->length += piece.length;  // one read for neighbours
    } else {
      pieces->push_back(piece);
      ++unit.end;
    }
    unit.bytes += c.length;
    offset += c.length;
  }
}

bool ChunkAssembly::fill(const Unit& unit, const std::vector<Piece>& pieces,
                         const std::string& name, Reader* reader, uint8_t* into,
                         uint64_t* reused, std::string* reason) const {
  // Pieces copied as they are are left to the writer, which reads them
  // straight into the buffers it writes from.
  std::vector<Recode> tasks;
  std::vector<uint8_t> plain;
  size_t at = 0;
  for (size_t i = unit.first; i < unit.end; ++i) {
    const Piece& p = pieces[i];
    switch (p.from) {
      case Piece::From::kCopy:
        break;
      case Piece::From::kLocal:
        // Not checked on its own: the file's check covers it (a seed that
        // changed since its cut fails that, and the packet is fetched).
        if (reader->read(p.file, p.source, p.length, into + at)) {
          tasks.push_back(Recode{p.chunk, at, p.file, p.source, p.to});
          *reused += p.length;
          break;
        }
        [[fallthrough]];  // the file is shorter now: the stash may hold the chunk
      case Piece::From::kStash:
        if (!readStash(*p.chunk, &plain)) {
          *reason = "chunk " + chunkDigestHex(p.chunk->digest) + " is nowhere at hand";
          return false;
        }
        std::memcpy(into + at, plain.data(), p.length);
        tasks.push_back(Recode{p.chunk, at, SIZE_MAX, 0, p.to});
        break;
    }
    at += p.length;
  }
  recode(tasks.data(), tasks.size(), into, name);
  return true;
}

// The threads of one build: readers fill the recoded pieces of units (in
// order of taking, each unit with a buffer of its own), and the calling
// thread takes the units in file order, reads the pieces copied as they are
// and puts everything through a StoredWriter, whose pieces of 1 MiB are
// still in the cache when they are written and hashed. A buffer goes back
// once its unit is passed on. Without reader threads the calling thread does
// all of it.
class ChunkAssembly::Pipeline {
 public:
  Pipeline(const ChunkAssembly& owner, const std::vector<Piece>& pieces,
           const std::vector<Unit>& units, const std::string& name)
      : owner_(owner), pieces_(pieces), units_(units), name_(name), state_(units.size()) {
    // Units of copies only keep no reader busy: count the others.
    size_t recoded = 0;
    for (const Unit& u : units)
      for (size_t i = u.first; i < u.end; ++i)
        if (pieces[i].from != Piece::From::kCopy) {
          ++recoded;
          break;
        }
    const size_t readers = std::min<size_t>(owner.threads_, recoded);
    for (size_t i = 0; i < std::max<size_t>(readers, 1) + kSpareUnits && i < units.size(); ++i) {
      buffers_.push_back(std::make_unique<uint8_t[]>(kUnitBytes));
      free_.push_back(buffers_.back().get());
    }
    try {
      for (size_t i = 0; i < readers; ++i) threads_.emplace_back([this] { readLoop(); });
    } catch (const std::system_error&) {
      // Fewer threads: the calling thread fills what no reader takes.
    }
  }
  ~Pipeline() {
    stop();
    for (std::thread& t : threads_) t.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Puts every unit through `writer` in order; false (and *reason) when a
  // unit could not be made or a write failed (then *written is false).
  bool run(StoredWriter* writer, bool* written, uint64_t* reused, std::string* reason) {
    Reader own(owner_.files_);
    uint64_t copied = 0;
    for (size_t u = 0; u < units_.size() && *written; ++u) {
      uint8_t* data = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // A large file is left between two units when the build is cancelled.
        if (owner_.isCancelled()) {
          fail("cancelled");
          break;
        }
        if (threads_.empty()) {
          // No reader: this thread fills the unit itself.
          changed_.wait(lock, [&] { return failed_ || !free_.empty(); });
          if (failed_) break;
          data = free_.back();
          free_.pop_back();
          state_[u].data = data;
          lock.unlock();
          std::string why;
          uint64_t got = 0;
          const bool ok = owner_.fill(units_[u], pieces_, name_, &own, data, &got, &why);
          lock.lock();
          reused_ += got;
          if (!ok) fail(why);
          else state_[u].ready = true;
        }
        changed_.wait(lock, [&] { return failed_ || state_[u].ready; });
        if (failed_) break;
        data = state_[u].data;
      }
      size_t at = 0;
      std::string why;
      for (size_t i = units_[u].first; i < units_[u].end && *written && why.empty(); ++i) {
        const Piece& p = pieces_[i];
        for (uint32_t done = 0; done < p.length;) {
          const uint32_t n = std::min<uint32_t>(p.length - done, kMaxChunkBytes);
          uint8_t* room = writer->room(n);
          if (p.from != Piece::From::kCopy) {
            std::memcpy(room, data + at + done, n);
          } else if (!own.read(p.file, p.source + done, n, room)) {
            why = "cannot read " + owner_.files_[p.file].path;
            break;
          }
          *written = writer->put(n);
          done += n;
        }
        if (p.from == Piece::From::kCopy && why.empty()) copied += p.length;
        at += p.length;
      }
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(data);
      state_[u].data = nullptr;
      changed_.notify_all();
      if (!why.empty()) fail(why);
      if (!*written) fail("");
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) {
      *reason = failure_;
      return false;
    }
    *reused = reused_ + copied;
    return true;
  }

 private:
  struct State {
    uint8_t* data = nullptr;
    bool ready = false;
  };

  // Under mu_.
  void fail(const std::string& why) {
    if (!failed_) failure_ = why;
    failed_ = true;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  void readLoop() {
    Reader reader(owner_.files_);
    std::string why;
    for (;;) {
      size_t u;
      uint8_t* data;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Units are taken in order with their buffers, so the one the
        // writer waits for always has one.
        changed_.wait(lock, [&] {
          return failed_ || stopping_ || next_ == units_.size() || !free_.empty();
        });
        if (failed_ || stopping_ || next_ == units_.size()) return;
        u = next_++;
        data = free_.back();
        free_.pop_back();
        state_[u].data = data;
      }
      uint64_t got = 0;
      const bool ok = owner_.fill(units_[u], pieces_, name_, &reader, data, &got, &why);
      std::lock_guard<std::mutex> lock(mu_);
      reused_ += got;
      if (!ok) {
        fail(why);
        return;
      }
      state_[u].ready = true;
      changed_.notify_all();
    }
  }

  const ChunkAssembly& owner_;
  const std::vector<Piece>& pieces_;
  const std::vector<Unit>& units_;
  const std::string& name_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> state_;
  std::vector<uint8_t*> free_;
  size_t next_ = 0;  // the unit the next reader takes
  bool failed_ = false, stopping_ = false;
  std::string failure_;
  uint64_t reused_ = 0;
  std::vector<std::thread> threads_;
};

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
  std::vector<Piece> pieces;
  std::vector<Unit> units;
  plan(entry, index, &pieces, &units);
  uint64_t size = 0, reused = 0;
  for (const Unit& u : units) size += u.bytes;
  bool written = true;
  ChunkDigest digest{};
  std::string why;
  bool ok;
  {
    StoredWriter writer(out.get());
    {
      Pipeline pipeline(*this, pieces, units, entry.name);
      ok = pipeline.run(&writer, &written, &reused, &why);
    }
    written = writer.finish(&digest) && written;
  }
  const bool closed = std::fclose(out.release()) == 0;
  if (!written || !closed) {
    *reason = "cannot write " + stagingPath;
    ok = false;
  } else if (!ok) {
    *reason = why;
  } else if (size != entry.size || digest != entry.stored) {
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
