// File forms of the digests, their hexadecimal text and the hash tool's output.
#include "tools/updater/formats/digest.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

std::string toHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

// Reads the whole file in kDigestReadChunk pieces into `consume`. Returns -1 when it cannot be
// opened, 0 when a read fails part-way, 1 when the end was reached.
template <typename Consume>
int readChunks(const char* path, Consume consume) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return -1;
  // On the heap: the hashing threads have small stacks on some systems.
  const std::unique_ptr<uint8_t[]> chunk(new uint8_t[kDigestReadChunk]);
  // The stream's own buffer would only add a copy: every read is a whole chunk.
  std::setvbuf(file, nullptr, _IONBF, 0);
  int result = 1;
  for (;;) {
    size_t got = std::fread(chunk.get(), 1, kDigestReadChunk, file);
    if (got > 0) consume(chunk.get(), got);
    if (got < kDigestReadChunk) {
      if (std::ferror(file)) result = 0;
      break;
    }
  }
  std::fclose(file);
  return result;
}

}  // namespace

void sha256Buffer(const void* data, size_t length, uint8_t out[32]) {
  Sha256 context;
  context.Update(data, length);
  context.Final(out);
}

bool sha256File(const std::string& path, uint8_t out[32]) {
  Sha256 context;
  int result = readChunks(path.c_str(), [&](const uint8_t* p, size_t n) { context.Update(p, n); });
  if (result < 0) return false;
  if (result == 0) {
    std::memset(out, 0, 32);
  } else {
    context.Final(out);
  }
  return true;
}

std::string digestToHex(const uint8_t* digest_or_null) {
  if (!digest_or_null) return "0";
  return toHex(digest_or_null, 32);
}

std::string digest128FileHex(const char* path) {
  if (!path) return std::string(32, '0');
  Digest128 context;
  int result = readChunks(path, [&](const uint8_t* p, size_t n) { context.Update(p, n); });
  if (result < 0) return std::string();
  if (result == 0) return std::string(32, '0');
  uint8_t digest[16];
  context.Final(digest);
  return toHex(digest, 16);
}

void printFileHashes(const std::vector<std::string>& names, std::FILE* out) {
  for (const std::string& name : names) {
    uint8_t digest[32];
    bool opened = sha256File(name, digest);
    std::fprintf(out, "%s %s\n", name.c_str(), digestToHex(opened ? digest : nullptr).c_str());
    std::fprintf(out, "%s %s\n", name.c_str(), digest128FileHex(name.c_str()).c_str());
  }
  std::fflush(out);
}
