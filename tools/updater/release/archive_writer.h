// The publisher's packet writer: a packet (".gar") is a table of files and
// their contents, compressed as one bzip2 stream behind its 4-byte payload
// size, and the whole file scrambled with the packet's published file name.
//
// The packet is made in one pass: source files are read in pieces, fed to the
// compressor, and its output is scrambled and written as it comes, so a packet
// of any size needs only the compressor's state and a few read buffers.
//
// packArchive and measureCompressed take every input as an argument and touch
// no process-wide state: any thread may call them, each call on its own
// files. Given a block pool they compress on its workers (same bytes). writeArchive and compressedSize are the same with the paths taken
// from the release options (sources are `source` + name, the packet is
// `target` + `tag` + "_" + packet name). Every failure comes with the message
// the release tool mode shows.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/status.h"
#include "tools/updater/release/bzip2_blocks.h"

struct Options;

// One file of a packet: its relative name below `source` ("/" separated) and
// its size in bytes as the release list recorded it (the table's offsets are
// made from these sizes).
struct ArchiveFile {
  std::string name;
  uint32_t size = 0;
};

// Counts source bytes as they are read, for progress figures. Shared between
// threads; may be null where nobody watches.
using ByteCounter = std::atomic<uint64_t>;

// The table that opens a packet's payload: per file its data offset (4 bytes
// little-endian), its name and a 0 byte, then 5 zero bytes.
std::vector<uint8_t> packetTable(const std::vector<ArchiveFile>& files);

// Writes the packet of `files` (read from `source` + name) to `path`,
// scrambled with `key`. The finished packet's size (never 0), or the failure.
// After a failure the file at `path` holds what was written until then.
Du3::StatusOr<uint32_t> packArchive(const std::string& source, const std::string& path,
                                    const std::string& key, const std::vector<ArchiveFile>& files,
                                    ByteCounter* progress = nullptr, Bzip2Pool* pool = nullptr);

// The size that bzip2 makes of the file at `path`: 0 when it is empty or
// cannot be opened (no failure: there is nothing to measure), a failure when
// it cannot be read or compressed.
Du3::StatusOr<uint32_t> measureCompressed(const std::string& path, ByteCounter* progress = nullptr,
                                          Bzip2Pool* pool = nullptr);

// Writes the packet named by the tag and `paketName` from the source into the
// target directory of `options`, as packArchive does.
Du3::StatusOr<uint32_t> writeArchive(const Options& options, const std::string& paketName,
                                     const std::vector<ArchiveFile>& files);

// The size that bzip2 makes of `source` + name, as measureCompressed does.
Du3::StatusOr<uint32_t> compressedSize(const Options& options, const std::string& name);

// A bzip2 stream fed piece by piece whose output equals one
// BZ2_bzBuffToBuffCompress call over all pieces together, however they are
// cut: the last piece always reaches the compressor with the finish request,
// as it does in the one-call form (a block that fills with the very last byte
// is then closed as the stream's last block, not followed by an empty one).
// Output goes to `sink` as it is made; a sink that returns false stops the
// stream. With a `pool` the blocks are compressed on its workers, to the same
// bytes. Owned by one thread; `pool` must outlive it.
class CompressStream {
 public:
  using Sink = std::function<bool(const uint8_t* data, size_t length)>;
  explicit CompressStream(Sink sink, Bzip2Pool* pool = nullptr);
  ~CompressStream();
  CompressStream(const CompressStream&) = delete;
  CompressStream& operator=(const CompressStream&) = delete;

  // False once the compressor or the sink failed; later calls do nothing.
  bool add(const uint8_t* data, size_t length);
  // Ends the stream. BZ_OK when every byte went through, else bzip2's code
  // (or BZ_IO_ERROR when the sink failed).
  int finish();
  uint64_t bytesOut() const { return parallel_ ? parallel_->bytesOut() : bytes_out_; }

 private:
  int run(int action);

  std::unique_ptr<ParallelBzip2> parallel_;

  struct State;
  State* state_;
  Sink sink_;
  std::vector<uint8_t> held_;  // input not yet given to the compressor
  std::vector<uint8_t> out_;
  uint64_t bytes_out_ = 0;
  int error_ = 0;
};

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_
