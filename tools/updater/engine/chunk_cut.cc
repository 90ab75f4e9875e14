#include "tools/updater/engine/chunk_cut.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"

namespace {

// Files are read in pieces of this size (plus the chunk that straddles two).
constexpr size_t kReadPiece = size_t{256} << 10;
// The other form of the bytes is made in copies of this size.
constexpr size_t kCopyPiece = size_t{64} << 10;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

bool seekFile(std::FILE* file, uint64_t offset) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  while (offset > 0) {
    const uint64_t step = std::min<uint64_t>(offset, uint64_t{1} << 30);
    if (std::fseek(file, static_cast<long>(step), SEEK_CUR) != 0) return false;
    offset -= step;
  }
  return true;
}

CutResult cutFile(const std::string& path, const std::string& name, OnDisk form,
                  const std::function<void(const CutChunk&, const ScrambleStream&)>& onChunk,
                  bool keyPositions) {
  CutResult out;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return out;
  const bool scrambled = !isPlainInstallName(name);
  const std::string_view keyText = scrambled ? std::string_view(name) : std::string_view();
  // `key` turns the bytes read into the other form; `chunkKey` stands at the
  // start of the next chunk to report.
  ScrambleStream key(keyText), chunkKey(keyText);
  Sha256 stored;
  std::vector<uint8_t> plain(kReadPiece + kMaxChunkBytes);
  std::vector<uint8_t> copy(kCopyPiece);
  size_t held = 0;
  uint64_t offset = 0;
  bool atEnd = false;
  for (;;) {
    if (!atEnd && held < kMaxChunkBytes) {
      uint8_t* piece = plain.data() + held;
      const size_t got = std::fread(piece, 1, plain.size() - held, f.get());
      if (std::ferror(f.get())) return out;
      atEnd = std::feof(f.get()) != 0;
      for (size_t at = 0; at < got; at += kCopyPiece) {
        const size_t n = std::min(kCopyPiece, got - at);
        if (!scrambled) {
          stored.Update(piece + at, n);
        } else if (form == OnDisk::kStored) {
          stored.Update(piece + at, n);
          key.apply(piece + at, n);  // the plain bytes, in place
        } else {
          std::memcpy(copy.data(), piece + at, n);
          key.apply(copy.data(), n);
          stored.Update(copy.data(), n);
        }
      }
      held += got;
      out.size += got;
    }
    if (held == 0) break;
    // Every chunk whose end is decided by what is held.
    size_t at = 0;
    while (held - at >= kMaxChunkBytes || (atEnd && at < held)) {
      CutChunk chunk;
      chunk.length = static_cast<uint32_t>(chunkLength(plain.data() + at, held - at));
      chunk.offset = offset;
      sha256Buffer(plain.data() + at, chunk.length, chunk.digest.data());
      if (onChunk) {
        onChunk(chunk, chunkKey);
        if (scrambled && keyPositions) {
          // Moved over the chunk on a copy: its keystream only is wanted.
          for (uint32_t done = 0; done < chunk.length;) {
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(kCopyPiece), chunk.length - done);
            chunkKey.apply(copy.data(), n);
            done += n;
          }
        }
      }
      at += chunk.length;
      offset += chunk.length;
    }
    std::memmove(plain.data(), plain.data() + at, held - at);
    held -= at;
    if (atEnd && held == 0) break;
  }
  stored.Final(out.stored.data());
  out.ok = true;
  return out;
}
