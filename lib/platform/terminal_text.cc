/*
 * Turns UTF-16 into a single line of UTF-8 in one pass. Each code unit is treated as a line feed,
 * joined with its surrogate partner, dropped or encoded, and one running count of columns limits
 * both text and separators.
 */
#include "lib/platform/terminal_text.h"

namespace platform {
namespace {

// Expects a code point that is no surrogate; the caller has filtered those. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string TerminalText(std::u16string_view text, const char* separator, LineFeeds line_feeds,
                         size_t max_columns, size_t* columns) {
  std::string out;
  size_t used = 0;
  const auto append_separator = [&] {
    for (const char* s = separator; *s != '\0' && used < max_columns; ++s, ++used) {
      out.push_back(*s);
    }
  };
  bool pending_separator = false;
  for (size_t i = 0; i < text.size() && used < max_columns; ++i) {
    char32_t c = text[i];
    if (c == u'\n') {
      if (line_feeds == LineFeeds::kEach) {
        append_separator();
      } else {
        // Only noted here and written before the next kept character, so a run of line feeds gives
        // one separator and leading or trailing ones give none.
        pending_separator = used > 0;
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    if (pending_separator) {
      pending_separator = false;
      append_separator();
      // The separator may have used up the last column.
      if (used >= max_columns) break;
    }
    AppendUtf8(c, &out);
    ++used;
  }
  if (columns != nullptr) *columns = used;
  return out;
}

}  // namespace platform
