/*
 * Builds scrambled bzip2 packets from lists of files, and measures how large a single file becomes
 * when compressed. writeArchive() names the packet and calls packArchive(), which feeds a table
 * and then the file contents through one CompressStream, whose sink scrambles each compressed
 * piece and writes it out. The payload size in front is filled in last. compressedSize() reaches
 * the same compressor through measureCompressed(), with a sink that drops the bytes.
 * CompressStream works on the calling thread or hands over to a pool, and needs one finish() after
 * the last add().
 */
#include "tools/updater/release/archive_writer.h"

#include <bzlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "lib/core/text.h"
#include "lib/platform/atomic_replace.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

namespace {

// Pieces of this size are read from sources and handed to the compressor: large enough that a
// piece costs little next to compressing it, small enough for one buffer per thread.
constexpr size_t kPiece = 256 * 1024;

// The size field in front of a packet has 32 bits, so the largest payload it can state is
// 4294967295 bytes.
constexpr uint64_t kPayloadLimit = uint64_t{1} << 32;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

// Fixes the byte order whatever the host uses: 0x01020304 is stored as 04 03 02 01.
void putLe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

Du3::Status failed(std::u16string message, Du3::StatusCode code = Du3::StatusCode::kIoError) {
  return Du3::Status(code, std::move(message));
}

Du3::Status compressFailure(const std::string& path, int rc) {
  return failed(u"File Error: could not compress file '" + Du3::Latin1ToWide(path) +
                u"'\ncompression error " + Du3::Latin1ToWide(std::to_string(rc)));
}

// Relaxed order is enough because the counter is only a running total and publishes no other data.
void count(ByteCounter* progress, size_t n) {
  if (progress != nullptr) progress->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

// Lives on the heap because bzlib keeps a pointer back to its bz_stream and rejects calls on a
// moved one. The zeroed allocator fields make bzlib use malloc and free.
struct CompressStream::State {
  bz_stream stream{};
};

CompressStream::CompressStream(Sink sink, Bzip2Pool* pool) : state_(nullptr), sink_(std::move(sink)) {
  if (pool != nullptr) {
    parallel_ = std::make_unique<ParallelBzip2>(pool, sink_);
    return;
  }
  state_ = new State;
  held_.reserve(kPiece);
  out_.resize(kPiece);
  error_ = BZ2_bzCompressInit(&state_->stream, kBzipBlockSize, kBzipVerbosity, kBzipWorkFactor);
  // A failed init leaves no stream to end, so the state goes at once; the kept error makes add()
  // return false and finish() return the code.
  if (error_ != BZ_OK) {
    delete state_;
    state_ = nullptr;
  }
}

CompressStream::~CompressStream() {
  if (state_ != nullptr) {
    BZ2_bzCompressEnd(&state_->stream);
    delete state_;
  }
}

// Compresses what is held and passes the output to the sink until bzlib is done with the action.
// The input is set once, outside the loop, since bzlib tracks the rest itself and refuses a finish
// whose input count changed in between.
int CompressStream::run(int action) {
  bz_stream& s = state_->stream;
  s.next_in = reinterpret_cast<char*>(held_.data());
  s.avail_in = static_cast<unsigned int>(held_.size());
  for (;;) {
    s.next_out = reinterpret_cast<char*>(out_.data());
    s.avail_out = static_cast<unsigned int>(out_.size());
    const int rc = BZ2_bzCompress(&s, action);
    const size_t made = out_.size() - s.avail_out;
    if (made > 0) {
      bytes_out_ += made;
      if (!sink_(out_.data(), made)) return BZ_IO_ERROR;
    }
    // BZ_RUN ends when the input is used up, though bzlib may still keep output back for a later
    // call. Another BZ_RUN without input would be an error, hence the break.
    if (action == BZ_RUN) {
      if (rc != BZ_RUN_OK) return rc;
      if (s.avail_in == 0) break;
    } else {
      if (rc == BZ_STREAM_END) break;
      if (rc != BZ_FINISH_OK) return rc;
    }
  }
  held_.clear();
  return BZ_OK;
}

bool CompressStream::add(const uint8_t* data, size_t length) {
  if (parallel_) return parallel_->add(data, length);
  while (error_ == BZ_OK && length > 0) {
    // Only a full buffer with more input behind it goes out: whatever is held when finish() comes
    // is the last piece.
    if (held_.size() == kPiece) error_ = run(BZ_RUN);
    // After a failed run the buffer is still full, so this takes 0 bytes and the loop ends on the
    // error. In the normal case, 600000 bytes added to an empty buffer send out two pieces of
    // 262144 and leave 75712 held.
    const size_t take = std::min(length, kPiece - held_.size());
    held_.insert(held_.end(), data, data + take);
    data += take;
    length -= take;
  }
  return error_ == BZ_OK;
}

int CompressStream::finish() {
  if (parallel_) return parallel_->finish();
  if (error_ == BZ_OK) error_ = run(BZ_FINISH);
  return error_;
}

// Each entry is a 4-byte offset, the name and a NUL; five zero bytes end the table. Offsets count
// from the start of the table, so they begin at its full size: for "a" of 10 bytes and "bc" of 3
// it is 5 + 6 + 7 = 18, giving offsets 18 and 28. They rest on f.size, which must match what
// packArchive() reads from the file.
std::vector<uint8_t> packetTable(const std::vector<ArchiveFile>& files) {
  uint32_t offset = 5;
  for (const ArchiveFile& f : files) offset += static_cast<uint32_t>(f.name.size() + 5);
  std::vector<uint8_t> table;
  for (const ArchiveFile& f : files) {
    uint8_t le[4];
    putLe32(le, offset);
    table.insert(table.end(), le, le + 4);
    table.insert(table.end(), f.name.begin(), f.name.end());
    table.push_back(0);
    offset += f.size;
  }
  table.insert(table.end(), 5, 0);
  return table;
}

Du3::StatusOr<uint32_t> packArchive(const std::string& source, const std::string& path,
                                    const std::string& key, const std::vector<ArchiveFile>& files,
                                    ByteCounter* progress, Bzip2Pool* pool) {
  // Written beside the packet and renamed over it once whole and on the disk:
  // a packet on the server is the old one or the new one, never a part.
  platform::AtomicReplace out;
  if (!out.begin(path))
    return failed(u"File Error: could not write to archive '" + Du3::Latin1ToWide(path) + u"'");
  const std::u16string writeError =
      u"File Error: could not write compressed file '" + Du3::Latin1ToWide(path) + u"'";

  // The payload size comes first but is known last: its place is held and written at the end.
  // The keystream runs over the whole file from its first byte, so the body starts one
  // keystream word in.
  ScrambleStream bodyKey(key);
  uint8_t header[4] = {};
  bodyKey.apply(header, 4);
  bool written = std::fwrite(header, 1, 4, out.stream()) == 4;
  std::vector<uint8_t> scrambled;
  // Scrambles a copy, as the sink's input is const. The keystream moves on with each piece, so
  // pieces must arrive in file order.
  CompressStream packed([&](const uint8_t* data, size_t length) {
    scrambled.assign(data, data + length);
    bodyKey.apply(scrambled.data(), length);
    written = written && std::fwrite(scrambled.data(), 1, length, out.stream()) == length;
    return written;
  }, pool);

  uint64_t n = 0;
  bool flowing = true;  // false once the compressor or the packet file failed
  {
    const std::vector<uint8_t> table = packetTable(files);
    if (table.size() > kMaxPacketTableBytes) {
      return failed(u"File Error: packet table larger than " +
                        Du3::Latin1ToWide(std::to_string(kMaxPacketTableBytes)) + u" bytes '" +
                        Du3::Latin1ToWide(path) + u"'",
                    Du3::StatusCode::kRefused);
    }
    flowing = packed.add(table.data(), table.size());
    n += table.size();
  }

  std::vector<uint8_t> block(kPiece);
  for (const ArchiveFile& f : files) {
    if (!flowing) break;
    const std::string from = source + f.name;
    File in = openFile(from, "rb");
    if (!in) return failed(u"File Error: could not open file '" + Du3::Latin1ToWide(from) + u"'");
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), in.get());
      // Zero bytes means either the end of the file or an error, and only ferror() tells them
      // apart.
      if (got == 0) {
        if (std::ferror(in.get()))
          return failed(u"File Error: could not read from file '" + Du3::Latin1ToWide(from) + u"'");
        break;
      }
      n += got;
      count(progress, got);
      flowing = packed.add(block.data(), got);
      if (!flowing) break;
    }
  }
  // n has 64 bits, so the total is still exact here; it must be checked before the cast to 32 bits
  // below.
  if (n >= kPayloadLimit)
    return failed(u"File Error: packet of 4 GiB or more '" + Du3::Latin1ToWide(path) + u"'",
                  Du3::StatusCode::kRefused);

  const int rc = packed.finish();
  // Tested before rc: a failed write also stops the compressor with an error, and would otherwise
  // be reported as a compression failure.
  if (!written) return failed(writeError);
  if (rc != BZ_OK) return compressFailure(path, rc);

  putLe32(header, static_cast<uint32_t>(n));
  // A fresh stream starts the keystream again at its first word, the one bodyKey spent on the
  // placeholder.
  ScrambleStream(key).apply(header, 4);
  written =
      std::fseek(out.stream(), 0, SEEK_SET) == 0 && std::fwrite(header, 1, 4, out.stream()) == 4;
  // Buffered bytes that fail to reach the disk (a full disk) fail the packet as well: a short
  // packet must never be listed as finished.
  if (!written || !out.commit()) return failed(writeError);
  return static_cast<uint32_t>(4 + packed.bytesOut());
}

