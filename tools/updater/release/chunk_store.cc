/*
 * Turns a release's files into a store of chunks shared between releases. StoreRun reads the old
 * catalog, cuts each file into chunks, compresses those the store lacks and appends them to pack
 * files named by hash, then writes the new catalog, one index per file and last a list that ties
 * the indexes to the version file. The steps run in that order because each reads what the one
 * before left in the members. ChunkStorePublisher runs all but the list on a background thread
 * while the rest of the release is made, and writes the list in finish().
 */
#include "tools/updater/release/chunk_store.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/core/text.h"
#include "lib/core/worker_pool.h"
#include "lib/platform/atomic_replace.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

using Du3::Status;
using Du3::StatusCode;

namespace {

namespace fs = std::filesystem;

// New chunks are compressed in batches of about this many plain bytes; two
// batches per thread are in flight at most.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// The null check matters for direct calls only, as unique_ptr does not call its deleter on null.
// Writers that need the result of fclose take the file out with release() first, so that it is not
// closed twice.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DigestHash {
  size_t operator()(const ChunkDigest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // already uniform
    return h;
  }
};

// `what` has to end in an opening quote: the path and the closing quote are added here.
Status fileError(const char16_t* what, const std::string& path) {
  return Status(StatusCode::kIoError, what + Du3::Latin1ToWide(path) + u"'");
}

// Appends to `out`, so a failed read may leave a part of the file in it. A read of 0 bytes means
// the end or an error alike; ferror tells them apart.
bool readAll(const std::string& path, std::string* out) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char block[65536];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, f.get())) > 0) out->append(block, got);
  return !std::ferror(f.get());
}

bool sameBytes(const std::string& path, const std::string& bytes) {
  std::string held;
  return readAll(path, &held) && held == bytes;
}

// A chunk of a file as the cut found it.
struct Cut {
  // No offset is kept: collectNew() finds it by adding up the lengths, so a file's cuts must stay
  // in file order and leave no gap.
  ChunkDigest digest{};
  uint32_t length = 0;
};

// One file after the cut.
struct CutFile {
  std::vector<Cut> chunks;
  uint64_t size = 0;
  ChunkDigest stored{};
  bool ok = false;
};

// Cuts the plain content of a release file and hashes its chunks and its stored form.
CutFile cutSource(const ChunkSource& source) {
  CutFile out;
  const CutResult cut = cutFile(source.path, source.name, OnDisk::kPlain,
                                [&](const CutChunk& c, const ScrambleStream&) {
                                  out.chunks.push_back(Cut{c.digest, c.length});
                                });
  out.ok = cut.ok;
  out.size = cut.size;
  out.stored = cut.stored;
  return out;
}

// Where a chunk lies in the store: its pack by number in the catalog.
struct Place {
  // For a chunk written in this run the number is 0 until closePack() puts in the real one, so it
  // must not be read before the last pack is closed.
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t storedLength = 0;
  uint32_t length = 0;
};

// A chunk this run compresses: where to read it.
struct NewChunk {
  size_t file = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  ChunkDigest digest{};
};

// A batch of consecutive new chunks and, once compressed, their stored forms.
struct Batch {
  // The range [first, end) of new_, which may span several files. A worker fills the other
  // members; once `ready` is set they belong to the writing thread.
  size_t first = 0, end = 0;  // into the new chunks
  std::string stored;         // the stored forms back to back
  std::vector<uint32_t> lengths;
  bool ready = false, failed = false;
};

// One pass over one release: store(), then list(), once each. The members carry the results
// between the steps and nothing resets them for a second pass.
class StoreRun {
 public:
  // `files` is kept by reference and must outlive the run. `storeDir` must end in a separator,
  // since names are appended to it as they are. At least one thread is assumed even when 0 is
  // asked for: the window in compressWorker() is twice that number, and a window of 0 would let no
  // batch be taken.
  StoreRun(const std::vector<ChunkSource>& files, std::string storeDir, unsigned threads,
           uint64_t packLimit)
      : files_(files),
        dir_(std::move(storeDir)),
        threads_(std::max(1u, threads)),
        packLimit_(packLimit) {}

