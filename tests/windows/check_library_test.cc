// updater.dll as another program sees it: it loads on its own (no runtime
// DLLs beside it), exports the version check under its C++ name and the
// cancel call, and the C interface under its plain names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace {

using CheckVersionFn = bool (*)(std::string&, const char*);
using CancelFn = void (*)();
using CCheckFn = int (*)(const char*, char*, size_t);

TEST(UpdaterLibrary, ExportsTheVersionCheck) {
  const char* path = std::getenv("NORVANE_UPDATER_DLL");
  ASSERT_NE(path, nullptr);
  HMODULE library = LoadLibraryA(path);
  ASSERT_NE(library, nullptr) << path << " error " << GetLastError();
  // Through void(*)(): the one function type every other may be cast from.
  auto check = reinterpret_cast<CheckVersionFn>(reinterpret_cast<void (*)()>(GetProcAddress(
      library, "_Z12CheckVersionRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKc")));
  auto cancel = reinterpret_cast<CancelFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "_Z18CancelCheckVersionv")));
  EXPECT_NE(check, nullptr);
  ASSERT_NE(cancel, nullptr);
  cancel();  // only sets a flag; harmless without a running check
  auto cCheck = reinterpret_cast<CCheckFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "norvane_check_version")));
  ASSERT_NE(cCheck, nullptr);
  EXPECT_NE(GetProcAddress(library, "norvane_cancel_check"), nullptr);
  // Refused before any run (the answers of a run: the c_interface scenario).
  char hash[33] = "stale";
  EXPECT_EQ(cCheck("updater.exe -language en -check", hash, 32), -1);  // a byte short
  EXPECT_EQ(hash[0], '\0');
  // Nothing else is exported: the launcher's symbols stay inside.
  EXPECT_EQ(GetProcAddress(library, "_Z13processMainv"), nullptr);
  FreeLibrary(library);
}

}  // namespace
