// The resources linked into updater.exe: icon 132, the manifest, and the
// string tables under their language ids with the same texts as the
// compiled-in tables.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Maps the program named by NORVANE_UPDATER as plain data, so its resources can be read without
// running any of its code. TearDown also runs after a failed SetUp, hence its null check.
class UpdaterResources : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("NORVANE_UPDATER");
    ASSERT_NE(path, nullptr);
    module_ = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << path;
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // String `id` of block 1 (ids 0 to 15) in `language`, or "<none>".
  std::u16string TableString(WORD language, int id) {
    HRSRC found = FindResourceExW(module_, reinterpret_cast<LPCWSTR>(RT_STRING),
                                  MAKEINTRESOURCEW(1), language);
    if (found == nullptr) return u"<none>";
    const auto* data = static_cast<const uint16_t*>(LockResource(LoadResource(module_, found)));
    // Each string is a length word followed by that many UTF-16 units, with no terminator, and an
    // unused id is a single 0. With "ab" at id 0 and nothing at 1, id 2 starts at word 3 + 1 = 4.
    // The id must stay within 0 to 15, because nothing stops the walk at the block's end.
    for (int i = 0; i < id; ++i) data += 1 + data[0];  // counted strings
    return std::u16string(reinterpret_cast<const char16_t*>(data + 1), data[0]);
  }
  HMODULE module_ = nullptr;
};

TEST_F(UpdaterResources, IconAndManifest) {
  EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(132), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON)),
            nullptr);
  EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST)),
            nullptr);
}

TEST_F(UpdaterResources, StringTablesUnderTheirLanguageIds) {
  struct Case {
    WORD language;
    int id;
    const char16_t* text;
  } cases[] = {
      {0, 0, u"Checking Version"},      {0, 12, u"Remaining"},
      {7, 0, u"\u00dcberpr\u00fcfe Version"}, {7, 7, u"\u00dcberspringen"},
      {12, 3, u"Une erreur est survenue."}, {16, 2, u"Play"},
      {512, 6, u"Pachets"},
      {7, 13, u"Nicht genug Speicherplatz in %3: das Update braucht %1, frei sind %2."},
      {12, 13, u"Espace disque insuffisant dans %3 : la mise \u00e0 jour demande %1, %2 libres."},
      {16, 14, u"The update information has expired or is missing. Please check your connection later."},
      {7, 15, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TableString(c.language, c.id), c.text) << c.language << "/" << c.id;
  }
}

}  // namespace
