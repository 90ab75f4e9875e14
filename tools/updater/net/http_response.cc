/*
 * Picks single values out of raw response bytes in place, with no allocation and no state kept
 * between calls. parseResponseHeader walks the lines and stores what it meets straight into the
 * caller's struct, so a false result can still leave a status or length behind. findContentRange
 * walks lines in a similar way, but hands the value to parseContentRange and writes its result
 * only on success. Numbers go through two readers: decimalAt is lenient and clamps, while digitsAt
 * accepts nothing but digits that fit.
 */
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
      // A negative value keeps a magnitude of 2147483648, one more than INT32_MAX, so that the
      // negation below gives exactly INT32_MIN.
      value = negative ? int64_t{INT32_MAX} + 1 : INT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool startsWith(const char* line, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // The size test comes first, so memcmp never reads past a buffer that ends inside the prefix.
  return static_cast<size_t>(end - line) >= n && std::memcmp(line, prefix, n) == 0;
}

}  // namespace

bool parseResponseHeader(const char* buffer, int32_t length, ResponseHeader* header) {
  if (buffer == nullptr || length <= 0) return false;
  const char* end = buffer + length;
  // 64 bits wide because stepping over a CR LF near the end of a buffer of INT32_MAX bytes would
  // overflow int32.
  int64_t at = 0;  // start of the current line
  for (;;) {
    if (at >= length || buffer[at] == '\0') return false;
    const char* line = buffer + at;
    if (*line == '\r') {
      header->headerLength = static_cast<int32_t>(at + 2);
      return true;
    }
    // Matched with case and with the blank, 16 characters in all; "content-length: 5" is passed
    // over like any other line.
    if (startsWith(line, end, "Content-Length: ")) {
      header->contentLength = decimalAt(line + 16, end);
    } else if (startsWith(line, end, "HTTP/")) {
      // The code starts after the 9 characters of "HTTP/1.0 ", so at least 10 bytes must remain to
      // read a digit: "HTTP/1.0 2" gives 2.
      header->statusCode = length - at > 9 ? decimalAt(line + 9, end) : 0;
    }
    int64_t cr = at;
    while (cr < length && buffer[cr] != '\0' && buffer[cr] != '\r') ++cr;
    if (cr >= length || buffer[cr] != '\r') return false;
    // May land beyond the end when the buffer stops right after the CR; the test at the top of the
    // loop then returns false.
    at = cr + 2;
  }
}

int32_t findHeaderEnd(const char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return -1;
  const void* nul = std::memchr(buffer, '\0', static_cast<size_t>(length));
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer)
                       : static_cast<size_t>(length);
  // Written as i + 4 <= n because n - 4 would wrap round for texts shorter than four bytes.
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (buffer[i] == '\r' && buffer[i + 1] == '\n' && buffer[i + 2] == '\r' &&
        buffer[i + 3] == '\n') {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Plain decimal digits in [p, end) as an int64; false when empty, when
// anything but a digit occurs, or on overflow.
bool digitsAt(const char* p, const char* end, int64_t* value) {
  if (p >= end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    // Tests before multiplying: with v at 922337203685477580 a next digit of 7 still fits and
    // gives INT64_MAX, while 8 is refused.
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool equalsIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool parseContentRange(const char* value, int32_t length, ContentRange* range) {
  if (value == nullptr || length <= 0) return false;
  const char* p = value;
  const char* end = value + length;
  while (p < end && isBlank(*p)) ++p;
  while (end > p && isBlank(end[-1])) --end;
  static constexpr char kUnit[] = "bytes ";
  constexpr size_t kUnitLength = sizeof kUnit - 1;
  if (static_cast<size_t>(end - p) < kUnitLength || std::memcmp(p, kUnit, kUnitLength) != 0) {
    return false;
  }
  p += kUnitLength;
  const char* dash = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
  if (dash == nullptr) return false;
  // Splits at the first '-' and the first '/' after it. Surplus characters stay in one of the
  // three pieces, where digitsAt refuses them: "1-2/3,4-5/6" leaves "3,4-5/6" as the total.
  const char* slash =
      static_cast<const char*>(std::memchr(dash, '/', static_cast<size_t>(end - dash)));
  if (slash == nullptr) return false;
  ContentRange r;
  if (!digitsAt(p, dash, &r.first) || !digitsAt(dash + 1, slash, &r.last) ||
      !digitsAt(slash + 1, end, &r.total)) {
    return false;
  }
  if (r.first > r.last || r.last >= r.total) return false;
  *range = r;
  return true;
}

// The walk does not stop at a blank line, so headerLength must end with the header, or body bytes
// would be searched too.
int findContentRange(const char* buffer, int32_t headerLength, ContentRange* range) {
  if (buffer == nullptr || headerLength <= 0) return 0;
  static constexpr char kName[] = "content-range:";
  constexpr size_t kNameLength = sizeof kName - 1;
  const char* end = buffer + headerLength;
  int found = 0;
  ContentRange r;
  for (const char* line = buffer; line < end;) {
    const char* cr = line;
    while (cr < end && *cr != '\r') ++cr;
    if (static_cast<size_t>(cr - line) >= kNameLength &&
        equalsIgnoringCase(line, kName, kNameLength)) {
      const char* value = line + kNameLength;
      // A second line fails before its value is looked at, even when it repeats the first one
      // exactly.
      if (found > 0 || !parseContentRange(value, static_cast<int32_t>(cr - value), &r)) return -1;
      found = 1;
    }
    // Leaves before the pointer could be moved past the end, which also covers a last line without
    // CR.
    if (end - cr < 2) break;
    line = cr + 2;
  }
  if (found) *range = r;
  return found;
}
