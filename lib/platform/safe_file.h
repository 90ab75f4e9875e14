// Files the launcher creates inside a directory that someone else may also
// write to: temporary and staging files made so that a name planted in
// advance (a link to a file elsewhere, a leftover) is never written through,
// and a look at the links on the way to an installed file.
//
// Stateless; any thread may call any function. A returned stream belongs to
// the caller, who closes it with fclose.
#ifndef NORVANE_LIB_PLATFORM_SAFE_FILE_H_
#define NORVANE_LIB_PLATFORM_SAFE_FILE_H_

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

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_SAFE_FILE_H_
