// Conversions of byte text to UTF-16. Pure functions; any thread.
#ifndef NORVANE_LIB_CORE_TEXT_H_
#define NORVANE_LIB_CORE_TEXT_H_

#include <string>
#include <string_view>

namespace Du3 {

// Bytes below 0x80 and the German letters of the Western code page
// (C4 D6 DC DF E4 F6 FC) keep their value; every other byte becomes '?'.
// Returns false when anything became '?'.
bool WidenText(std::string_view bytes, std::u16string* out);

// UTF-8 to UTF-16 for the Basic Multilingual Plane. Bad bytes and code points
// outside the BMP (or surrogates) become '?' and make the result false; a
// sequence cut off by the end of the input is dropped silently.
bool Utf8ToWide(std::string_view bytes, std::u16string* out);

// UTF-16 to bytes, one byte per unit: a unit above 0xFF becomes '?'.
std::string NarrowText(std::u16string_view text);

// UTF-16 to bytes by keeping the low byte of each unit.
std::string NarrowLowBytes(std::u16string_view text);

// Byte comparison that ignores the case of ASCII letters only.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The one mapping of names and numbers into error texts and logs: one UTF-16
// unit per byte, a byte of 0x80 and above keeping its value (read as Latin-1).
// NarrowText gives the same bytes back, so a name reaches the log unchanged.
std::u16string Latin1ToWide(std::string_view bytes);

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_TEXT_H_
