/*
 * Makes RSA keys and signs text with the raw private-key operation, block by block, through
 * OpenSSL. Making a key, reading its public text and signing share makePublicText, which also
 * enforces the one key shape the block arithmetic relies on. OpenSSL takes numbers big-endian
 * while the signed file stores them little-endian, so signing reverses the bytes on the way in and
 * out. Opening goes through decryptBlocks instead and then checks the zero padding, the only sign
 * that key and file belong together.
 */
#include "tools/signer/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "tools/signer/key_text.h"
#include "tools/updater/formats/rsa.h"

namespace signer {
namespace {

constexpr size_t kBlockBytes = 128;
constexpr size_t kPieceBytes = 127;

// One deleter for all handle types. It drops the result of fclose, so a writer must flush and
// check before the handle goes.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Free>;
using Number = std::unique_ptr<BIGNUM, Free>;
using File = std::unique_ptr<std::FILE, Free>;

// Reports the oldest queued OpenSSL error and empties the queue, so that leftovers don't turn up
// in a later message. The result is always false, for callers to return directly.
bool fail(std::string* error, const std::string& text) {
  unsigned long code = ERR_get_error();
  std::string message = text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += " (" + std::string(buffer) + ")";
  }
  ERR_clear_error();
  if (error) *error = message;
  return false;
}

// The RFC 4253 layout: type string, exponent, modulus (most significant byte first).
bool makePublicText(EVP_PKEY* key, bool leading_zero, std::string* text, std::string* error) {
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) ||
      !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw)) {
    // The modulus may have been allocated before the exponent failed; BN_free accepts null for the
    // other.
    BN_free(n_raw);
    BN_free(e_raw);
    return fail(error, "not an RSA key");
  }
  Number n(n_raw), e(e_raw);
  if (BN_num_bits(n.get()) != kModulusBits) {
    return fail(error, "the modulus must have " + std::to_string(kModulusBits) + " bits");
  }
  // 17 fits; the common 65537 needs three bytes and is refused.
  if (BN_num_bytes(e.get()) != 1) return fail(error, "the public exponent must fit into one byte");
  std::vector<uint8_t> modulus(kModulusBits / 8);
  BN_bn2binpad(n.get(), modulus.data(), static_cast<int>(modulus.size()));
  if (leading_zero) modulus.insert(modulus.begin(), 0);
  std::vector<uint8_t> blob;
  // Each field has a 4-byte length in front: 11 + 5 + 132 = 148 bytes, or 149 with the leading
  // zero. Both round up to 50 Base64 groups, so the text has 200 characters either way.
  appendField(&blob, {'s', 's', 'h', '-', 'r', 's', 'a'});
  appendField(&blob, {static_cast<uint8_t>(BN_get_word(e.get()))});
  appendField(&blob, modulus);
  *text = base64(blob);
  return true;
}

Key readPrivateKey(const std::string& path, std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    fail(error, "cannot open the private key " + path);
    return nullptr;
  }
  // With neither callback nor passphrase given, OpenSSL asks on the terminal if the PEM is
  // encrypted.
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) fail(error, "cannot read a private key from " + path);
  return key;
}

}  // namespace

