/*
 * Converts text between bytes and UTF-16 units, and compares byte strings without regard to ASCII
 * case. Utf8ToWide decodes multi-byte sequences; the other conversions give one output element per
 * input element, so lengths and positions match. The two that report failure still work through
 * the whole input, so the caller gets usable text with '?' in it even when the result is false.
 */
#include "lib/core/text.h"

#include <cstdint>

namespace Du3 {

namespace {
// Latin-1 byte values equal Unicode code points, so WidenText can store the accepted bytes
// unchanged.
bool IsWesternUmlaut(unsigned char c) {
  switch (c) {
    case 0xC4: case 0xD6: case 0xDC: case 0xDF: case 0xE4: case 0xF6: case 0xFC:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool WidenText(std::string_view bytes, std::u16string* out) {
  out->assign(bytes.size(), u'\0');
  bool lossless = true;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80 || IsWesternUmlaut(c)) {
      (*out)[i] = c;
    } else {
      (*out)[i] = u'?';
      lossless = false;
    }
  }
  return lossless;
}

// A lead byte stores its payload bits and sets pending; each continuation byte then shifts in six
// more. E2 82 AC goes through 0x2 and 0x82 to 0x20AC and comes out as one unit.
bool Utf8ToWide(std::string_view bytes, std::u16string* out) {
  out->clear();
  bool failed = false;
  uint32_t code_point = 0;
  int pending = 0;  // continuation bytes still due
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (pending > 0) {
      if ((c & 0xC0) == 0x80) {
        code_point = (code_point << 6) | (c & 0x3F);
        if (--pending == 0) {
          // One char16_t cannot hold a value above 0xFFFF, so F0 9F 98 80 (0x1F600) yields a
          // single '?'.
          if (code_point > 0xFFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            out->push_back(u'?');
            failed = true;
          } else {
            out->push_back(static_cast<char16_t>(code_point));
          }
        }
      } else {
        // The sequence is broken; this byte is consumed with it.
        out->push_back(u'?');
        failed = true;
        pending = 0;
      }
      continue;
    }
    if (c < 0x80) {
      out->push_back(c);
    } else if ((c & 0xE0) == 0xC0) {
      code_point = c & 0x1F;
      pending = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code_point = c & 0x0F;
      pending = 2;
    } else if ((c & 0xF8) == 0xF0) {
      code_point = c & 0x07;
      pending = 3;
    } else {
      out->push_back(u'?');
      failed = true;
    }
  }
  return !failed;
}

std::string NarrowText(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = text[i] > 0xFF ? '?' : static_cast<char>(text[i]);
  return out;
}

// 0x20AC becomes 0xAC here, where NarrowText gives '?'.
std::string NarrowLowBytes(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::u16string Latin1ToWide(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  // Without the unsigned cast a signed char would sign-extend, turning 0xE4 into 0xFFE4.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

}  // namespace Du3
