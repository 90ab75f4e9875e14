/*
 * Turns fields into protocol text and back. Escaping removes raw semicolons and line feeds from a
 * field, which is why lines can be split first and unescaped afterwards; the reverse order would
 * cut fields at their own semicolons. JoinFields and RequestPayload build on EscapeField, and
 * DecodeLine undoes them with SplitFields and UnescapeField.
 */
#include "lib/watchdog/protocol.h"

#include <string>

namespace Du3 {
namespace {

// Passes the length explicitly, so a zero byte inside the text does not end it.
String FromStd(const std::string& text) {
  return String(static_cast<int32_t>(text.size()), text.data());
}

// The codes run from 10 to 92, so two digits are enough for each of them.
bool IsEscaped(unsigned char c) {
  return c == '\n' || c == '&' || c == ';' || c == '=' || c == '\\';
}

}  // namespace

String EscapeField(const String& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.length()));
  for (char c : text.view()) {
    const auto u = static_cast<unsigned char>(c);
    if (IsEscaped(u)) {
      out += '\\';
      // For "=", code 61, this writes 6 and then 1, giving "\61".
      out += static_cast<char>('0' + u / 10);
      out += static_cast<char>('0' + u % 10);
    } else {
      out += c;
    }
  }
  return FromStd(out);
}

bool UnescapeField(const String& text, String& out) {
  const std::string_view in = text.view();
  std::string decoded;
  decoded.reserve(in.size());
  bool ok = true;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      decoded += in[i];
      continue;
    }
    if (i + 2 >= in.size()) {  // fewer than two characters follow
      ok = false;
      break;
    }
    const char d1 = in[i + 1], d2 = in[i + 2];
    if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') {
      ok = false;
      break;
    }
    const int code = (d1 - '0') * 10 + (d2 - '0');
    // "\07" has two digits but names none of the five characters, so it is refused.
    if (!IsEscaped(static_cast<unsigned char>(code))) {
      ok = false;
      break;
    }
    decoded += static_cast<char>(code);
    i += 2;
  }
  out = FromStd(decoded);
  return ok;
}

TArray<String> SplitFields(const String& text) {
  TArray<String> fields(1, 1);
  const std::string_view in = text.view();
  size_t begin = 0;
  for (;;) {
    const size_t end = in.find(';', begin);
    const std::string_view field =
        in.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    fields.Append(String(static_cast<int32_t>(field.size()), field.data()));
    if (end == std::string_view::npos) break;
    // After a trailing ";" begin equals the size, and the next turn appends one last empty field.
    begin = end + 1;
  }
  return fields;
}

String JoinFields(const TArray<String>& fields) {
  std::string out;
  for (int32_t i = 0; i < fields.Quantity(); ++i) {
    if (i) out += ';';
    const String escaped = EscapeField(fields[i]);
    out.append(escaped.c_str(), static_cast<size_t>(escaped.length()));
  }
  return FromStd(out);
}

bool DecodeLine(const String& text, TArray<String>& fields) {
  TArray<String> split = SplitFields(text);
  TArray<String> decoded(1, 1);
  bool ok = true;
  for (int32_t i = 0; i < split.Quantity(); ++i) {
    String field;
    // The call stands left of the && so that it still runs after an earlier field has failed.
    ok = UnescapeField(split[i], field) && ok;
    decoded.Append(field);
  }
  fields = decoded;
  return ok;
}

String ResponseLine(bool success, const String& results) {
  std::string line = success ? "<OK" : "<ERROR;";
  // The results go in unescaped, so the caller must have joined them with JoinFields.
  if (results.length() > 0) {
    line += ';';
    line.append(results.c_str(), static_cast<size_t>(results.length()));
  }
  line += '\n';
  return FromStd(line);
}

String RequestPayload(const String& command, const TArray<String>& arguments) {
  String payload = EscapeField(command);
  const String joined = JoinFields(arguments);
  // A single empty argument also joins to nothing and is sent like no argument at all.
  if (joined.length() > 0) payload = payload + String(";") + joined;
  return payload + String("\n");
}

}  // namespace Du3
