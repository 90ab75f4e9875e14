/*
 * Parses a version file in place, line by line. LineCutter cuts the caller's buffer into lines,
 * readVersionFile takes the first five as the header and the rest as packet blocks, and nextWord
 * splits a block's first line into hash, URL and size. A block ends at an empty line and is then
 * moved to the caller's list. The first fault ends the reading through fail(), which marks the
 * result as bad.
 */
#include "tools/updater/formats/version_file.h"

#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr char kMagic[] = "MagicVersionFile";
constexpr int kHeaderLines = 5;

// strtok(text, "\r") followed by dropping one leading LF from every token:
// runs of CRs separate like one, no empty token is returned, but a token made
// of a lone LF becomes an empty line.
class LineCutter {
 public:
  // Lines point into the caller's buffer, which must be writable, zero-terminated and outlive
  // them.
  explicit LineCutter(char* text) : p_(text) {}
  char* next() {
    while (*p_ == '\r') ++p_;
    if (*p_ == '\0') return nullptr;
    char* start = p_;
    while (*p_ != '\0' && *p_ != '\r') ++p_;
    if (*p_ == '\r') *p_++ = '\0';
    // For "a\r\n\r\nb" the tokens are "a", a lone LF that becomes "", and "b"; that empty line is
    // what ends a packet block.
    if (*start == '\n') ++start;
    return start;
  }

 private:
  char* p_;
};

// atoi without its undefined overflow: leading C whitespace, a sign, digits;
// values beyond 32 bits saturate.
int32_t atoi32(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    // Clamped after each digit, so `value` cannot overflow however long the number is. The limit
    // is 2147483648, one above INT32_MAX, so that -2147483648 can still be formed.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// The next word of a header line; runs of spaces separate like one.
char* nextWord(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && *p != ' ') ++p;
  // Ends the word in place and steps past the space, ready for the next call.
  if (*p == ' ') *p++ = '\0';
  *cursor = p;
  return start;
}

void fail(VersionFile* file, const char* reason, int line) {
  file->bad = true;
  std::string text = std::string("Bad VersionFile! ") + reason + " line " + std::to_string(line);
  file->errorText.assign(text.begin(), text.end());
}

}  // namespace

VersionFile readVersionFile(char* text, std::vector<Paket>* closed) {
  VersionFile file;
  LineCutter cutter(text);
  int line = 0;
  int headers = 0;
  bool open = false;
  Paket paket;
  for (char* l = cutter.next(); l != nullptr; l = cutter.next(), ++line) {
    switch (line) {
      case 0:
        // fail() returns nothing; the comma operator then yields `file` as the value returned.
        if (std::strcmp(l, kMagic) != 0) return fail(&file, "(no magic)", 0), file;
        continue;
      case 1: {
        char* space = std::strchr(l, ' ');
        if (space == nullptr || space == l) return fail(&file, "(no space)", 1), file;
        file.updaterHash.assign(l, space);
        file.updaterUrl = space + 1;
        const size_t slash = file.updaterUrl.rfind('/');
        if (slash == std::string::npos) return fail(&file, "(no slash)", 1), file;
        file.updaterFileName = file.updaterUrl.substr(slash + 1);
        continue;
      }
      case 2:
        if (*l < '0' || *l > '9') return fail(&file, "(update number)", 2), file;
        file.updateNumber = atoi32(l);
        continue;
      case 3:
        file.previousVersion = l;
        continue;
      case 4:
        // The fifth line is passed over without a look at its content.
        continue;
      default:
        break;
    }
    if (*l == '\0') {
      if (open) {
        closed->push_back(std::move(paket));
        // A moved-from Paket has unspecified contents, so the next block starts from a fresh one.
        paket = Paket();
        open = false;
      }
    } else if (open) {
      paket.files.emplace_back(l);
    } else {
      char* cursor = l;
      const char* hash = nextWord(&cursor);
      // A line of spaces alone is not empty and gets here without a word.
      if (hash == nullptr) return fail(&file, "(no paket hash)", line), file;
      const char* url = nextWord(&cursor);
      if (url == nullptr) return fail(&file, "(no paket url)", line), file;
      const char* size = nextWord(&cursor);
      paket.hash = hash;
      paket.url = url;
      paket.size = size != nullptr ? atoi32(size) : 0;
      paket.index = headers++;
      open = true;
    }
  }
  // `line` counts the lines read, header included; exactly five make a valid file without packets.
  if (line < kHeaderLines) {
    fail(&file, "(short file)", line);
  } else if (open) {
    // The last block needs its closing empty line too; without it the file counts as cut off.
    fail(&file, "(end of file)", line);
  }
  return file;
}

std::string fileNameOf(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(url.substr(slash + 1));
}
