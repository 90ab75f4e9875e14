// The text helpers of the download layer: field splitting, download
// addresses, decimal numbers and the unique suffix. No network here.
#include <climits>
#include <cstdio>

#include "lib/platform/system.h"
#include "tools/updater/engine/download.h"

// The separator appended to the copy closes the last field like the others. For "a;b" and n = 1
// the copy is "a;b;", the loop leaves from at 2, and the next separator at 3 ends "b". With n = 2,
// from reaches the end, no separator follows, and the result is empty.
std::string splitField(std::string_view text, char separator, int32_t n) {
  std::string rest(text);
  rest += separator;
  size_t from = 0;
  for (int32_t i = 0; i < n; ++i) {
    size_t at = rest.find(separator, from);
    if (from >= rest.size() || at == std::string::npos) break;
    from = at + 1;
  }
  size_t at = rest.find(separator, from);
  if (at == std::string::npos) return std::string();
  return rest.substr(from, at - from);
}

int32_t decimalPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2147483648 keeps the next multiplication inside 64 bits and still lets
    // a negative number reach INT32_MIN.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// The colon is sought only before the first slash, so "h/a:b" keeps port 80. Without a slash *out
// is left untouched.
bool splitDownloadUrl(std::string_view url, DownloadAddress* out) {
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = url.substr(0, slash);
  out->port = 80;
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    out->port = decimalPrefix(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  out->host = std::string(host);
  out->path = std::string(url.substr(slash));
  return true;
}

void uniqueSuffix(std::string* out) {
  uint64_t counter = platform::PerformanceCounterNs();
  char buffer[128];
  // Each part prints at most eight digits, so the text fits the buffer.
  std::snprintf(buffer, sizeof buffer, "%x%x%x", static_cast<unsigned>(platform::TickCount()),
                static_cast<unsigned>(counter & 0xFFFFFFFFu), static_cast<unsigned>(counter >> 32));
  *out = buffer;
}
