#include "tools/updater/net/http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct HeaderCase {
  const char* name;
  std::string bytes;
  bool found;
  int32_t contentLength;
  int32_t status;
  int32_t headerLength;
};

// Every case runs on an exact-size heap copy without a terminating NUL, so
// that a read past the end shows under AddressSanitizer.
TEST(ParseResponseHeader, Cases) {
  const HeaderCase cases[] = {
      {"status and length", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nbody", true, 12, 200, 39},
      {"404 with empty body", "HTTP/1.0 404 Not Found\r\n\r\n", true, -1, 404, 26},
      {"lower-case name ignored", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", true, -1, 200,
       38},
      {"no blank after colon", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\n", true, -1, 200, 37},
      {"later lines win",
       "HTTP/1.0 301 X\r\nContent-Length: 1\r\nHTTP/1.0 204 Y\r\n"
       "Content-Length: 7\r\n\r\n",
       true, 7, 204, 72},
      {"LF-only lines have no blank line", "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", false, -1,
       200, 0},
      {"no status line", "Content-Length: 4\r\n\r\nabcd", true, 4, 0, 21},
      {"empty line first", "\r\nHTTP/1.0 200 OK\r\n", true, -1, 0, 2},
      {"NUL ends the scan", std::string("HTTP/1.0 200 OK\r\n\0\r\n\r\n", 23), false, -1, 200, 0},
      {"header cut short", "HTTP/1.0 200 OK\r\nContent-Le", false, -1, 200, 0},
      {"cut after CR", "HTTP/1.0 200 OK\r", false, -1, 200, 0},
      {"short status line", "HTTP/1.0\r\n\r\n", true, -1, 0, 12},
      {"status digits at the very end", "HTTP/1.0 2", false, -1, 2, 0},
      {"huge length saturates", "Content-Length: 99999999999999999999\r\n\r\n", true, INT32_MAX, 0,
       40},
      {"negative length", "Content-Length: -5\r\n\r\n", true, -5, 0, 22},
      {"length digits at the very end", "Content-Length: 123", false, 123, 0, 0},
      {"empty", "", false, -1, 0, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    ResponseHeader h;
    EXPECT_EQ(parseResponseHeader(exact.get(), static_cast<int32_t>(c.bytes.size()), &h), c.found);
    EXPECT_EQ(h.contentLength, c.contentLength);
    EXPECT_EQ(h.statusCode, c.status);
    EXPECT_EQ(h.headerLength, c.headerLength);
  }
}

TEST(FindHeaderEnd, FirstBlankLineBeforeAnyNul) {
  const struct {
    std::string bytes;
    int32_t at;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nbody\r\n\r\n", 15},
      {"\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\n\nbody", -1},
      {std::string("HTTP/1.0 200\0\r\n\r\n", 17), -1},
      {"HTTP/1.0 200 OK\r\n\r", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    EXPECT_EQ(findHeaderEnd(exact.get(), static_cast<int32_t>(c.bytes.size())), c.at);
  }
  EXPECT_EQ(findHeaderEnd(nullptr, 10), -1);
}

}  // namespace
