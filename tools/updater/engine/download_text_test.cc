/*
 * Checks the text helpers of the download layer and the proxy setting parser. The parsers run over
 * tables of input and expected result, which fix the edge cases: missing fields, absent or
 * unreadable ports, numbers out of range. The suffix has no fixed value, so its test looks at the
 * alphabet and at repeats instead.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/updater/engine/download.h"
#include "tools/updater/engine/proxy.h"

namespace {

// An index past the end and a field that is really empty both give "", so a caller cannot tell
// them apart by the result.
TEST(SplitField, FieldsAndPastTheEnd) {
  struct Case {
    const char* text;
    char separator;
    int n;
    const char* field;
  } cases[] = {
      {"a;b", ';', 0, "a"},   {"a;b", ';', 1, "b"}, {"a;b", ';', 2, ""},   {"a;b", ';', 99, ""},
      {"", ';', 0, ""},       {"a;;b", ';', 1, ""}, {"a;;b", ';', 2, "b"}, {"h:80", ':', 1, "80"},
      {"abc", ';', 0, "abc"}, {";x", ';', 0, ""},   {";x", ';', 1, "x"},   {"a;b;", ';', 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitField(c.text, c.separator, c.n), c.field) << "'" << c.text << "' field " << c.n;
  }
}

TEST(DownloadUrl, HostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"host/x/y", "host", 80, "/x/y"},
      {"host:8081/x", "host", 8081, "/x"},
      {"h/a:b", "h", 80, "/a:b"},  // a colon after the first slash is part of the path
      {"h:/x", "h", 0, "/x"},
      {"h:12ab/x?q=1", "h", 12, "/x?q=1"},
      {"/only/path", "", 80, "/only/path"},
      {"h:99999999999999/x", "h", 2147483647, "/x"},
  };
  // A failed split ends the test here, because the fields compared below would not have been
  // filled in.
  for (const Case& c : cases) {
    DownloadAddress a;
    ASSERT_TRUE(splitDownloadUrl(c.url, &a)) << c.url;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.path, c.path) << c.url;
  }
  DownloadAddress a;
  EXPECT_FALSE(splitDownloadUrl("no-slash:80", &a));
  EXPECT_FALSE(splitDownloadUrl("", &a));
}

TEST(DecimalPrefix, ReadsLikeAtoiWithoutOverflow) {
  EXPECT_EQ(decimalPrefix("3128"), 3128);
  EXPECT_EQ(decimalPrefix(" 42x"), 42);
  EXPECT_EQ(decimalPrefix("-7"), -7);
  EXPECT_EQ(decimalPrefix("x1"), 0);
  EXPECT_EQ(decimalPrefix(""), 0);
  // The negative limit is one further from zero than the positive one, so clamping must not stop
  // at 2147483647 before the sign is applied.
  EXPECT_EQ(decimalPrefix("-99999999999"), INT32_MIN);
}

TEST(ProxyServerText, SingleAddressesAndProtocolLists) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"host:3128", "host", 3128},
      {"bare", "bare", 8080},
      {"ftp=f:21;http=web:3128;https=s:443", "web", 3128},
      {"ftp=f:21;HTTP=caps:81;https=s:443", "caps", 81},
      {"ftp=f:21;https=s:443;socks=k:1080", "", 0},  // no http entry: no host
      {"http=plain", "plain", 8080},
      {"ftp=f:21;;http=after-gap:1", "", 0},  // an empty entry ends the list
      {"", "", 0},
      {"h:notaport", "h", 0},
  };
  // The table separates two cases: no port gives 8080, while a port that is not a number gives 0.
  for (const Case& c : cases) {
    ProxyAddress p = parseProxyServer(c.text);
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
  }
}

TEST(UniqueSuffix, LowercaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s;
    uniqueSuffix(&s);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  // The set drops duplicates, so 100 entries mean that no two calls agreed, even those made within
  // the same clock tick.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
