// The pieces of the public-key text: the RFC 4253 field layout and its Base64. Free of OpenSSL, so
// that tests of the launcher's key reading build key texts the way the signer does. Pure
// functions; any thread.
#ifndef NORVANE_TOOLS_SIGNER_KEY_TEXT_H_
#define NORVANE_TOOLS_SIGNER_KEY_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace signer {

// Standard Base64 (RFC 4648 alphabet) with '=' padding.
std::string base64(const std::vector<uint8_t>& bytes);

// Appends one field: its length as four bytes, most significant first, then the bytes.
void appendField(std::vector<uint8_t>* blob, const std::vector<uint8_t>& bytes);

}  // namespace signer

#endif  // NORVANE_TOOLS_SIGNER_KEY_TEXT_H_
