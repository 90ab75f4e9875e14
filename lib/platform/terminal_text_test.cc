/*
 * Runs a table of texts through TerminalText with the separator ": " and compares both the line
 * and the reported column count.
 */
#include "lib/platform/terminal_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  const char* name;
  std::u16string text;
  LineFeeds line_feeds;
  size_t max_columns;
  std::string want;
  // Counts characters, not bytes: the case with each UTF-8 width yields nine bytes but three
  // columns.
  size_t want_columns;
};

TEST(TerminalTextTest, MakesOneLine) {
  // Each separator adds two columns, so four line feeds and two letters make 10 under kEach. The
  // literal is split after \x85 because the hex escape would otherwise take in the following c.
  const Case cases[] = {
      {"joined lines", u"a\nb", LineFeeds::kJoin, SIZE_MAX, "a: b", 4},
      {"empty lines left out", u"\na\n\n\nb\n", LineFeeds::kJoin, SIZE_MAX, "a: b", 4},
      {"every line feed", u"\na\n\nb\n", LineFeeds::kEach, SIZE_MAX, ": a: : b: ", 10},
      {"controls dropped",
       u"a\tb\x1b\x7f\x85"
       u"c",
       LineFeeds::kJoin, SIZE_MAX, "abc", 3},
      {"utf-8 of each width", u"\u00e4\u20ac\U0001F600", LineFeeds::kJoin, SIZE_MAX,
       "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", 3},
      {"lone surrogates dropped", std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)},
       LineFeeds::kJoin, SIZE_MAX, "ab", 2},
      {"cut at the columns", u"abcdef", LineFeeds::kJoin, 4, "abcd", 4},
      {"separator counted and cut", u"ab\ncd", LineFeeds::kJoin, 3, "ab:", 3},
      {"no dangling separator", u"ab\n", LineFeeds::kJoin, 3, "ab", 2},
  };
  for (const Case& c : cases) {
    size_t columns = 0;
    EXPECT_EQ(TerminalText(c.text, ": ", c.line_feeds, c.max_columns, &columns), c.want) << c.name;
    EXPECT_EQ(columns, c.want_columns) << c.name;
  }
}

}  // namespace
}  // namespace platform
