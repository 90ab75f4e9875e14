/*
 * Checks on literal text how hash list lines are cut, split and written, and that a written line
 * splits back into the same hash and name.
 */
#include "tools/updater/release/hash_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects the cut lines as copies, calling until the position reaches the end of the text.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t position = 0;
  std::string_view line;
  while (nextHashListLine(text, &position, &line)) out.emplace_back(line);
  return out;
}

TEST(HashList, LinesKeepTheirEndsAndLongOnesContinue) {
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  EXPECT_EQ(lines("a b\r\nc d\r\n\r\n"), (std::vector<std::string>{"a b\r\n", "c d\r\n", "\r\n"}));
  EXPECT_EQ(lines("a b\r\nlast"), (std::vector<std::string>{"a b\r\n", "last"}));
  // 2058 characters in all: the first cut takes 2047, the second the remaining 10 and the feed.
  const std::string longLine = std::string(kHashListLineLimit + 10, 'x') + "\n";
  EXPECT_EQ(lines(longLine), (std::vector<std::string>{std::string(kHashListLineLimit, 'x'),
                                                       std::string(10, 'x') + "\n"}));
}

TEST(HashList, SplitsAtBlanksCrAndLf) {
  struct Case {
    const char* line;
    int tokens;
    const char* hash;
    const char* name;
  } cases[] = {
      {"abc dir/file\r\n", 2, "abc", "dir/file"},
      {"  abc   name  extra more\r\n", 2, "abc", "name"},
      {"0 empty.txt\r\n", 2, "0", "empty.txt"},
      {"abc\r\n", 1, "abc", ""},
      {"abc \r\n", 1, "abc", ""},
      {"\r\n", 0, "", ""},
      {"   \r\n", 0, "", ""},
      {"", 0, "", ""},
      {"a\tb c", 2, "a\tb", "c"},  // a tab is no separator here
  };
  for (const Case& c : cases) {
    std::string_view hash, name;
    EXPECT_EQ(splitHashListLine(c.line, &hash, &name), c.tokens) << c.line;
    EXPECT_EQ(hash, c.hash) << c.line;
    // With no token found the name is not written, and with one it is merely empty, so it is
    // compared only when both are there.
    if (c.tokens == 2) {
      EXPECT_EQ(name, c.name) << c.line;
    }
  }
}

TEST(HashList, WrittenLineReadsBack) {
  const std::string line = hashListLine("0", "a/b.dat");
  EXPECT_EQ(line, "0 a/b.dat\r\n");
  // Both views point into `line`, which must outlive them.
  std::string_view hash, name;
  ASSERT_EQ(splitHashListLine(line, &hash, &name), 2);
  EXPECT_EQ(hash, "0");
  EXPECT_EQ(name, "a/b.dat");
}

}  // namespace