// The public text is made before the file, so an error there leaves nothing on disk. A later file
// error returns false with public_text already set, so use it only on true.
bool generateKey(const std::string& pem_path, bool leading_zero, std::string* public_text,
                 std::string* error) {
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Number exponent(BN_new());
  if (!context || !exponent || !BN_set_word(exponent.get(), kPublicExponent) ||
      EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kModulusBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
    return fail(error, "cannot set up the key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(context.get(), &raw) <= 0) return fail(error, "key generation failed");
  Key key(raw);
  if (!makePublicText(key.get(), leading_zero, public_text, error)) return false;

  // "x": never replace an existing key. The permissions are narrowed before any key byte is
  // written.
  File file(std::fopen(pem_path.c_str(), "wbx"));
  if (!file) return fail(error, "cannot create " + pem_path + " (it must not exist yet)");
  std::error_code ec;
  std::filesystem::permissions(
      pem_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  if (ec) {
    // Close before removing, since some platforms refuse to delete an open file.
    file.reset();
    std::filesystem::remove(pem_path, ec);
    return fail(error, "cannot make " + pem_path + " private to its owner");
  }
  // The null cipher writes the PEM unencrypted, which is why the permissions are set first. The
  // flush brings out write errors such as a full disk while they can still be reported.
  if (!PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      std::fflush(file.get()) != 0) {
    file.reset();
    std::filesystem::remove(pem_path, ec);
    return fail(error, "cannot write " + pem_path);
  }
  return true;
}

bool publicKeyText(const std::string& pem_path, bool leading_zero, std::string* public_text,
                   std::string* error) {
  Key key = readPrivateKey(pem_path, error);
  return key && makePublicText(key.get(), leading_zero, public_text, error);
}

bool signText(const std::string& pem_path, const std::string& plain, std::string* signed_bytes,
              std::string* error) {
  if (plain.find('\0') != std::string::npos) {
    return fail(error, "the text holds a zero byte, which would end it early for the launcher");
  }
  Key key = readPrivateKey(pem_path, error);
  if (!key) return false;
  std::string check;
  // The text itself is not used: the call refuses keys whose modulus is not 1024 bits or whose
  // exponent exceeds one byte.
  if (!makePublicText(key.get(), false, &check, error)) return false;
  BIGNUM* n_raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw)) {
    return fail(error, "not an RSA key");
  }
  Number n(n_raw);

  // The private operation on raw numbers (no padding scheme): OpenSSL's hardened code path.
  KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) <= 0) {
    return fail(error, "cannot set up the private-key operation");
  }

  // The text, its terminating zero, then zeros up to a whole number of pieces.
  std::string padded = plain;
  padded.push_back('\0');
  // Rounds up to whole pieces: 126 characters and the zero make 127, one piece; 127 characters
  // make 128, padded to 254, two pieces. An empty text still gives one piece.
  padded.resize((padded.size() + kPieceBytes - 1) / kPieceBytes * kPieceBytes, '\0');

  std::string out;
  out.reserve(padded.size() / kPieceBytes * kBlockBytes);
  Number piece_number(BN_new());
  for (size_t offset = 0; offset < padded.size(); offset += kPieceBytes) {
    // Little-endian piece with a zero top byte, turned big-endian for OpenSSL.
    uint8_t big_endian[kBlockBytes] = {0};
    for (size_t i = 0; i < kPieceBytes; ++i) {
      // Text byte 0 lands at index 127 and byte 126 at index 1, so index 0 stays zero.
      big_endian[kBlockBytes - 1 - i] = static_cast<uint8_t>(padded[offset + i]);
    }
    // Only numbers below the modulus survive the round trip. A piece is below 2^1016 and a
    // 1024-bit modulus at least 2^1023, so the comparison holds as long as the sizes above do.
    if (!BN_bin2bn(big_endian, kBlockBytes, piece_number.get()) ||
        BN_cmp(piece_number.get(), n.get()) >= 0) {
      return fail(error, "a piece of the text is not below the modulus");
    }
    uint8_t result[kBlockBytes];
    // Capacity on the way in, bytes written on the way out, so it is set anew for each piece.
    size_t result_length = sizeof result;
    if (EVP_PKEY_decrypt(context.get(), result, &result_length, big_endian, kBlockBytes) <= 0 ||
        result_length > kBlockBytes) {
      return fail(error, "the private-key operation failed");
    }
    // Right-align a shorter result, then store it little-endian.
    uint8_t aligned[kBlockBytes] = {0};
    // A 127-byte result would start at index 1, keeping its value unchanged.
    std::memcpy(aligned + kBlockBytes - result_length, result, result_length);
    for (size_t i = 0; i < kBlockBytes; ++i)
      out.push_back(static_cast<char>(aligned[kBlockBytes - 1 - i]));
    OPENSSL_cleanse(big_endian, sizeof big_endian);
  }
  OPENSSL_cleanse(padded.data(), padded.size());
  *signed_bytes = std::move(out);
  return true;
}

bool openSigned(const std::string& public_text, const std::string& signed_bytes, std::string* plain,
                std::string* error) {
  // decryptBlocks also takes a short last block, so whole blocks have to be demanded here.
  if (signed_bytes.empty() || signed_bytes.size() % kBlockBytes != 0) {
    if (error) *error = "a signed file is a whole number of 128-byte blocks";
    return false;
  }
  RsaKey key;
  key.keyText = public_text.c_str();
  std::u16string decrypt_error;
  size_t length = 0;
  std::unique_ptr<char[]> text =
      decryptBlocks(signed_bytes.size(), reinterpret_cast<const uint8_t*>(signed_bytes.data()),
                    &key, &decrypt_error, &length);
  if (!text) {
    // Cuts each UTF-16 unit to one char, which keeps ASCII messages intact.
    if (error) *error = std::string(decrypt_error.begin(), decrypt_error.end());
    return false;
  }
  size_t end = 0;
  while (end < length && text[end] != '\0') ++end;
  // No terminating zero at all is noise as much as bytes after it are.
  bool signed_form = end < length;
  // Raw RSA carries no checksum, so a wrong key and a damaged file both show up only as stray
  // bytes. For example, "ab", a zero and then "x" stops with end at 2 and fails at index 3.
  for (size_t i = end; signed_form && i < length; ++i) signed_form = text[i] == '\0';
  if (!signed_form) {
    if (error) *error = "not signed with this key, or damaged";
    return false;
  }
  // Leaves out the terminating zero and the padding; plain is untouched on failure.
  plain->assign(text.get(), end);
  return true;
}

}  // namespace signer
