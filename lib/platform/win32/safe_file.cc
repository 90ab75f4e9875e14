/*
 * Creates, opens, repositions and cuts files through Win32 handles that are then wrapped as C
 * stdio streams. Ownership moves one way along that path: the HANDLE passes to a CRT descriptor at
 * _open_osfhandle, and the descriptor to a FILE at _fdopen, so a failure branch releases just the
 * outermost layer reached. Decisions about links and file owners compare SIDs, which the helpers
 * at the top copy into byte vectors. OpenOwnFile combines these steps: it judges the name, opens
 * it, checks the opened object through its handle, and only then cuts the content.
 */
#include "lib/platform/safe_file.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

// Owner of an open object, copied out of its security descriptor.
bool OwnerOf(HANDLE object, std::vector<unsigned char>* sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = owner != nullptr && IsValidSid(owner);
  // owner points into descriptor, so the SID has to be copied out before LocalFree. GetLengthSid
  // is meaningful only for a valid SID, hence the check first.
  if (ok) {
    const unsigned char* bytes = static_cast<const unsigned char*>(owner);
    sid->assign(bytes, bytes + GetLengthSid(owner));
  }
  LocalFree(descriptor);
  return ok;
}

// The entry itself, not what a reparse point leads to.
bool OwnerOfEntry(const std::string& path, std::vector<unsigned char>* sid) {
  // Backup semantics let directories be opened too. Asking for READ_CONTROL alone and sharing
  // everything keeps this look from getting in the way of other users of the entry.
  HANDLE h = CreateFileA(path.c_str(), READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = OwnerOf(h, sid);
  CloseHandle(h);
  return ok;
}

bool CurrentUser(std::vector<unsigned char>* sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // This call is expected to fail for want of a buffer; it is made for the size it leaves behind.
  // If size stays 0, the second call is skipped and the function reports failure.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  // The SID pointer leads into buffer, so the bytes are copied out before buffer is destroyed.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(user);
  sid->assign(bytes, bytes + GetLengthSid(user));
  return true;
}

}  // namespace

std::FILE* CreateFileExclusively(const std::string& path, int /*mode*/) {
  // DeleteFile removes a file link itself, not its target. A read-only
  // leftover is made writable first so that it can go.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before single bits are
  // tested.
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // The result is not checked: a leftover that could not be removed makes CREATE_NEW below fail,
    // and the caller gets null.
    DeleteFileA(path.c_str());
  }
  // CREATE_NEW fails on any existing name, a link included.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // On success the descriptor owns h, and from then on only _close or fclose may close it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    // The handle was opened without delete sharing, so it has to be closed before the name can be
    // deleted.
    DeleteFileA(path.c_str());
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    _close(fd);
    DeleteFileA(path.c_str());
  }
  return stream;
}

std::FILE* CreateUnnamedFile(const std::string& directory, const std::string& suffix) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    char unique[64];
    // Process id, a serial shared by all threads and the performance counter: process 812 on its
    // first call with counter 0x1f4a gives "812.0.1f4a" plus the suffix.
    std::snprintf(unique, sizeof unique, "%lu.%u.%llx", GetCurrentProcessId(), serial.fetch_add(1),
                  static_cast<unsigned long long>(counter.QuadPart));
    const std::string name = directory + "\\" + unique + suffix;
    // CREATE_NEW fails on any existing name, a link included; shared with
    // nobody, and deleted when the last handle goes, also when the process
    // is ended.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    // Only a name collision is worth another attempt, 16 in all. Other errors, such as a missing
    // directory, would repeat under the next name too.
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "w+b");
    // Closing the descriptor closes the last handle, which also deletes the file.
    if (stream == nullptr) _close(fd);
    return stream;
  }
  return nullptr;
}

// Tries the open rather than reading permissions, and OPEN_EXISTING leaves the content alone. A
// name or directory that does not exist counts as writable; an existing directory does not, as it
// cannot be opened without backup semantics.
bool WritableInPlace(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Any reparse point counts as a link here, and a missing name is kNone. A link passes if its owner
// is the current user or the owner of base; one whose owner cannot be read is kForeign.
LinkKind InspectLink(const std::string& path, const std::string& base) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return LinkKind::kNone;
  }
  std::vector<unsigned char> link, user, owner;
  if (!OwnerOfEntry(path, &link)) return LinkKind::kForeign;
  if (CurrentUser(&user) && EqualSid(link.data(), user.data())) return LinkKind::kTrusted;
  if (OwnerOfEntry(base, &owner) && EqualSid(link.data(), owner.data())) {
    return LinkKind::kTrusted;
  }
  return LinkKind::kForeign;
}

