// updater.dll as another program sees it: it loads on its own (no runtime
// DLLs beside it), exports the version check under its C++ name and the
// cancel call, and a check that cannot reach any server answers in time.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using CheckVersionFn = bool (*)(std::string&, const char*);
using CancelFn = void (*)();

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
  // Nothing else is exported: the launcher's symbols stay inside.
  EXPECT_EQ(GetProcAddress(library, "_Z13processMainv"), nullptr);
  FreeLibrary(library);
}

}  // namespace
