// RSA block decryption of the version file.
//
// The publisher signs a version file by raising each 127-byte piece of its text, read as a
// little-endian number, to the private exponent modulo a 1024-bit modulus (tools/signer). The
// launcher raises each 128-byte block to the public exponent with the key built into the program
// and keeps the low 127 bytes of each result. A file not made with the matching private key
// decrypts to noise, which the version-file parser rejects for lack of its magic line.
//
// Ownership and threads: an RsaKey belongs to its Updater (one per run, main thread); the functions
// keep no state of their own and allocate nothing inside the arithmetic. The plain text returned by
// decryptBlocks belongs to the caller.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_RSA_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_RSA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The public key, as stored in the Updater. Both lengths are 0 until the key is loaded; after
// loadPublicKey they hold bit counts, which decryptBlocks turns into digit counts.
struct RsaKey {
  uint32_t modulus[32] = {};  // least significant digit first
  int modulusLength = 0;
  uint32_t exponent = 0;
  int exponentLength = 0;
  // The Base64 key text; null means the built-in key (build_config::kPublicKey). Tests point it
  // elsewhere. Not owned; must outlive the key's use.
  const char* keyText = nullptr;
};

// Decodes one group of four Base64 characters into 1 to 3 bytes of out and returns the count; 0 for
// a bad group (a character outside the alphabet, padding in the first two places, or a third-place
// pad without a fourth).
int decodeBase64Quad(const char quad[4], uint8_t out[3]);

// Decodes the key text (up to 200 characters, four at a time) and stores modulus and exponent with
// their lengths in bits. Returns 0 on success; 1, 2 or 3 when the type, exponent or modulus field
// does not fit into the decoded bytes or has a negative length. An empty exponent or a modulus of
// zero also gives 2 or 3, since no arithmetic can be done with them. On failure the lengths stay 0.
int loadPublicKey(RsaKey* key);

// Decrypts length bytes of cipher text (a last short block is padded with zeros). Loads the key on
// first use and turns its lengths into digit counts. Returns 127 bytes per started 128-byte block
// plus one: the plain text followed by the top byte of the last block, which is 0 for a file made
// by the signing tool. On failure returns null and sets *errorText to "no data to decrypt" (null
// data or zero length; the key is not touched) or "bad key to decrypt data". If plainLength is not
// null it receives the size of the returned buffer.
std::unique_ptr<char[]> decryptBlocks(size_t length, const uint8_t* data, RsaKey* key,
                                      std::u16string* errorText, size_t* plainLength = nullptr);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_RSA_H_
