#include "lib/platform/file_identity.h"

#include <windows.h>

namespace platform {
namespace {

// FILETIME and LARGE_INTEGER times count 100 ns from 1601-01-01.
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;

int64_t unixNanoseconds(uint64_t ticks) {
  if (ticks == 0) return 0;
  return (static_cast<int64_t>(ticks) - kTicksFrom1601To1970) * 100;
}

uint64_t join(DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; }

}  // namespace

IdentityScheme CurrentIdentityScheme() { return IdentityScheme::kWindowsHandle; }

bool QueryFileIdentity(const std::string& path, FileIdentity* out) {
  *out = FileIdentity();
  // Attributes only: no read access is asked for, so a file another program
  // holds open for writing can still be looked at; the reparse point itself
  // is opened, not what it leads to.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return false;
  }
  FILE_BASIC_INFO basic;
  const bool haveBasic =
      GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out->kind = FileKind::kLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out->kind = FileKind::kDirectory;
  } else if (type == FILE_TYPE_DISK) {
    out->kind = FileKind::kRegular;
  } else {
    out->kind = FileKind::kOther;
  }
  out->size = join(info.nFileSizeHigh, info.nFileSizeLow);
  out->mtime_ns =
      unixNanoseconds(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  out->ctime_ns = haveBasic ? unixNanoseconds(static_cast<uint64_t>(basic.ChangeTime.QuadPart)) : 0;
  out->file_id = join(info.nFileIndexHigh, info.nFileIndexLow);
  out->volume = info.dwVolumeSerialNumber;
  return true;
}

}  // namespace platform
