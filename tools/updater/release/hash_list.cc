/*
 * Reads and writes hash list lines; reading copies nothing, so the lines and tokens handed out are
 * views that last only as long as the caller's text.
 */
#include "tools/updater/release/hash_list.h"

bool nextHashListLine(std::string_view text, size_t* position, std::string_view* line) {
  if (*position >= text.size()) return false;
  const std::string_view rest = text.substr(*position);
  size_t length = rest.find('\n');
  length = length == std::string_view::npos ? rest.size() : length + 1;
  // The line feed counts towards the limit: 2047 characters and a feed come back as 2047
  // characters, then a lone feed.
  if (length > kHashListLineLimit) length = kHashListLineLimit;
  *line = rest.substr(0, length);
  *position += length;
  return true;
}

namespace {
bool isSeparator(char c) { return c == ' ' || c == '\r' || c == '\n'; }

std::string_view nextToken(std::string_view line, size_t* at) {
  while (*at < line.size() && isSeparator(line[*at])) ++*at;
  const size_t start = *at;
  while (*at < line.size() && !isSeparator(line[*at])) ++*at;
  return line.substr(start, *at - start);
}
}  // namespace

int splitHashListLine(std::string_view line, std::string_view* hash, std::string_view* name) {
  size_t at = 0;
  *hash = nextToken(line, &at);
  // Returns before `name` is set, so with 0 the caller's old value stays in it.
  if (hash->empty()) return 0;
  *name = nextToken(line, &at);
  return name->empty() ? 1 : 2;
}

std::string hashListLine(std::string_view hash, std::string_view name) {
  std::string line;
  line.reserve(hash.size() + name.size() + 3);
  line.append(hash).append(" ").append(name).append("\r\n");
  return line;
}
