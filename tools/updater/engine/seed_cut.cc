#include "tools/updater/engine/seed_cut.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/platform/safe_file.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"

namespace {

// Each thread reads in pieces of this size (plus the chunk that straddles two).
constexpr size_t kReadPiece = size_t{1} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The plain bytes of a file from one offset on, read piece by piece.
class PlainReader {
 public:
  PlainReader(const std::string& path, const std::string& name, uint64_t from, uint64_t to)
      : f_(platform::OpenOwnFile(path, platform::OwnFileAccess::kRead)),
        scrambled_(!isPlainInstallName(name)),
        key_(scrambled_ ? std::string_view(name) : std::string_view()),
        at_(from),
        to_(to),
        buffer_(kReadPiece + kMaxChunkBytes) {
    ok_ = f_ != nullptr && seekFile(f_.get(), from);
    if (scrambled_) key_.skip(from);
  }

  // Makes at least kMaxChunkBytes bytes available from `held()` (or all up
  // to `to`), dropping the first `consumed` ones. False on a read error.
  bool fill(size_t consumed) {
    std::memmove(buffer_.data(), buffer_.data() + consumed, held_ - consumed);
    held_ -= consumed;
    while (ok_ && held_ < kMaxChunkBytes && at_ < to_) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(buffer_.size() - held_, to_ - at_));
      uint8_t* piece = buffer_.data() + held_;
      if (std::fread(piece, 1, want, f_.get()) != want) ok_ = false;
      if (!ok_) break;
      if (scrambled_) key_.apply(piece, want);
      held_ += want;
      at_ += want;
    }
    return ok_;
  }
  const uint8_t* data() const { return buffer_.data(); }
  size_t held() const { return held_; }
  bool atEnd() const { return at_ == to_; }

 private:
  File f_;
  bool scrambled_;
  ScrambleStream key_;
  uint64_t at_, to_;
  std::vector<uint8_t> buffer_;
  size_t held_ = 0;
  bool ok_ = false;
};

// The chunks that start in [from, until) when a cut starts at `from`;
// `size` is the file's. The last may end past `until`.
bool cutFrom(const std::string& path, const std::string& name, uint64_t from, uint64_t until,
             uint64_t size, std::vector<CutChunk>* out,
             const std::function<bool()>* cancelled = nullptr) {
  PlainReader reader(path, name, from, std::min(size, until + kMaxChunkBytes));
  uint64_t offset = from;
  size_t consumed = 0;
  while (offset < until) {
    if (cancelled != nullptr && (*cancelled)()) return false;
    if (!reader.fill(consumed)) return false;
    consumed = 0;
    while (offset < until && (reader.held() - consumed >= kMaxChunkBytes ||
                              (reader.atEnd() && consumed < reader.held()))) {
      CutChunk c;
      c.offset = offset;
      c.length =
          static_cast<uint32_t>(chunkLength(reader.data() + consumed, reader.held() - consumed));
      sha256Buffer(reader.data() + consumed, c.length, c.digest.data());
      out->push_back(c);
      consumed += c.length;
      offset += c.length;
    }
    if (reader.atEnd() && consumed == reader.held()) break;
  }
  return true;
}

}  // namespace

bool cutSeed(const std::string& path, const std::string& name, unsigned threads,
             std::vector<CutChunk>* chunks, uint64_t segmentMin,
             const std::function<bool()>* cancelled) {
  chunks->clear();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  const uint64_t segments = std::max<uint64_t>(
      1, std::min<uint64_t>(std::max(1u, threads), size / std::max<uint64_t>(segmentMin, 1)));
  std::vector<uint64_t> starts(segments + 1);
  for (uint64_t i = 0; i <= segments; ++i) starts[i] = size / segments * i;
  starts[segments] = size;
  std::vector<std::vector<CutChunk>> cut(segments);
  std::vector<char> good(segments, 0);
  {
    std::vector<std::thread> workers;
    for (uint64_t i = 1; i < segments; ++i) {
      const auto work = [&, i] {
        good[i] = cutFrom(path, name, starts[i], starts[i + 1], size, &cut[i], cancelled);
      };
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: this one does it
      }
    }
    good[0] = cutFrom(path, name, 0, starts[1], size, &cut[0], cancelled);
    for (std::thread& t : workers) t.join();
  }
  if (std::find(good.begin(), good.end(), 0) != good.end()) return false;
  // Joining: `end` is where the true cut stands.
  uint64_t end = 0;
  for (uint64_t i = 0; i < segments; ++i) {
    const std::vector<CutChunk>& own = cut[i];
    while (end < starts[i + 1]) {
      const auto meet =
          std::lower_bound(own.begin(), own.end(), end,
                           [](const CutChunk& c, uint64_t at) { return c.offset < at; });
      if (meet != own.end() && meet->offset == end) {
        chunks->insert(chunks->end(), meet, own.end());
        end = own.back().offset + own.back().length;
        break;
      }
      // One true chunk made here; it ends where the next is looked for.
      std::vector<CutChunk> one;
      if (!cutFrom(path, name, end, end + 1, size, &one) || one.size() != 1) return false;
      chunks->push_back(one[0]);
      end += one[0].length;
    }
  }
  // A file that grew or shrank meanwhile was read in pieces of two sizes.
  std::error_code again;
  return end == size && std::filesystem::file_size(path, again) == size && !again;
}
