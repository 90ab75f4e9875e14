// Files the launcher creates inside a directory that someone else may also
// write to: temporary and staging files made so that a name planted in
// advance (a link to a file elsewhere, a leftover) is never written through,
// and a look at the links on the way to an installed file.
//
// Stateless; any thread may call any function. A returned stream belongs to
// the caller, who closes it with fclose.
#ifndef NORVANE_LIB_PLATFORM_SAFE_FILE_H_
#define NORVANE_LIB_PLATFORM_SAFE_FILE_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Creates `path` as a new, empty regular file and opens it for binary
// writing. Whatever the name holds first (a file, a link, a dangling link)
// is removed; the file is then created exclusively without following a
// link (POSIX: O_CREAT|O_EXCL|O_NOFOLLOW; Windows: CREATE_NEW on a name
// whose reparse point was deleted), so a name planted between the removal
// and the creation makes the call fail instead of being opened. A
// directory under the name is not removed and also makes it fail.
//
// `mode` >= 0 sets the permission bits of the open file exactly (POSIX;
// ignored on Windows); -1 keeps 0666 less the umask. Returns null on
// failure with the system error in LastError().
std::FILE* CreateFileExclusively(const std::string& path, int mode = -1);

// Creates a new, empty file in `directory` that no other process can reach,
// open for reading and writing ("w+b"), for bytes that are only parked
// there while this process runs. It is made exclusively, never through a
// link, readable by the running user only, and it has no name once this
// returns, so nothing is left behind when the stream is closed or the
// process ends, however it ends (POSIX: O_TMPFILE, or where the file system
// lacks it a fresh name "<unique>`suffix`" removed at once; Windows: a fresh
// name of that form, deleted on close and shared with nobody). Closing the
// stream frees its blocks. Null on failure, with the system error in
// LastError().
std::FILE* CreateUnnamedFile(const std::string& directory, const std::string& suffix);

// Whether the file `path` could be opened for writing now, asked without
// creating, cutting or following anything: false while a running program
// is mapped from it (POSIX: ETXTBSY; Windows: a sharing violation) or when
// the user may not write it. A missing name and a link give true: renaming
// over such a name, or removing it, never touches another file.
bool WritableInPlace(const std::string& path);

// What a directory entry is, looked at without following it.
enum class LinkKind {
  kNone,     // missing, or not a link (a plain file or directory)
  kTrusted,  // a link (POSIX symlink, Windows reparse point) owned by the
             // owner of `base` or by the user this process runs as
  kForeign,  // a link of anybody else, or one whose owner cannot be read
};

// Classifies the entry `path` (not followed). `base` is the directory whose
// owner is trusted, normally the installation directory ".".
LinkKind InspectLink(const std::string& path, const std::string& base);

// How OpenOwnFile opens a file.
enum class OwnFileAccess : uint8_t {
  kRead,    // an existing file, for reading
  kAppend,  // created when missing; every write goes to the end
  kEmpty,   // created when missing, emptied when not; for writing
  kUpdate,  // created when missing, kept; for reading and writing
  kRestart, // created when missing, else cut to its first byte (not to
            // nothing: a file cut to nothing has its blocks freed, and on a
            // mount with discard discarded, which costs a start more than its
            // own work); for writing from the start, which the caller does
            // with at least one byte
};

// Opens one of the launcher's own files (a log, the lock, a record, a cache)
// in a directory others may write to, `base` being that directory (the
// installation directory "." or the temporary directory). The name itself
// follows the rule for links inside the installation: a link of `base`'s
// owner or of the running user is followed, anybody else's is refused. The
// open never blocks (a FIFO under the name does not hold the caller), and
// whatever it opens must be a regular file, else it is closed again and the
// call fails; a file is emptied only after that check. With
// `trustedOwnerOnly` the file itself must also belong to `base`'s owner or
// to the running user.
//
// Returns a stream ("rb", "ab", "wb", "r+b", "wb"; Windows: in text mode
// with `text`, else binary), or null with the
// system error in LastError() (POSIX: ELOOP for a refused link, or for a
// file that opened but is not regular or not of a trusted owner; Windows:
// ERROR_CANT_ACCESS_FILE for all of these).
std::FILE* OpenOwnFile(const std::string& path, OwnFileAccess access, const std::string& base = ".",
                       bool trustedOwnerOnly = false, bool text = false);

// Moves the open `stream` to byte `position` of its file (64-bit on every
// build), flushing what it holds first; between a read and a write on one
// stream this is the move the C library asks for. False on failure.
bool SeekOpenFile(std::FILE* stream, uint64_t position);
// Cuts the file of the open, writable `stream` to `length` bytes and moves
// the stream to its new end. False on failure.
bool CutOpenFile(std::FILE* stream, uint64_t length);

// Reads at most `limit` bytes of the open `stream` from where it stands into
// *out. False on a read error, or when the file holds more than `limit`
// bytes (*out then holds the first `limit`).
inline bool ReadBounded(std::FILE* stream, size_t limit, std::string* out) {
  out->clear();
  char piece[16384];
  for (;;) {
    const size_t room = limit - out->size();
    // With no room left, one more byte says whether the file goes on.
    const size_t want = room == 0 ? 1 : std::min(sizeof piece, room);
    const size_t got = std::fread(piece, 1, want, stream);
    if (room == 0) {
      if (got > 0) return false;
      break;
    }
    out->append(piece, got);
    if (got < want) break;
  }
  return std::ferror(stream) == 0;
}

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_SAFE_FILE_H_
