// Replacing a file so that, after a crash or a power cut at any moment, its
// name holds either the complete old file or the complete new one: the new
// bytes go to a temporary file created exclusively beside the target, are
// flushed to the disk, the temporary is renamed over the target, and then the
// directory that holds both is flushed so that the rename itself survives.
//
// The pieces are also offered one by one for callers that replace many files
// at once (the installer flushes each staged file on the thread that wrote
// it, renames them all, then flushes each directory once).
//
// Stateless functions: any thread may call them. An AtomicReplace belongs to
// the thread that uses it; its stream stays its own (never fclose it).
#ifndef NORVANE_LIB_PLATFORM_ATOMIC_REPLACE_H_
#define NORVANE_LIB_PLATFORM_ATOMIC_REPLACE_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Writes what `stream` buffers and has the system put the file's data on the
// disk (POSIX: fflush and fsync; Windows: fflush and FlushFileBuffers). The
// stream stays open. False with the system error in LastError().
bool FlushToDisk(std::FILE* stream);

// Flushes the file `path` (already closed) to the disk the same way.
bool FlushFileToDisk(const std::string& path);

// Renames `from` to `to`, replacing a file under `to` (Windows: MoveFileEx
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which returns when
// the move is on the disk). False with the system error in LastError().
bool MoveReplacing(const std::string& from, const std::string& to);

// Makes the entries created, renamed or removed in `directory` durable
// (POSIX: fsync on the directory; file systems that cannot flush a directory
// count as done). Windows has nothing to do: its moves are written through.
bool FlushDirectory(const std::string& directory);

// The directory that holds `path`: "." for a bare name, "/" for "/x".
std::string DirectoryOf(const std::string& path);

// One replacement of `target`, begun with begin(), written through stream(),
// ended with commit() or given up (abandon() or the destructor, which remove
// the temporary file).
class AtomicReplace {
 public:
  AtomicReplace() = default;
  ~AtomicReplace() { abandon(); }
  AtomicReplace(const AtomicReplace&) = delete;
  AtomicReplace& operator=(const AtomicReplace&) = delete;

  // Creates the temporary file `temp` (empty: `target` + ".~nv") with
  // CreateFileExclusively: a leftover under that name is removed, a link is
  // never written through. `mode` as there. False with LastError() set.
  bool begin(const std::string& target, const std::string& temp = {}, int mode = -1);

  // The open temporary file; null before begin() and after the end.
  std::FILE* stream() const { return stream_; }
  const std::string& temporaryPath() const { return temp_; }

  // Flushes the data to the disk, closes the file, renames it over the
  // target and flushes the target's directory. False when any step failed
  // (LastError() says why); the temporary file is gone either way, and the
  // target is the old file unless only the directory flush failed.
  bool commit();

  // Closes and removes the temporary file; the target stays as it was.
  void abandon();

 private:
  std::FILE* stream_ = nullptr;
  std::string target_;
  std::string temp_;
};

// Replaces `target` with `bytes` through an AtomicReplace.
bool ReplaceFileWith(const std::string& target, std::string_view bytes, int mode = -1,
                     const std::string& temp = {});

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_ATOMIC_REPLACE_H_
