// The publisher's side of the version-file signature: key pairs, signing, and opening for checks.
//
// A signed file is a sequence of 128-byte blocks. The plain text, followed by one zero byte and
// zero padding, is cut into 127-byte pieces; each piece, read as a little-endian number (always
// below a 1024-bit modulus, since its top byte is zero), is raised to the private exponent and
// written as 128 little-endian bytes. The launcher raises each block to the public exponent and
// keeps 127 bytes of each result, so it gets the text back followed by zeros.
//
// All functions are self-contained and may be called from any thread; they report failures through
// their `error` argument and return false.
#ifndef NORVANE_TOOLS_SIGNER_SIGNER_H_
#define NORVANE_TOOLS_SIGNER_SIGNER_H_

#include <string>

namespace signer {

// Public exponent and modulus size of every key this tool makes.
inline constexpr unsigned kPublicExponent = 17;
inline constexpr int kModulusBits = 1024;

// Makes a key pair, writes the private key as PEM to pem_path (created new, readable and writable
// by its owner only; an existing file is never overwritten) and returns the 200-character
// public-key text. With leading_zero the modulus field carries a zero byte in front, as writers
// that treat the modulus as a signed number produce it (the launcher accepts both).
bool generateKey(const std::string& pem_path, bool leading_zero, std::string* public_text,
                 std::string* error);

// The public-key text of an existing private key.
bool publicKeyText(const std::string& pem_path, bool leading_zero, std::string* public_text,
                   std::string* error);

// Signs plain (which must not contain a zero byte) with the private key.
bool signText(const std::string& pem_path, const std::string& plain, std::string* signed_bytes,
              std::string* error);

// Opens a signed file with a public-key text through the launcher's own decryption, and checks
// that it has the form the signing gives (whole blocks, the text followed by zeros only).
bool openSigned(const std::string& public_text, const std::string& signed_bytes, std::string* plain,
                std::string* error);

}  // namespace signer

#endif  // NORVANE_TOOLS_SIGNER_SIGNER_H_
