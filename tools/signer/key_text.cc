/*
 * Two independent helpers for key text: one appends length-prefixed fields to a byte blob, the
 * other turns bytes into Base64.
 */
#include "tools/signer/key_text.h"

namespace signer {

std::string base64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes missing from a short last group stay zero: the single byte 0x4D gives v = 0x4D0000,
    // indices 19 and 16, then padding, so "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

void appendField(std::vector<uint8_t>* blob, const std::vector<uint8_t>& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int s = 24; s >= 0; s -= 8) blob->push_back(static_cast<uint8_t>(n >> s));
  blob->insert(blob->end(), bytes.begin(), bytes.end());
}

}  // namespace signer
