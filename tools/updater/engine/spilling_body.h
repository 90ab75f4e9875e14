// The body of a file that is used only once it is whole (a version file, a
// manifest, a chunk list, the launcher's own renewal), received so that what
// a server sends costs little memory while it comes: the first
// kInMemoryBytes stay in memory; a body that grows past that moves, with the
// rest of it, into an unnamed file in the installation directory
// (platform::CreateUnnamedFile: private to this process, never reached
// through a link, gone when it is closed or the process ends, however it
// ends). The transfer's cap (Transfer::setBounds) ends a body while it
// arrives, so the file holds at most that much. Once the transfer has
// finished, join() reads a body that went to the file back into one buffer
// of its size, where the signature checks read it whole, and closes the
// file.
//
// Where no such file can be had, in the installation directory nor in the
// temporary one (neither may be written, a full disk), or one fails
// part-way, the body stays in memory, as it did before it had a file,
// bounded by the transfer's cap: a check of a read-only installation still
// reads a large manifest. A file that cannot be read back ends the transfer
// (E410) or makes join() fail, one failed attempt of the retry budget.
//
// Ownership: the Download owns one and gives it to each bounded transfer,
// resetting it in between. Threads: begin() and write() run on the network
// worker while the transfer runs; everything else on the engine's thread,
// before the transfer's first step or after it has finished.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_SPILLING_BODY_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_SPILLING_BODY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/updater/net/transfer.h"

class SpillingBody final : public BodySink {
 public:
  // Most of what a release's metadata holds fits here (a manifest of about
  // 80,000 packet lines): only larger bodies touch the disk.
  static constexpr size_t kInMemoryBytes = size_t{16} << 20;
  // The end of the name such a file has for the moment it is named (see
  // platform::CreateUnnamedFile); a leftover is removed with the stray
  // partial files.
  static constexpr char kFileSuffix[] = ".~nvspill";
  // The body's first bytes, kept apart for the error-page look.
  static constexpr size_t kHeadBytes = 16;

  SpillingBody() = default;
  ~SpillingBody() override;
  SpillingBody(const SpillingBody&) = delete;
  SpillingBody& operator=(const SpillingBody&) = delete;

  // Drops the bytes and the file: nothing has begun.
  void reset();

  // BodySink: a whole body only (a range start is refused).
  bool begin(int64_t offset, int64_t total) override;
  bool write(const char* data, size_t length) override;

  // A body came to this sink (the transfer's response was taken).
  bool begun() const { return begun_; }
  const std::vector<uint8_t>& head() const { return head_; }
  // Bytes of the body so far.
  uint64_t size() const { return size_; }
  // The body went to the file.
  bool spilled() const { return file_ != nullptr; }

  // Once the transfer has finished: the whole body in memory. False when
  // the part in the file could not be read back (the bytes are dropped).
  bool join();
  // The body after join(), NUL-terminated; empty before.
  std::string_view bytes() const;

 private:
  // Moves the held bytes into a new file; where none can be made or written
  // they stay, and so does the rest of the body.
  void spill();
  // Reads the whole file into *out and closes it; false (the file closed)
  // when it cannot be read.
  bool takeFile(std::vector<char>* out);

  std::vector<char> bytes_;  // the body in memory (or, after join, all of it)
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool begun_ = false;
  bool joined_ = false;
  bool unspillable_ = false;  // no file for this body: it stays in memory
  std::vector<uint8_t> head_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_SPILLING_BODY_H_