// Gives the bzip2 size alone, without table or size field. A missing or empty file counts as 0,
// although bzip2 would make a few bytes even of empty input.
Du3::StatusOr<uint32_t> measureCompressed(const std::string& path, ByteCounter* progress,
                                          Bzip2Pool* pool) {
  File in = openFile(path, "rb");
  if (!in) return uint32_t{0};
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return uint32_t{0};
  CompressStream measured([](const uint8_t*, size_t) { return true; }, pool);
  std::vector<uint8_t> block(kPiece);
  for (uintmax_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uintmax_t>(left, block.size()));
    const size_t got = std::fread(block.data(), 1, want, in.get());
    // The size was taken before reading, so a file that shrinks meanwhile fails here, and bytes
    // appended later are not read.
    if (got != want)
      return failed(u"File Error: could not read plain file\n" + Du3::Latin1ToWide(path));
    left -= got;
    count(progress, got);
    measured.add(block.data(), got);
  }
  const int rc = measured.finish();
  if (rc != BZ_OK) return compressFailure(path, rc);
  return static_cast<uint32_t>(measured.bytesOut());
}

Du3::StatusOr<uint32_t> writeArchive(const Options& options, const std::string& paketName,
                                     const std::vector<ArchiveFile>& files) {
  // One string serves as both scramble key and file name: tag "x" and paketName "y" give "x_y". It
  // is appended to the target as is, so a target directory must end in its own separator.
  const std::string key = options.tag.value_or("") + "_" + paketName;
  return packArchive(options.source.value_or(""), options.target.value_or("") + key, key, files);
}

Du3::StatusOr<uint32_t> compressedSize(const Options& options, const std::string& name) {
  return measureCompressed(options.source.value_or("") + name);
}
