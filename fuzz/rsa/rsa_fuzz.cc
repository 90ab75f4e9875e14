// Fuzz target: the block decryption of downloaded version files, and the key loader.
//
// Input: a first byte whose low bit picks the key. 0: the built-in key, and the rest is cipher
// text. 1: the next bytes up to a zero byte (at most 200) are a key text, the rest is cipher text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/updater/formats/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool own_key = data[0] & 1;
  ++data;
  --size;
  std::string key_text;
  if (own_key) {
    size_t n = 0;
    while (n < size && n < 200 && data[n] != 0) ++n;
    key_text.assign(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    if (size > 0 && data[0] == 0) {
      ++data;
      --size;
    }
  }
  RsaKey key;
  if (own_key) key.keyText = key_text.c_str();
  std::u16string error;
  size_t plain_length = 0;
  std::unique_ptr<char[]> plain = decryptBlocks(size, data, &key, &error, &plain_length);
  if (plain) {
    // The result has room for 127 bytes per started block plus one, and every byte is written.
    const size_t blocks = (size + 127) / 128;
    if (plain_length != blocks * 127 + 1 || !error.empty()) std::abort();
    volatile char sink = 0;
    for (size_t i = 0; i < plain_length; ++i) sink = sink ^ plain[i];
    // A second call uses the loaded key and must agree.
    size_t again_length = 0;
    std::unique_ptr<char[]> again = decryptBlocks(size, data, &key, &error, &again_length);
    if (!again || again_length != plain_length ||
        std::memcmp(again.get(), plain.get(), plain_length) != 0) {
      std::abort();
    }
  } else if (error != u"no data to decrypt" && error != u"bad key to decrypt data") {
    std::abort();
  }
  return 0;
}
