// std::filesystem::copy_file for the Windows build. The one of MinGW's
// libstdc++ 12 refuses copies with "File exists" (seen under Wine: to a new
// file as well as over an old one), and the launcher copies files with it
// (the updater's self-renewal, the game launch). windows.cmake links every
// call of the error_code form to this function (-Wl,--wrap); it keeps the
// standard's meaning of the options.
#include <windows.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::error_code FromWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
  }
  return std::error_code(static_cast<int>(error), std::system_category());
}

// Volume and file index: what tells that two names are one file.
bool Identity(const fs::path& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(file, info) != 0;
  CloseHandle(file);
  return ok;
}

bool Has(fs::copy_options options, fs::copy_options flag) {
  return (options & flag) != fs::copy_options::none;
}

}  // namespace

extern "C" bool
__wrap__ZNSt10filesystem9copy_fileERKNS_7__cxx114pathES3_NS_12copy_optionsERSt10error_code(
    const fs::path& from, const fs::path& to, fs::copy_options options,
    std::error_code& ec) noexcept {
  ec.clear();
  const DWORD from_attributes = GetFileAttributesW(from.c_str());
  if (from_attributes == INVALID_FILE_ATTRIBUTES) {
    ec = FromWindows(GetLastError());
    return false;
  }
  if (from_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    ec = std::make_error_code(std::errc::invalid_argument);  // not a regular file
    return false;
  }
  const DWORD to_attributes = GetFileAttributesW(to.c_str());
  if (to_attributes != INVALID_FILE_ATTRIBUTES) {
    if (to_attributes & FILE_ATTRIBUTE_DIRECTORY) {
      ec = std::make_error_code(std::errc::is_a_directory);
      return false;
    }
    BY_HANDLE_FILE_INFORMATION a, b;
    if (Identity(from, &a) && Identity(to, &b) &&
        a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
        a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow) {
      ec = std::make_error_code(std::errc::file_exists);  // one file under two names
      return false;
    }
    if (Has(options, fs::copy_options::skip_existing)) return false;
    if (Has(options, fs::copy_options::update_existing)) {
      if (CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) <= 0) return false;
    } else if (!Has(options, fs::copy_options::overwrite_existing)) {
      ec = std::make_error_code(std::errc::file_exists);
      return false;
    }
  }
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    ec = FromWindows(GetLastError());
    return false;
  }
  return true;
}
