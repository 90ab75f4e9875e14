/*
 * Table-driven tests of the four header functions, each table listing input bytes next to the
 * expected result. Each loop copies the bytes to a fresh heap block, passes the length separately
 * and starts from a default-constructed result where there is one. The expected values on failure
 * therefore matter as well: parseResponseHeader may leave fields it had already read, while the
 * two Content-Range functions must leave the defaults of -1. SCOPED_TRACE names the failing row.
 */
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
  // headerLength counts through the blank line: in the first row 17 bytes of status line, 20 of
  // Content-Length line and 2 of blank line make 39. In the LF-only row the whole text is one
  // line, as only CR ends a line; its status is read, but the length is not at a line start and
  // stays -1. Rows with an embedded NUL pass an explicit byte count, since std::string would
  // otherwise stop at that NUL.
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
    // Compared for failed scans too: "Content-Length: 123" without a line end returns false, yet
    // leaves 123 in the field.
    EXPECT_EQ(h.contentLength, c.contentLength);
    EXPECT_EQ(h.statusCode, c.status);
    EXPECT_EQ(h.headerLength, c.headerLength);
  }
}

// The expected offset is that of the first CR, not of the body: "HTTP/1.0 200 OK" is 15 characters
// long, so the result is 15. A later blank line in the body must not change it, and a NUL before
// the blank line hides it.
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
  // A null buffer with a positive length has to be caught by the pointer test, since the length
  // test lets it through.
  EXPECT_EQ(findHeaderEnd(nullptr, 10), -1);
}

TEST(ParseContentRange, StrictValues) {
  // The row ending in 9223372036854775807 holds the largest total that fits in int64, with the
  // largest last byte allowed below it. Blanks pass only around the value: in "bytes  1-2/3" the
  // second blank falls into the first number and is refused. The unit is compared with case, so
  // "Bytes" fails.
  const struct {
    std::string value;
    bool valid;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"  bytes 5-9/10\t", true, 5, 9, 10},
      {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806,
       9223372036854775807},
      {"bytes 0-1/99999999999999999999", false, -1, -1, -1},  // overflow
      {"bytes 100-199/*", false, -1, -1, -1},
      {"bytes */200", false, -1, -1, -1},
      {"bytes 200-100/300", false, -1, -1, -1},  // first after last
      {"bytes 100-200/200", false, -1, -1, -1},  // last not inside the whole
      {"bytes 100-199", false, -1, -1, -1},
      {"bytes 100/200", false, -1, -1, -1},
      {"bytes -100-199/200", false, -1, -1, -1},
      {"bytes +1-2/3", false, -1, -1, -1},
      {"bytes 1 -2/3", false, -1, -1, -1},
      {"bytes 1-2/3,4-5/6", false, -1, -1, -1},
      {"bytes  1-2/3", false, -1, -1, -1},
      {"Bytes 1-2/3", false, -1, -1, -1},
      {"items 1-2/3", false, -1, -1, -1},
      {"bytes 1-2/3x", false, -1, -1, -1},
      {"bytes 0x1-2/3", false, -1, -1, -1},
      {"bytes -/", false, -1, -1, -1},
      {"", false, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::unique_ptr<char[]> exact(new char[c.value.size() + 1]);
    std::copy(c.value.begin(), c.value.end(), exact.get());
    ContentRange r;
    // ASSERT ends the whole test at the first wrong verdict, so the fields below are compared only
    // when the verdict was right.
    ASSERT_EQ(parseContentRange(exact.get(), static_cast<int32_t>(c.value.size()), &r), c.valid);
    if (c.valid) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
      EXPECT_EQ(r.total, c.total);
    } else {
      EXPECT_EQ(r.first, -1);  // untouched
    }
  }
}

TEST(FindContentRange, OneLineOfAnyCase) {
  // first is -1 in the rows with result 0 or -1, which checks that the range was not written. This
  // matters most for the repeated line, where the first value had already parsed well.
  // "X-Content-Range" gives 0 because the name must begin the line.
  const struct {
    std::string header;
    int result;
    int64_t first;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n\r\n", 1, 10},
      {"HTTP/1.1 206 Partial Content\r\ncontent-range:bytes 3-19/20\r\n\r\n", 1, 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", 0, -1},
      {"HTTP/1.1 206 X\r\nContent-Range: bytes 1-2/3\r\nContent-Range: bytes 1-2/3\r\n\r\n", -1,
       -1},
      {"HTTP/1.1 206 X\r\nContent-Range: bytes 5-2/3\r\n\r\n", -1, -1},
      {"HTTP/1.1 206 X\r\nContent-Range:\r\n\r\n", -1, -1},
      {"HTTP/1.1 206 X\r\nX-Content-Range: bytes 1-2/3\r\n\r\n", 0, -1},
      {"HTTP/1.1 206 X\r\nContent-Range: bytes 1-2/3", 1, 1},  // cut: the value runs to the end
      {"", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::unique_ptr<char[]> exact(new char[c.header.size() + 1]);
    std::copy(c.header.begin(), c.header.end(), exact.get());
    // A fresh object for each row, so a value from the row before cannot pass for a result.
    ContentRange r;
    EXPECT_EQ(findContentRange(exact.get(), static_cast<int32_t>(c.header.size()), &r), c.result);
    EXPECT_EQ(r.first, c.first);
  }
}

}  // namespace