  Status run(const std::string& storeUrl, const std::string& plainVersion,
             const std::string& listPath, ChunkStoreReport* report);
  // run() in two steps: everything but the list, which needs the finished
  // version file, then the list.
  Status store();
  Status list(const std::string& storeUrl, const std::string& plainVersion,
              const std::string& listPath, ChunkStoreReport* report);

 private:
  Status loadCatalog();
  Status cutAll();
  void collectNew();
  Status compressAndWrite();
  void compressWorker();
  Status writeIndexes();
  Status writeList(const std::string& storeUrl, const std::string& plainVersion,
                   const std::string& listPath);
  Status writeCatalog();
  Status closePack();
  // Runs `work` on the run's threads and returns when each has returned.
  void onThreads(const std::function<void()>& work) const;

  const std::vector<ChunkSource>& files_;
  const std::string dir_;
  const unsigned threads_;
  const uint64_t packLimit_;

  ChunkCatalog catalog_;
  // The chunks the store holds, from the catalog and from this run. Changed by one thread only;
  // writeIndexes() reads it from several without a lock, which holds as long as nothing is added
  // meanwhile.
  std::unordered_map<ChunkDigest, Place, DigestHash> places_;
  std::vector<CutFile> cuts_;
  std::vector<NewChunk> new_;
  std::vector<ChunkDigest> indexDigests_;

  // The compression pipeline.
  std::mutex mutex_;
  // Serves both directions: workers wait on it for room in the window, the writer for its next
  // batch.
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  // Batches taken by workers and batches put into packs. Both only grow, and written_ never passes
  // nextBatch_, because the writer waits for a batch to be ready.
  size_t nextBatch_ = 0, written_ = 0;
  bool stop_ = false;

  // The pack being written.
  File pack_;
  std::string packTemp_;
  Sha256 packSha_;
  uint64_t packSize_ = 0;
  std::vector<size_t> packChunks_;  // into catalog_.chunks, waiting for the pack's name
  ChunkStoreReport report_;
};

// Each thread runs the same `work`, which must share out the items itself, here through an atomic
// counter. When no thread starts, the caller does it all.
void StoreRun::onThreads(const std::function<void()>& work) const {
  Du3::WorkerPool pool(threads_);
  if (pool.addUpTo(threads_, work) == 0) work();
}

Status StoreRun::loadCatalog() {
  const std::string path = dir_ + "catalog";
  std::error_code ec;
  // No catalog yet is an empty store, not an error: every chunk then counts as new.
  if (!fs::exists(path, ec)) return Status();
  std::string text;
  if (!readAll(path, &text))
    return fileError(u"File Error: could not read the chunk catalog '", path);
  ChunkCatalog read;
  if (!parseChunkCatalog(text, &read))
    return fileError(u"File Error: the chunk catalog is damaged '", path);
  // A pack that is gone or shorter than its chunks need takes its chunks out
  // of the store: they are written again when a file needs them.
  std::vector<uint64_t> packSizes(read.packs.size());
  // A pack that cannot be measured counts as 0 bytes long. A chunk at offset 100 with 50 stored
  // bytes needs a pack of at least 150, so a truncated pack keeps the chunks before the break and
  // loses those past it.
  for (size_t p = 0; p < read.packs.size(); ++p) {
    const uintmax_t size = fs::file_size(dir_ + chunkPackPath(read.packs[p]), ec);
    packSizes[p] = ec ? 0 : static_cast<uint64_t>(size);
  }
  // Maps pack numbers as read to those of the new catalog; UINT32_MAX marks a pack of which no
  // chunk has been kept so far. If the chunks come in pack order and pack 1 of 0, 1 and 2 is gone,
  // 0 stays 0 and 2 becomes 1. A pack without a kept chunk drops out of the catalog.
  std::vector<uint32_t> renumbered(read.packs.size(), UINT32_MAX);
  for (const IndexChunk& c : read.chunks) {
    if (c.offset + c.storedLength > packSizes[c.pack] || places_.count(c.digest) != 0) continue;
    if (renumbered[c.pack] == UINT32_MAX) {
      renumbered[c.pack] = static_cast<uint32_t>(catalog_.packs.size());
      catalog_.packs.push_back(read.packs[c.pack]);
    }
    IndexChunk kept = c;
    kept.pack = renumbered[c.pack];
    places_.emplace(c.digest, Place{kept.pack, kept.offset, kept.storedLength, kept.length});
    catalog_.chunks.push_back(kept);
  }
  return Status();
}

