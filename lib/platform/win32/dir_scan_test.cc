// What only the Windows listing shows: the hidden and system attributes.
// The interface's contract is tested for both backends in
// lib/platform/dir_scan_contract_test.cc.
#include "lib/platform/dir_scan.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/dir_scan_test_support.h"

namespace platform {
namespace {

using backend_test::FindEntry;

// Builds files with each mix of the hidden and system attributes in a scratch directory, lists it,
// and checks names, order, flags and sizes. The teardown puts the attributes back to normal before
// the base class's own teardown runs; a name that was not created just makes that call fail, which
// is ignored.
class Win32DirScan : public backend_test::ScratchDirectory {
 protected:
  void TearDown() override {
    for (const char* name : {"hidden.txt", "system.dll", "both.bin"}) {
      SetFileAttributesA((root_ / name).string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    ScratchDirectory::TearDown();
  }
};

TEST_F(Win32DirScan, HiddenAndSystemAttributes) {
  Write("plain.txt", 7);
  Write("hidden.txt", 3);
  Write("system.dll", 0);
  Write("both.bin", 1);
  // The attributes go on after the files are written, since the call needs an existing file.
  ASSERT_TRUE(SetFileAttributesA((root_ / "hidden.txt").string().c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesA((root_ / "system.dll").string().c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesA((root_ / "both.bin").string().c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(root_.string(), &entries));
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  // "." and ".." are part of the listing. The order is by bytes: a dot sorts before letters, and
  // "." before ".." as its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "both.bin", "hidden.txt", "plain.txt",
                                             "system.dll"}));
  // All four combinations of the two flags, so one reported in place of the other would show. The
  // empty system.dll also covers a size of 0.
  struct Expect {
    const char* name;
    bool hidden, system;
    uint64_t size;
  } expected[] = {
      {"plain.txt", false, false, 7},
      {"hidden.txt", true, false, 3},
      {"system.dll", false, true, 0},
      {"both.bin", true, true, 1},
  };
  for (const Expect& x : expected) {
    const DirEntry* e = FindEntry(entries, x.name);
    // Stops the test here, because the checks below dereference the entry.
    ASSERT_NE(e, nullptr) << x.name;
    EXPECT_FALSE(e->is_directory) << x.name;
    EXPECT_EQ(e->hidden, x.hidden) << x.name;
    EXPECT_EQ(e->system, x.system) << x.name;
    EXPECT_EQ(e->size, x.size) << x.name;
    EXPECT_FALSE(e->is_special) << x.name;
  }
}

}  // namespace
}  // namespace platform
