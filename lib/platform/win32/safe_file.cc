#include "lib/platform/safe_file.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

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
  if (ok) {
    const unsigned char* bytes = static_cast<const unsigned char*>(owner);
    sid->assign(bytes, bytes + GetLengthSid(owner));
  }
  LocalFree(descriptor);
  return ok;
}

// The entry itself, not what a reparse point leads to.
bool OwnerOfEntry(const std::string& path, std::vector<unsigned char>* sid) {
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
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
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
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DeleteFileA(path.c_str());
  }
  // CREATE_NEW fails on any existing name, a link included.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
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

}  // namespace platform