Status StoreRun::cutAll() {
  // Sized before the threads start: each writes only the element whose index it drew, so neither a
  // lock nor a stable order of work is needed.
  cuts_.resize(files_.size());
  std::atomic<size_t> next{0};
  onThreads([&] {
    for (size_t i; (i = next.fetch_add(1)) < files_.size();) cuts_[i] = cutSource(files_[i]);
  });
  // Checked in list order after all cuts are done, so the file named in an error does not depend
  // on which thread was faster.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!cuts_[i].ok) return fileError(u"File Error: could not read '", files_[i].path);
    // The release's hash of the file came from another reading; a file
    // changed in between would get a list entry no packet matches.
    const std::string stored = cuts_[i].size == 0 ? "0" : chunkDigestHex(cuts_[i].stored);
    if (stored != files_[i].hash)
      return fileError(u"File Error: file changed while the release was made '", files_[i].path);
    report_.chunks += cuts_[i].chunks.size();
  }
  report_.files = files_.size();
  return Status();
}

// Lists each missing chunk once, at the first place it occurs, however many files share it.
// `offset` moves on over known chunks too, since it is the position in the file and not among the
// new chunks.
void StoreRun::collectNew() {
  std::unordered_map<ChunkDigest, size_t, DigestHash> seen;
  for (size_t i = 0; i < cuts_.size(); ++i) {
    uint64_t offset = 0;
    for (const Cut& c : cuts_[i].chunks) {
      if (places_.count(c.digest) == 0 && seen.emplace(c.digest, new_.size()).second)
        new_.push_back(NewChunk{i, offset, c.length, c.digest});
      offset += c.length;
    }
  }
  for (size_t first = 0; first < new_.size();) {
    Batch b;
    b.first = first;
    uint64_t plain = 0;
    // The first chunk is taken whatever its size, or a chunk above kBatchBytes would keep the loop
    // from moving on. Chunks of 600, 400 and 100 KiB give a batch of the first two (1000 KiB), as
    // the third would make 1100, over the 1024 allowed.
    while (first < new_.size() && (first == b.first || plain + new_[first].length <= kBatchBytes))
      plain += new_[first++].length;
    b.end = first;
    batches_.push_back(std::move(b));
  }
}

