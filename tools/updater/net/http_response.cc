#include "tools/updater/net/http_response.h"

#include <cstring>

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The C library's decimal conversion (white space, a sign, digits), held to
// the buffer and saturated at the limits of int32 instead of overflowing.
int32_t decimalAt(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) {
      value = negative ? int64_t{INT32_MAX} + 1 : INT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool startsWith(const char* line, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return static_cast<size_t>(end - line) >= n && std::memcmp(line, prefix, n) == 0;
}

}  // namespace

bool parseResponseHeader(const char* buffer, int32_t length, ResponseHeader* header) {
  if (buffer == nullptr || length <= 0) return false;
  const char* end = buffer + length;
  int64_t at = 0;  // start of the current line
  for (;;) {
    if (at >= length || buffer[at] == '\0') return false;
    const char* line = buffer + at;
    if (*line == '\r') {
      header->headerLength = static_cast<int32_t>(at + 2);
      return true;
    }
    if (startsWith(line, end, "Content-Length: ")) {
      header->contentLength = decimalAt(line + 16, end);
    } else if (startsWith(line, end, "HTTP/")) {
      header->statusCode = length - at > 9 ? decimalAt(line + 9, end) : 0;
    }
    int64_t cr = at;
    while (cr < length && buffer[cr] != '\0' && buffer[cr] != '\r') ++cr;
    if (cr >= length || buffer[cr] != '\r') return false;
    at = cr + 2;
  }
}

int32_t findHeaderEnd(const char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return -1;
  const void* nul = std::memchr(buffer, '\0', static_cast<size_t>(length));
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer)
                       : static_cast<size_t>(length);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (buffer[i] == '\r' && buffer[i + 1] == '\n' && buffer[i + 2] == '\r' &&
        buffer[i + 3] == '\n') {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}
