#include "tools/updater/engine/version_file.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/paket_names.h"

namespace {

constexpr char kMagic[] = "MagicVersionFile";
constexpr int kHeaderLines = 5;

// SHA-256 of empty input: an installed empty file has this digest and, like
// the release builder's "0" hash text, adds nothing to its packet's hash.
constexpr uint8_t kEmptyDigest[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// strtok(text, "\r") followed by dropping one leading LF from every token:
// runs of CRs separate like one, no empty token is returned, but a token made
// of a lone LF becomes an empty line.
class LineCutter {
 public:
  explicit LineCutter(char* text) : p_(text) {}
  char* next() {
    while (*p_ == '\r') ++p_;
    if (*p_ == '\0') return nullptr;
    char* start = p_;
    while (*p_ != '\0' && *p_ != '\r') ++p_;
    if (*p_ == '\r') *p_++ = '\0';
    if (*start == '\n') ++start;
    return start;
  }

 private:
  char* p_;
};

// atoi without its undefined overflow: leading C whitespace, a sign, digits;
// values beyond 32 bits saturate.
int32_t atoi32(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// The next word of a header line; runs of spaces separate like one.
char* nextWord(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && *p != ' ') ++p;
  if (*p == ' ') *p++ = '\0';
  *cursor = p;
  return start;
}

void fail(VersionFile* file, const char* reason, int line) {
  file->bad = true;
  std::string text = std::string("Bad VersionFile! ") + reason + " line " + std::to_string(line);
  file->errorText.assign(text.begin(), text.end());
}

// The combined hash from outcomes already found: a name that may not be read
// or a file that is unusable gives the empty text.
std::string combinedHash(const Paket& paket, const FileDigests& digests) {
  uint8_t sum[32] = {};
  for (const std::string& name : paket.files) {
    if (!isSafeInstallName(name)) return std::string();
    const FileDigests::Outcome* outcome = digests.find(name);
    if (outcome == nullptr || !outcome->usable) return std::string();
    if (std::memcmp(outcome->digest, kEmptyDigest, sizeof kEmptyDigest) == 0) continue;
    for (int i = 0; i < 32; ++i) sum[i] ^= outcome->digest[i];
  }
  return digestToHex(sum);
}

// Hashes the readable files of the packets together, so that the pool works
// on the whole version file at once.
void hashListedFiles(const std::vector<Paket>& pakets, FileDigests* digests) {
  std::vector<const std::string*> names;
  for (const Paket& paket : pakets) {
    for (const std::string& name : paket.files) {
      if (isSafeInstallName(name)) names.push_back(&name);
    }
  }
  digests->hashAll(names);
}

// Sorts the closed packets, in file order, into current and pending.
void classify(VersionFile* file, std::vector<Paket>* closed, FileDigests* digests) {
  std::unique_ptr<FileDigests> own;
  if (digests == nullptr) {
    own = std::make_unique<FileDigests>(FileDigests::CacheUse::kNone);
    digests = own.get();
  }
  hashListedFiles(*closed, digests);
  for (Paket& paket : *closed) {
    if (combinedHash(paket, *digests) == paket.hash) {
      file->currentPakets.push_back(std::move(paket));
    } else {
      file->pendingPakets.push_back(std::move(paket));
    }
  }
}

// The text part of the parse; closed packets are gathered in *closed.
VersionFile parseText(char* text, std::vector<Paket>* closed);

}  // namespace

VersionFile parseVersionFile(char* text, FileDigests* digests) {
  std::vector<Paket> closed;
  VersionFile file = parseText(text, &closed);
  // Also for a bad file, whose earlier packets were sorted before the fault.
  classify(&file, &closed, digests);
  return file;
}

namespace {

VersionFile parseText(char* text, std::vector<Paket>* closed) {
  VersionFile file;
  LineCutter cutter(text);
  int line = 0;
  int headers = 0;
  bool open = false;
  Paket paket;
  for (char* l = cutter.next(); l != nullptr; l = cutter.next(), ++line) {
    switch (line) {
      case 0:
        if (std::strcmp(l, kMagic) != 0) return fail(&file, "(no magic)", 0), file;
        continue;
      case 1: {
        char* space = std::strchr(l, ' ');
        if (space == nullptr || space == l) return fail(&file, "(no space)", 1), file;
        file.updaterHash.assign(l, space);
        file.updaterUrl = space + 1;
        const size_t slash = file.updaterUrl.rfind('/');
        if (slash == std::string::npos) return fail(&file, "(no slash)", 1), file;
        file.updaterFileName = file.updaterUrl.substr(slash + 1);
        continue;
      }
      case 2:
        if (*l < '0' || *l > '9') return fail(&file, "(update number)", 2), file;
        file.updateNumber = atoi32(l);
        continue;
      case 3:
        file.previousVersion = l;
        continue;
      case 4:
        continue;
      default:
        break;
    }
    if (*l == '\0') {
      if (open) {
        closed->push_back(std::move(paket));
        paket = Paket();
        open = false;
      }
    } else if (open) {
      paket.files.emplace_back(l);
    } else {
      char* cursor = l;
      const char* hash = nextWord(&cursor);
      if (hash == nullptr) return fail(&file, "(no paket hash)", line), file;
      const char* url = nextWord(&cursor);
      if (url == nullptr) return fail(&file, "(no paket url)", line), file;
      const char* size = nextWord(&cursor);
      paket.hash = hash;
      paket.url = url;
      paket.size = size != nullptr ? atoi32(size) : 0;
      paket.index = headers++;
      open = true;
    }
  }
  if (line < kHeaderLines) {
    fail(&file, "(short file)", line);
  } else if (open) {
    fail(&file, "(end of file)", line);
  }
  return file;
}

}  // namespace

std::string paketHash(const Paket& paket) {
  FileDigests digests(FileDigests::CacheUse::kNone);
  hashListedFiles(std::vector<Paket>{paket}, &digests);
  return combinedHash(paket, digests);
}

std::string fileNameOf(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(url.substr(slash + 1));
}
