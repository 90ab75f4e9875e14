/*
 * Manages the one heap buffer behind a String. Construction from bytes and copying go through
 * Assign, which allocates length + 1 bytes and ends them with a NUL, while moves hand buffers
 * over.
 */
#include "lib/core/string.h"

#include <cstring>
#include <utility>

namespace Du3 {

String::String() : length_(0), text_(new char[1]{0}) {}

// text_ starts null because Assign deletes whatever it holds.
String::String(const char* text) : length_(0), text_(nullptr) {
  Assign(text ? static_cast<int32_t>(std::strlen(text)) : 0, text);
}

String::String(int32_t length, const char* bytes) : length_(0), text_(nullptr) {
  if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
  Assign(length, bytes);
}

String::String(const String& other) : length_(0), text_(nullptr) {
  Assign(other.length_, other.text_);
}

String::String(String&& other) noexcept : length_(other.length_), text_(other.text_) {
  other.length_ = 0;
  // The source gets a fresh empty buffer, so its c_str() stays valid.
  other.text_ = new char[1]{0};
}

String& String::operator=(const String& other) {
  if (this != &other) {
    char* old = text_;
    // Hides the old buffer from Assign's delete[]; it is freed below, once the copy is made.
    text_ = nullptr;
    Assign(other.length_, other.text_);
    delete[] old;
  }
  return *this;
}

// The old buffer passes to `other`, which frees it later.
String& String::operator=(String&& other) noexcept {
  std::swap(length_, other.length_);
  std::swap(text_, other.text_);
  return *this;
}

String::~String() { delete[] text_; }

void String::Assign(int32_t length, const char* bytes) {
  char* buffer = new char[static_cast<size_t>(length) + 1];
  if (length > 0) std::memcpy(buffer, bytes, static_cast<size_t>(length));
  buffer[length] = 0;
  // Freed only after the copy, so `bytes` may point into the current text.
  delete[] text_;
  text_ = buffer;
  length_ = length;
}

String operator+(const String& a, const String& b) {
  String result;
  const int32_t length = a.length_ + b.length_;
  char* buffer = new char[static_cast<size_t>(length) + 1];
  if (a.length_) std::memcpy(buffer, a.text_, static_cast<size_t>(a.length_));
  if (b.length_) std::memcpy(buffer + a.length_, b.text_, static_cast<size_t>(b.length_));
  buffer[length] = 0;
  delete[] result.text_;
  result.text_ = buffer;
  result.length_ = length;
  return result;
}

// Lengths are compared first, which keeps memcmp inside both buffers; embedded NULs count as data.
bool operator==(const String& a, const String& b) {
  return a.length_ == b.length_ &&
         std::memcmp(a.text_, b.text_, static_cast<size_t>(a.length_)) == 0;
}

}  // namespace Du3