void StoreRun::compressWorker() {
  struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  // A context that could not be made or set up does not end the worker: `set` makes each batch it
  // takes come out as failed. Were it to leave quietly, the writer could wait forever for a batch
  // nobody marks ready. The parameters stay in force from one ZSTD_compress2 call to the next.
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  bool set = cctx != nullptr &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel,
                                                  kChunkCompressionLevel)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_dictIDFlag, 0));
  // Used for every chunk in turn; the fread below relies on no cut being longer than
  // kMaxChunkBytes.
  std::vector<uint8_t> plain(kMaxChunkBytes);
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t window = 2 * static_cast<size_t>(threads_);
  for (;;) {
    // Keeps finished batches from piling up in memory when the disk is slower than the
    // compressors. With 4 threads the window is 8: batches 0 to 7 can be taken at once, batch 8
    // only after batch 0 is written.
    changed_.wait(lock, [&] {
      return stop_ || nextBatch_ == batches_.size() || nextBatch_ < written_ + window;
    });
    if (stop_ || nextBatch_ == batches_.size()) return;
    // Taken under the lock, so no two workers get the same batch. The reference stays valid
    // without it because batches_ no longer grows once workers run.
    Batch& b = batches_[nextBatch_++];
    lock.unlock();
    std::string stored;
    std::vector<uint32_t> lengths;
    bool ok = set;
    File f;
    // Matches no file index, so the first chunk opens its file.
    size_t open = SIZE_MAX;
    uint64_t position = 0;
    for (size_t k = b.first; ok && k < b.end; ++k) {
      const NewChunk& c = new_[k];
      if (c.file != open) {
        f.reset(std::fopen(files_[c.file].path.c_str(), "rb"));
        open = c.file;
        position = 0;
      }
      // A batch's chunks of one file come in file order: most need no seek.
      ok = f != nullptr && (position == c.offset || seekFile(f.get(), c.offset));
      position = c.offset;
      ok = ok && std::fread(plain.data(), 1, c.length, f.get()) == c.length;
      position += c.length;
      ChunkDigest check{};
      if (ok) sha256Buffer(plain.data(), c.length, check.data());
      ok = ok && check == c.digest;  // the file must not change under the run
      if (!ok) break;
      const size_t at = stored.size();
      // Makes room for the worst case, which lets zstd write straight behind the earlier chunks;
      // the resize after the call cuts off what was not needed. Every chunk is a frame of its own
      // and can be unpacked without its neighbours.
      stored.resize(at + ZSTD_compressBound(c.length));
      const size_t made =
          ZSTD_compress2(cctx.get(), stored.data() + at, stored.size() - at, plain.data(), c.length);
      ok = !ZSTD_isError(made) && made > 0 && made <= kMaxStoredChunkBytes;
      stored.resize(ok ? at + made : at);
      lengths.push_back(static_cast<uint32_t>(made));
    }
    lock.lock();
    b.stored = std::move(stored);
    b.lengths = std::move(lengths);
    b.failed = !ok;
    b.ready = true;
    // All are woken because writer and workers share the condition: waking one could pick a worker
    // while the writer is the one that can go on.
    changed_.notify_all();
  }
}

// Gives the finished pack its name and its number. Without an open pack it does nothing, so the
// last call in compressAndWrite() is harmless when the final chunk has just filled a pack.
Status StoreRun::closePack() {
  if (!pack_) return Status();
  // On the disk before the catalog names it.
  const bool ok = !std::ferror(pack_.get()) && platform::FlushToDisk(pack_.get());
  // fclose stands before `&& ok` so that the file is closed even after a failed flush. Its own
  // result counts too, as it can report a late write error.
  const bool closed = std::fclose(pack_.release()) == 0 && ok;
  if (!closed) return fileError(u"File Error: could not write the chunk pack '", packTemp_);
  ChunkDigest name{};
  packSha_.Final(name.data());
  const std::string path = dir_ + chunkPackPath(name);
  if (!platform::MoveReplacing(packTemp_, path) || !platform::FlushDirectory(dir_ + "packs"))
    return fileError(u"File Error: could not write the chunk pack '", path);
  // Only now is the pack's number known, so the chunks waiting in packChunks_ get it in both the
  // catalog and places_.
  const uint32_t number = static_cast<uint32_t>(catalog_.packs.size());
  catalog_.packs.push_back(name);
  for (size_t k : packChunks_) {
    catalog_.chunks[k].pack = number;
    places_[catalog_.chunks[k].digest].pack = number;
  }
  packChunks_.clear();
  packSize_ = 0;
  ++report_.packs;
  return Status();
}

