// printf-style formatting of UTF-16 text, for the wide log entry point.
// Conversions: %s (const char16_t*), %hs (const char*), %c (int as one unit),
// %d %i %u %x %X %o %p with the usual flags, width, precision and the length
// modifiers h, l, ll, z; %% . Unknown conversions are copied as they stand.
// Pure; any thread.
#ifndef NORVANE_LIB_CORE_WIDE_FORMAT_H_
#define NORVANE_LIB_CORE_WIDE_FORMAT_H_

#include <cstdarg>
#include <string>

namespace Du3 {

std::u16string FormatWide(const char16_t* format, va_list args);
std::u16string FormatWideV(const char16_t* format, ...);

// Narrow counterpart: the exact formatted text (no fixed buffer).
std::string FormatNarrow(const char* format, va_list args);

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_WIDE_FORMAT_H_
