/*
 * Writes a version file in two steps on the same open file: writeVersionHeader once, then
 * writePacketBlock for each packet. The header is made by reading the old file in order from its
 * current position, so that must be its start. Lines end in CR LF, except that the first two keep
 * the ending they had.
 */
#include "tools/updater/release/version_writer.h"

#include "tools/updater/formats/digest.h"
#include "tools/updater/run/run_state.h"

namespace {

// Reads one line as a C line reader with a 1024-byte buffer does. False at the
// end of the file.
// Bytes are kept as they are, a zero byte included.
bool readLine(std::FILE* file, std::string* line) {
  line->clear();
  int c;
  // The limit is tested before getc, so a cut line loses no byte: the next call goes on with it.
  while (line->size() < kVersionLineLimit && (c = std::getc(file)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

void put(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
}

}  // namespace

// "41" gives 42, "-5" gives -4, and a line without digits gives 1. Capping at 2^32 inside the loop
// keeps a long run of digits from overflowing 64 bits; 2147483647 stays as it is.
int32_t nextUpdateNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT64_C(1) << 32) value = INT64_C(1) << 32;  // enough to saturate below
  }
  if (negative) value = -value;
  value += 1;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

void writeVersionHeader(std::FILE* newFile, std::FILE* oldFile, bool firstRelease,
                        const std::string& oldVersion) {
  std::string line;
  for (int i = 0; i < 2; ++i)
    if (readLine(oldFile, &line)) put(newFile, line);
  if (firstRelease) {
    put(newFile, "0\r\n\r\n\r\n");
    return;
  }
  if (readLine(oldFile, &line))
    put(newFile, std::to_string(nextUpdateNumber(line.c_str())) + "\r\n");
  put(newFile, oldVersion + ".enc\r\n\r\n");
}

void writePacketBlock(const Options& options, std::FILE* newFile, const uint8_t combinedHash[32],
                      const std::string& paketName, uint32_t size,
                      const std::vector<std::string>& names) {
  std::string block = digestToHex(combinedHash) + " " + options.url.value_or("") + "/" +
                      options.tag.value_or("") + "_" + paketName + " " + std::to_string(size) +
                      "\r\n";
  for (const std::string& name : names) block += name + "\r\n";
  // The empty line ends the block, so no file name may be empty.
  block += "\r\n";
  put(newFile, block);
}