std::FILE* OpenOwnFile(const std::string& path, OwnFileAccess access, const std::string& base,
                       bool trustedOwnerOnly, bool text) {
  const LinkKind link = InspectLink(path, base);
  if (link == LinkKind::kForeign) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  // These defaults are the kRead case, the only one that does not create a missing file.
  DWORD rights = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  int crtFlags = _O_RDONLY | _O_BINARY;
  switch (access) {
    case OwnFileAccess::kRead:
      break;
    case OwnFileAccess::kAppend:
      rights = GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      crtFlags = _O_WRONLY | _O_APPEND | _O_BINARY;
      break;
    case OwnFileAccess::kEmpty:
      rights = GENERIC_WRITE;
      // OPEN_ALWAYS keeps existing content, where CREATE_ALWAYS would destroy it before the checks
      // below have run.
      disposition = OPEN_ALWAYS;
      crtFlags = _O_WRONLY | _O_BINARY;
      break;
    case OwnFileAccess::kUpdate:
      rights = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      crtFlags = _O_RDWR | _O_BINARY;
      break;
    case OwnFileAccess::kRestart:
      rights = GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      crtFlags = _O_WRONLY | _O_BINARY;
      break;
  }
  if (text) crtFlags = (crtFlags & ~_O_BINARY) | _O_TEXT;
  // READ_CONTROL for the owner check. A name that was no link when looked at
  // is opened as an entry of its own, so a reparse point put there since is
  // seen below instead of followed.
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (link == LinkKind::kNone ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileA(path.c_str(), rights | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  // The order matters: info is filled by the second call, and later reads of it are guarded by
  // usable. When a link was followed, the attributes are the target's, so the reparse bit only
  // shows for a name opened as its own entry.
  bool usable =
      GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // The owner is read through the open handle, so the answer concerns this very object even if the
  // name has since been given to another.
  if (usable && trustedOwnerOnly) {
    std::vector<unsigned char> file, user, owner;
    usable =
        OwnerOf(h, &file) && ((CurrentUser(&user) && EqualSid(file.data(), user.data())) ||
                              (OwnerOfEntry(base, &owner) && EqualSid(file.data(), owner.data())));
  }
  // Emptied (or cut to its first byte) only once it is known to be a plain
  // file; the file pointer is back at the start either way.
  if (usable && access == OwnFileAccess::kEmpty) usable = SetEndOfFile(h) != 0;
  // Files of 0 or 1 byte are left alone, since setting the end at 1 would lengthen an empty one.
  // The high half is needed too: a file of exactly 4 GiB has high 1 and low 0.
  if (usable && access == OwnFileAccess::kRestart &&
      (info.nFileSizeHigh != 0 || info.nFileSizeLow > 1)) {
    LARGE_INTEGER at{};
    at.QuadPart = 1;
    usable = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) &&
             SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
  }
  if (!usable) {
    // Closed before the error is set, so that CloseHandle cannot replace the code the caller
    // reads.
    CloseHandle(h);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  // Indexed by the numeric value of access, so both rows must follow the order of the enumerators;
  // otherwise the stream's mode would disagree with crtFlags.
  static constexpr const char* kModes[] = {"rb", "ab", "wb", "r+b", "wb"};
  static constexpr const char* kTextModes[] = {"r", "a", "w", "r+", "w"};
  std::FILE* stream = _fdopen(fd, (text ? kTextModes : kModes)[static_cast<int>(access)]);
  if (stream == nullptr) _close(fd);
  return stream;
}

bool SeekOpenFile(std::FILE* stream, uint64_t position) {
  // A larger value would turn negative in the cast to __int64.
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return std::fflush(stream) == 0 &&
         _fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool CutOpenFile(std::FILE* stream, uint64_t length) {
  // Buffered output must reach the file before the cut; written afterwards, it could make the file
  // grow again.
  if (length > static_cast<uint64_t>(INT64_MAX) || std::fflush(stream) != 0) return false;
  // _chsize_s also lengthens, filling with zeros. The stream ends up at the new end: cutting 100
  // bytes to 40 leaves it at position 40.
  return _chsize_s(_fileno(stream), static_cast<__int64>(length)) == 0 &&
         SeekOpenFile(stream, length);
}

}  // namespace platform
