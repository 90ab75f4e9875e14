#include "lib/platform/disk_space.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

std::wstring wideOf(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
  return std::wstring(wide.data());
}

}  // namespace

bool QueryDiskSpace(const std::string& directory, DiskSpace* out) {
  *out = DiskSpace();
  const std::wstring path = wideOf(directory.empty() ? std::string(".") : directory);
  if (path.empty()) return false;
  // The free bytes the caller may use: quotas are taken into account.
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, &total, &totalFree)) return false;
  out->freeBytes = freeToCaller.QuadPart;
  // The cluster is the unit of allocation; it is asked of the volume's root.
  wchar_t root[MAX_PATH + 1];
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) &&
      GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
      sectorsPerCluster != 0 && bytesPerSector != 0) {
    out->blockBytes = uint64_t{sectorsPerCluster} * bytesPerSector;
  }
  return true;
}

}  // namespace platform
