// Du3::String: a byte string that always owns a NUL-terminated buffer, also
// when empty. Copies are deep. Not thread-safe; values are owned by their
// holder like any std type.
#ifndef NORVANE_LIB_CORE_STRING_H_
#define NORVANE_LIB_CORE_STRING_H_

#include <cstdint>
#include <string_view>

namespace Du3 {

class String {
 public:
  String();
  String(const char* text);  // NOLINT: null gives the empty string
  // Exactly `length` bytes of `bytes` plus a NUL; a negative length, or a
  // positive one with null bytes, gives the empty string.
  String(int32_t length, const char* bytes);
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String();

  int32_t length() const { return length_; }
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, static_cast<size_t>(length_)}; }

  friend String operator+(const String& a, const String& b);
  friend bool operator==(const String& a, const String& b);
  friend bool operator!=(const String& a, const String& b) { return !(a == b); }

 private:
  void Assign(int32_t length, const char* bytes);

  // Field order matters: the hash table reads a key's first four bytes, which
  // for a String are its length.
  int32_t length_;
  char* text_;
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_STRING_H_