Status StoreRun::compressAndWrite() {
  if (new_.empty()) return Status();
  std::error_code ec;
  fs::create_directories(dir_ + "packs", ec);
  if (ec) return fileError(u"File Error: could not make the directory '", dir_ + "packs");
  Du3::WorkerPool pool(threads_);
  pool.addUpTo(threads_, [this] { compressWorker(); });
  Status status;
  std::unique_lock<std::mutex> lock(mutex_);
  // Without a worker no batch would ever become ready, and the wait below would not end.
  if (pool.size() == 0) status = fileError(u"File Error: could not start a thread for '", dir_);
  while (status.ok() && written_ < batches_.size()) {
    // Batches may finish in any order but are written in theirs, so the layout of the packs does
    // not depend on thread timing. After `ready` the worker no longer touches the batch, which is
    // why it can be read unlocked.
    changed_.wait(lock, [&] { return batches_[written_].ready; });
    Batch& b = batches_[written_];
    lock.unlock();
    if (b.failed) {
      status = fileError(u"File Error: could not compress a chunk of '",
                         files_[new_[b.first].file].path);
    }
    size_t at = 0;
    for (size_t k = b.first; status.ok() && k < b.end; ++k) {
      if (!pack_) {
        packTemp_ = dir_ + "packs/writing.~nv";
        pack_.reset(std::fopen(packTemp_.c_str(), "wb"));
        if (!pack_) {
          status = fileError(u"File Error: could not write the chunk pack '", packTemp_);
          break;
        }
      }
      const uint32_t length = b.lengths[k - b.first];
      // The result is not looked at here: a stream's error flag stays set, and closePack() tests
      // it before the pack gets its name.
      std::fwrite(b.stored.data() + at, 1, length, pack_.get());
      packSha_.Update(b.stored.data() + at, length);
      at += length;
      const NewChunk& c = new_[k];
      // The index of the entry that the next line adds.
      packChunks_.push_back(catalog_.chunks.size());
      catalog_.chunks.push_back(IndexChunk{c.digest, c.length, 0, packSize_, length});
      places_.emplace(c.digest, Place{0, packSize_, length, c.length});
      packSize_ += length;
      report_.newStored += length;
      report_.newPlain += c.length;
      // Tested after the write, so a pack can pass the limit by less than one stored chunk. With a
      // limit of 100 and chunks of 60, 30 and 20 bytes, the third starts at 90 and the pack closes
      // at 110.
      if (packSize_ >= packLimit_) status = closePack();
    }
    lock.lock();
    // Assigned rather than cleared, since clear() would usually keep the memory for the rest of
    // the run.
    b.stored = std::string();
    b.lengths.clear();
    ++written_;
    changed_.notify_all();
  }
  // Also ends the workers after an error, when batches are left over. The lock must be released
  // before join(), as a worker needs it to see stop_ and return.
  stop_ = true;
  changed_.notify_all();
  lock.unlock();
  pool.join();
  if (status.ok()) status = closePack();
  // A pack can still be open only after a failure, since closePack() lets go of the file. Its
  // chunks are in no catalog on disk, so the partial file is of no use.
  if (pack_) {
    pack_.reset();
    fs::remove(packTemp_, ec);
  }
  report_.newChunks = new_.size();
  return status;
}

