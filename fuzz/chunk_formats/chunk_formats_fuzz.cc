// Feeds any bytes to the chunk store's readers; the first byte picks one (the
// index, the plain list, the signed list and its check, the catalog). What
// is read must be what the writer writes again, byte for byte: every text has
// one form, so that its content address names exactly one text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/engine/chunk_formats.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      ChunkIndex index;
      if (!parseChunkIndex(bytes, &index)) return 0;
      uint64_t sum = 0;
      for (const IndexChunk& c : index.chunks) {
        check(c.length >= 1 && c.length <= kMaxChunkBytes && c.pack < index.packs.size());
        check(c.storedLength >= 1 && c.storedLength <= kMaxStoredChunkBytes);
        sum += c.length;
      }
      check(sum == index.size && chunkIndexText(index) == bytes);
      return 0;
    }
    case 1: {
      ChunkList list;
      if (parsePlainChunkList(bytes, &list)) check(plainChunkListText(list) == bytes);
      return 0;
    }
    case 2: {
      ChunkList list;
      size_t signedLength = 0;
      std::array<uint8_t, 64> signature{};
      const ChunkListVerdict verdict = parseSignedChunkList(bytes, &list, &signedLength, &signature);
      static const ManifestPublicKey key = [] {
        ManifestPublicKey k{};
        ManifestSecretKey s{};
        check(manifestKeyPairFromSeed(std::string(32, 'k'), &k, &s));
        return k;
      }();
      ChunkList verified;
      const ChunkListVerdict full = verifyChunkList(bytes, key, list.version, &verified);
      // A compressed list is judged as the text it unpacks to; a frame that
      // does not unpack is a format error.
      if (isCompressedChunkList(bytes)) {
        UnpackedChunkList text;
        ChunkList again;
        check(unpackChunkList(bytes, &text)
                  ? full == verifyChunkList(text.view(), key, list.version, &again)
                  : full == ChunkListVerdict::kFormat);
        return 0;
      }
      if (verdict != ChunkListVerdict::kValid) {
        check(full == ChunkListVerdict::kFormat);
        return 0;
      }
      check(full == ChunkListVerdict::kValid || full == ChunkListVerdict::kSignature);
      // The signed part is the plain form with the served version's line.
      std::string text = plainChunkListText(list);
      check(text.starts_with("NorvaneChunkList 1\nplain "));
      text.replace(19, 5, "version");
      check(bytes.substr(0, signedLength) == text);
      check(bytes.substr(signedLength).starts_with("signature "));
      return 0;
    }
    default: {
      ChunkCatalog catalog;
      if (parseChunkCatalog(bytes, &catalog)) check(chunkCatalogText(catalog) == bytes);
      return 0;
    }
  }
}
