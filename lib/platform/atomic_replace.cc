/*
 * Replaces a file by way of a temporary one. begin() opens the temporary, the caller writes
 * through stream(), and commit() or abandon() ends the replacement. A non-null stream_ marks one
 * in progress, and both ending calls clear it, so a later abandon() does nothing.
 */
#include "lib/platform/atomic_replace.h"

#include <cstdio>

#include "lib/platform/safe_file.h"
#include "lib/platform/system.h"

namespace platform {

// Whichever separator comes last decides, so a/b\c gives a/b.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const size_t backslash = path.find_last_of('\\');
  if (backslash != std::string::npos && (slash == std::string::npos || backslash > slash))
    slash = backslash;
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

bool AtomicReplace::begin(const std::string& target, const std::string& temp, int mode) {
  // An unfinished earlier replacement is dropped first, while temp_ still names its file.
  abandon();
  target_ = target;
  temp_ = temp.empty() ? target + ".~nv" : temp;
  stream_ = CreateFileExclusively(temp_, mode);
  return stream_ != nullptr;
}

bool AtomicReplace::commit() {
  if (stream_ == nullptr) return false;
  std::FILE* stream = stream_;
  stream_ = nullptr;
  const bool flushed = FlushToDisk(stream);
  // Read at once, because fclose and remove may overwrite the error of the failed flush.
  int error = flushed ? 0 : LastError();
  const bool closed = std::fclose(stream) == 0;
  // Once the rename has succeeded there is no temporary left to remove, so the directory flush
  // result is returned directly.
  if (closed && flushed && MoveReplacing(temp_, target_)) return FlushDirectory(DirectoryOf(target_));
  if (error == 0) error = LastError();
  std::remove(temp_.c_str());
  SetLastError(error);
  return false;
}

void AtomicReplace::abandon() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  std::remove(temp_.c_str());
}

bool ReplaceFileWith(const std::string& target, std::string_view bytes, int mode,
                     const std::string& temp) {
  AtomicReplace replace;
  if (!replace.begin(target, temp, mode)) return false;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), replace.stream()) != bytes.size()) {
    // Saved across abandon(), whose own calls could change the error the caller reads.
    const int error = LastError();
    replace.abandon();
    SetLastError(error);
    return false;
  }
  return replace.commit();
}

}  // namespace platform