Status StoreRun::writeIndexes() {
  indexDigests_.resize(files_.size());
  std::vector<Status> failures(files_.size());
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> made{0};
  onThreads([&] {
    for (size_t i; (i = next.fetch_add(1)) < files_.size();) {
      ChunkIndex index;
      index.size = cuts_[i].size;
      index.stored = cuts_[i].stored;
      // Pack number in the catalog to its position in this index, which lists only the packs the
      // file needs, in order of first use. Chunks in packs 7, 2 and 7 give the list 7, 2 and the
      // positions 0, 1, 0.
      std::unordered_map<uint32_t, uint32_t> local;
      for (const Cut& c : cuts_[i].chunks) {
        // Finds every chunk: each cut was either in the catalog or collected as new and written,
        // and store() does not come here if that failed.
        const Place& p = places_.at(c.digest);
        const auto found = local.emplace(p.pack, static_cast<uint32_t>(index.packs.size()));
        if (found.second) index.packs.push_back(catalog_.packs[p.pack]);
        index.chunks.push_back(
            IndexChunk{c.digest, c.length, found.first->second, p.offset, p.storedLength});
      }
      const std::string text = chunkIndexText(index);
      sha256Buffer(text.data(), text.size(), indexDigests_[i].data());
      const std::string path = dir_ + chunkIndexPath(indexDigests_[i]);
      std::error_code ec;
      if (text.empty()) {
        failures[i] = fileError(u"File Error: no chunk index can list '", files_[i].path);
        continue;
      }
      // Content-addressed: a name that holds these bytes is left alone. An
      // index is not flushed on its own (a release may make a million): one
      // that a crash left damaged is written again by the next run.
      if (fs::file_size(path, ec) == text.size() && !ec && sameBytes(path, text)) continue;
      fs::create_directories(fs::path(path).parent_path(), ec);
      // The file's number keeps threads apart: two files of equal content have the same index path
      // and may be written at the same time. Whichever is moved last puts the same bytes there.
      const std::string temp = path + ".~nv" + std::to_string(i);
      File f(std::fopen(temp.c_str(), "wb"));
      bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
      if (f) ok = std::fclose(f.release()) == 0 && ok;
      if (!ok || !platform::MoveReplacing(temp, path)) {
        fs::remove(temp, ec);
        failures[i] = fileError(u"File Error: could not write the chunk index '", path);
        continue;
      }
      made.fetch_add(1, std::memory_order_relaxed);
    }
  });
  report_.newIndexes = made.load();
  for (Status& s : failures)
    if (!s.ok()) return s;
  return Status();
}

Status StoreRun::writeList(const std::string& storeUrl, const std::string& plainVersion,
                           const std::string& listPath) {
  ChunkList list;
  list.store = storeUrl;
  // Hashes the version file as it is on disk, so it must have its final content before this runs.
  if (!sha256File(plainVersion, list.version.data()))
    return fileError(u"File Error: Could not read new_version '", plainVersion);
  list.files.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); ++i)
    list.files.push_back(
        ChunkListEntry{files_[i].name, cuts_[i].stored, cuts_[i].size, indexDigests_[i]});
  const std::string text = plainChunkListText(list);
  if (text.empty())
    return fileError(u"File Error: no chunk list can carry this release '", listPath);
  if (!platform::ReplaceFileWith(listPath, text))
    return fileError(u"File Error: could not write the chunk list '", listPath);
  return Status();
}

Status StoreRun::writeCatalog() {
  const std::string path = dir_ + "catalog";
  const std::string text = chunkCatalogText(catalog_);
  // An empty text counts as a failure before the old catalog is touched.
  if (text.empty() || !platform::ReplaceFileWith(path, text))
    return fileError(u"File Error: could not write the chunk catalog '", path);
  return Status();
}

Status StoreRun::run(const std::string& storeUrl, const std::string& plainVersion,
                     const std::string& listPath, ChunkStoreReport* report) {
  const Status stored = store();
  if (!stored.ok()) {
    // A failed store still hands out the counts gathered up to the failure.
    if (report != nullptr) *report = report_;
    return stored;
  }
  return list(storeUrl, plainVersion, listPath, report);
}

Status StoreRun::store() {
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fileError(u"File Error: could not make the directory '", dir_);
  Status status = loadCatalog();
  if (status.ok()) status = cutAll();
  if (status.ok()) {
    collectNew();
    status = compressAndWrite();
  }
  // The catalog names the new packs before any index or list does, so that a
  // failure later leaves no stored chunk unknown to the next run.
  if (status.ok()) status = writeCatalog();
  if (status.ok()) status = writeIndexes();
  // Measured on failure as well; the time for the list is not in it.
  report_.wallMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
  return status;
}

// Needs the cuts and index digests a successful store() left behind. The report is filled whether
// or not the list could be written.
Status StoreRun::list(const std::string& storeUrl, const std::string& plainVersion,
                      const std::string& listPath, ChunkStoreReport* report) {
  const Status status = writeList(storeUrl, plainVersion, listPath);
  if (report != nullptr) *report = report_;
  return status;
}

