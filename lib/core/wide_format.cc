/*
 * Formats printf-style text into std::string and std::u16string. FormatNarrow leaves the parsing
 * to vsnprintf. FormatWide walks the UTF-16 format itself: literal units are copied, and a %
 * starts a parse of flags, width, precision, length modifiers and conversion, in that order.
 * Strings and single units are padded by Pad, while integers and pointers go through snprintf and
 * are widened. Arguments are taken from the va_list as the parse meets them, so their order and
 * types must match the format.
 */
#include "lib/core/wide_format.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "lib/core/text.h"

namespace Du3 {

// Formats twice: the first pass only measures, on a copy because vsnprintf uses up the va_list it
// is given. A null format, a formatting error and empty output all give an empty string.
std::string FormatNarrow(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  // The extra byte takes the terminator that vsnprintf writes; the resize below drops it.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(length));
  return out;
}

namespace {

// Width is a minimum in UTF-16 units, so longer text is appended whole. Width 5 with "abc" adds
// two spaces.
void Pad(std::u16string* out, std::u16string_view text, int width, bool left) {
  const int fill = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
  if (!left) out->append(static_cast<size_t>(fill), u' ');
  out->append(text);
  if (left) out->append(static_cast<size_t>(fill), u' ');
}

}  // namespace

std::u16string FormatWide(const char16_t* format, va_list args) {
  std::u16string out;
  if (!format) return out;
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    const char16_t* start = p++;
    if (*p == u'%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    bool left = false;
    std::string flags;
    // A leading 0 is taken here as a flag, so %08x gives flags "0" and width 8.
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      flags.push_back(static_cast<char>(*p++));
    }
    int width = 0;
    if (*p == u'*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        // A negative value stays below zero and so counts as no precision, as in printf.
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    int longs = 0;
    bool half = false, size = false;
    for (;; ++p) {
      if (*p == u'l') ++longs;
      else if (*p == u'h') half = true;
      else if (*p == u'z') size = true;
      else if (*p == u'L' || *p == u'q') longs = 2;
      else break;
    }
    const char16_t conv = *p;
    // The format ended inside a conversion: the unfinished piece is copied as text, and p must not
    // step past the terminator.
    if (!conv) {
      out.append(start, p);
      break;
    }
    ++p;
    switch (conv) {
      case u's': {
        std::u16string text;
        if (half) {
          const char* s = va_arg(args, const char*);
          text = Latin1ToWide(s ? std::string_view(s) : std::string_view("(null)"));
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          text = s ? std::u16string(s) : std::u16string(u"(null)");
        }
        // The cut comes after the whole string was copied, so the argument needs a terminator even
        // when a precision is given.
        if (precision >= 0 && static_cast<size_t>(precision) < text.size())
          text.resize(static_cast<size_t>(precision));
        Pad(&out, text, width, left);
        break;
      }
      case u'c': {
        const char16_t unit = static_cast<char16_t>(va_arg(args, int));
        Pad(&out, std::u16string_view(&unit, 1), width, left);
        break;
      }
      case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': case u'p': {
        // Numbers are formatted by the narrow printf with the same spec; the
        // result is ASCII.
        std::string spec = "%" + flags;
        // Left alignment that came from a negative * width is not in flags. %*d with -6 and 42
        // builds %-6d and prints 42 followed by four spaces.
        if (left && flags.find('-') == std::string::npos) spec += '-';
        if (width > 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        if (size) spec += 'z';
        else if (longs >= 2) spec += "ll";
        else if (longs == 1) spec += 'l';
        spec.push_back(static_cast<char>(conv));
        const std::string& spec_no_star = spec;
        char buffer[128];
        const bool is_signed = conv == u'd' || conv == u'i';
        if (conv == u'p') {
          std::snprintf(buffer, sizeof buffer, "%p", va_arg(args, void*));
        } else if (size) {
          std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, size_t));
        } else if (longs >= 2) {
          if (is_signed)
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, long long));
          else
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(),
                          va_arg(args, unsigned long long));
        } else if (longs == 1) {
          if (is_signed)
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, long));
          else
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, unsigned long));
        } else {
          if (is_signed)
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, int));
          else
            std::snprintf(buffer, sizeof buffer, spec_no_star.c_str(), va_arg(args, unsigned));
        }
        out += Latin1ToWide(buffer);
        break;
      }
      default:
        // p is already past the conversion letter, so this copies the whole piece; no value
        // argument is consumed for it.
        out.append(start, p);
        break;
    }
  }
  return out;
}

std::u16string FormatWideV(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = FormatWide(format, args);
  va_end(args);
  return out;
}

}  // namespace Du3
