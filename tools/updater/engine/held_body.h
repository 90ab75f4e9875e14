// A fetched packet body on its way from its download to the installer:
// bytes in memory (a body without a partial file), or the open partial file,
// read from its first body byte on. The file is opened once, when the body
// is handed over, and stays open until the install is done with it: a name
// replaced in the meantime changes nothing that is read, and what is read is
// still checked against the packet's signed block (paket_install.h).
//
// A body can also be lost: its partial file could not be written (a full
// disk) or read back, and a body that large is not held in memory instead.
// The packet then fails with the file's name.
//
// Ownership: move-only; owns its bytes or its stream. Threads: one thread at
// a time (the engine hands a body to an install worker).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_HELD_BODY_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_HELD_BODY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class HeldBody {
 public:
  HeldBody() = default;
  // A body in memory.
  HeldBody(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  // A body in `file` (owned from now on), open for reading at its first
  // byte, with `length` bytes to come; the file is read no further.
  HeldBody(std::FILE* file, uint64_t length);
  // A lost body of the partial file `fileName`.
  static HeldBody lost(std::string fileName);
  ~HeldBody();
  HeldBody(HeldBody&& other) noexcept;
  HeldBody& operator=(HeldBody&& other) noexcept;
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  uint64_t size() const { return file_ != nullptr ? length_ : bytes_.size(); }
  bool inMemory() const { return file_ == nullptr; }
  // The bytes of a body in memory (empty for the others).
  std::vector<uint8_t>& bytes() { return bytes_; }
  bool isLost() const { return !lostName_.empty(); }
  const std::string& lostFileName() const { return lostName_; }

  // The next up to `n` bytes of a body in a file into `out`; fewer only at
  // its end, or on a read error (then failed()).
  size_t read(uint8_t* out, size_t n);
  bool failed() const { return failed_; }

  // Drops the bytes and closes the file.
  void release();

 private:
  std::vector<uint8_t> bytes_;
  std::FILE* file_ = nullptr;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
  bool failed_ = false;
  std::string lostName_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_HELD_BODY_H_