// 1572864 bytes give "1.5 MiB". Even the largest 64-bit count takes only 20 characters, so the
// buffer is never too short.
std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

// Does the whole run before it returns. `storeDir` must end in a separator; `report` may be null.
Status writeChunkStore(const std::vector<ChunkSource>& files, const std::string& storeDir,
                       const std::string& storeUrl, const std::string& plainVersion,
                       const std::string& listPath, unsigned threads, ChunkStoreReport* report,
                       uint64_t packLimit) {
  StoreRun run(files, storeDir, threads, packLimit);
  return run.run(storeUrl, plainVersion, listPath, report);
}

struct ChunkStorePublisher::Work {
  std::vector<ChunkSource> files;
  std::string newVersion, storeUrl;
  // Must stay below `files`: it holds a reference to that member, and members are initialised in
  // the order they are declared.
  StoreRun run;
  Status stored;
  Du3::WorkerPool thread{1};
  bool started = false;

  Work(const Options& options, const ReleaseList& list, unsigned threads)
      : files(sourcesOf(options, list)),
        newVersion(options.new_version.value_or("")),
        storeUrl(options.url.value_or("") + "/" + std::string(kChunkStoreDirectory)),
        run(files, options.target.value_or("") + "chunks/", threads, kChunkPackLimit) {}

  // Names are appended to the source directory as they are, so that option must end in a
  // separator.
  static std::vector<ChunkSource> sourcesOf(const Options& options, const ReleaseList& list) {
    std::vector<ChunkSource> files;
    files.reserve(list.entries.size());
    const std::string source = options.source.value_or("");
    for (const ReleaseEntry& e : list.entries)
      files.push_back(ChunkSource{e.name, source + e.name, e.hash});
    return files;
  }
};

ChunkStorePublisher::ChunkStorePublisher(const Options& options, const ReleaseList& list,
                                         unsigned threads)
    : work_(std::make_unique<Work>(options, list, threads)) {
  // A list of an earlier run must not stand beside this version file when
  // this run fails to write its own.
  std::error_code ec;
  fs::remove(work_->newVersion + ".chunks", ec);
  Work* w = work_.get();
  // The thread holds a plain pointer to the Work, which stays at one address on the heap. `stored`
  // belongs to the thread until it is joined.
  w->started = w->thread.add([w] { w->stored = w->run.store(); });
}

// Nothing cancels a run: a publisher dropped without finish() waits here until store() returns,
// since the thread still uses *work_.
ChunkStorePublisher::~ChunkStorePublisher() { work_->thread.join(); }

// Call it once, after the version file is complete. With `publish` false no list is written, yet
// the packs, catalog and indexes stay, and the next run finds their chunks already stored.
Status ChunkStorePublisher::finish(bool publish, std::FILE* summary) {
  Work& w = *work_;
  w.thread.join();
  if (!w.started) w.stored = w.run.store();  // no thread to be had: here, after the packets
  if (!publish) return w.stored;
  ChunkStoreReport report;
  Status status = w.stored;
  if (status.ok())
    status = w.run.list(w.storeUrl, w.newVersion, w.newVersion + ".chunks", &report);
  if (status.ok() && summary != nullptr) {
    std::fprintf(summary,
                 "chunks: %llu files, %llu chunks, %llu new (%s, stored %s) in %llu packs, "
                 "%llu indexes written, %.1f s\n",
                 static_cast<unsigned long long>(report.files),
                 static_cast<unsigned long long>(report.chunks),
                 static_cast<unsigned long long>(report.newChunks), mib(report.newPlain).c_str(),
                 mib(report.newStored).c_str(), static_cast<unsigned long long>(report.packs),
                 static_cast<unsigned long long>(report.newIndexes),
                 static_cast<double>(report.wallMs) / 1000.0);
    std::fflush(summary);
  }
  return status;
}
