/*
 * Turns the chunk store's indexes, catalogs and file lists into text and reads them back. The
 * writers check the rules as they go and return an empty string when one is broken; the parsers
 * fill a local object and move it to the caller's only once the whole text has passed. Index and
 * catalog share one writer and one reader for their pack and chunk lines, and the plain and signed
 * lists share theirs, told apart by the key of the second line. For a served list the order is
 * fixed: unpack if compressed, parse, check the signature over the text before the signature line,
 * then compare the version digest.
 */
#include "tools/updater/engine/chunk_formats.h"

#include <zstd.h>

#include <new>
#include <unordered_set>
#include <utility>

#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"

namespace {

constexpr std::string_view kIndexMagic = "NorvaneChunkIndex 1";
// Both list forms begin with this line; the key on the line after it, "plain" or "version", is
// what tells them apart.
constexpr std::string_view kListMagic = "NorvaneChunkList 1";
constexpr std::string_view kCatalogMagic = "NorvaneChunkCatalog 1";
// Offsets and sizes stay far below what 18 decimal digits hold.
constexpr uint64_t kMaxNumber = uint64_t{1} << 59;

// Reads a text line by line; every line ends in LF.
class Lines {
 public:
  // Keeps a view, not a copy: the text must outlive this object and every line taken from it.
  explicit Lines(std::string_view text) : text_(text) {}
  // Also false when the remaining text has no LF, with the position left where it was; atEnd()
  // tells that case from a text read to its end.
  bool next(std::string_view* line) {
    if (at_ >= text_.size()) return false;
    const size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return false;
    start_ = at_;
    *line = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // The offset of the line that next() gave last, not of the one to come.
  size_t lineStart() const { return start_; }
  bool atEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0, start_ = 0;
};

// The next blank-separated word of *rest; false when there is none (or the
// words are not apart by exactly one blank).
bool word(std::string_view* rest, std::string_view* out) {
  if (rest->empty()) return false;
  const size_t blank = rest->find(' ');
  *out = rest->substr(0, blank);
  // Two blanks in a row show up here: after "5" is taken from "5  1", the rest is " 1", and the
  // next call finds an empty word.
  if (out->empty()) return false;
  *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(blank + 1);
  // A blank with nothing after it is refused with the word before it, so "14 " fails although "14"
  // was found.
  return blank == std::string_view::npos || !rest->empty();
}

// Decimal without sign or leading zeros, below kMaxNumber.
bool number(std::string_view text, uint64_t* out) {
  uint64_t value = 0;
  // *out is written only when both tests pass.
  if (!parseDecimal(text, &value) || value >= kMaxNumber) return false;
  *out = value;
  return true;
}

// Splits "key value" at the one blank after the key.
bool keyed(std::string_view line, std::string_view key, std::string_view* value) {
  // The length test comes first: it keeps line[key.size()] in range and demands at least one byte
  // of value, so "size " fails and "size 5" gives "5".
  if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != ' ')
    return false;
  *value = line.substr(key.size() + 1);
  return true;
}

bool keyedDigest(std::string_view line, std::string_view key, ChunkDigest* out) {
  std::string_view value;
  return keyed(line, key, &value) && parseChunkDigest(value, out);
}

// Names are the hash list's bytes: no blank, no control byte (any byte above
// 0x7f may stand, as in a hash list); and only names a client installs.
bool isListedName(std::string_view name) {
  for (char c : name) {
    // Where char is signed, a byte such as 0xe9 would be negative and pass for a control byte
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return isSafeInstallName(name);
}

// LF is let through because it ends the lines; CR is below 0x20 and refused. highBytes is set for
// lists, whose names may hold bytes above 0x7f, and not for indexes and catalogs.
bool printableText(std::string_view bytes, bool highBytes) {
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') continue;
    if (u < 0x20 || u == 0x7f || (u > 0x7f && !highBytes)) return false;
  }
  return true;
}

// Writes everything but a signature line, for both forms. A single bad store, name or size empties
// the whole result, so a caller never gets a list with entries left out.
std::string listText(const ChunkList& list, std::string_view versionKey) {
  if (!isManifestAddress(list.store)) return std::string();
  std::unordered_set<std::string_view> names;
  std::string text;
  text.reserve(64 + list.files.size() * 200);
  text += kListMagic;
  text += "\n";
  text += versionKey;
  text += " " + chunkDigestHex(list.version) + "\nstore " + list.store + "\n";
  for (const ChunkListEntry& f : list.files) {
    // The set holds views of the names in `list`, which does not change here; a failed insert
    // means a repeated name. A size of 0 is allowed, unlike a chunk's length.
    if (!isListedName(f.name) || !names.insert(f.name).second || f.size >= kMaxNumber)
      return std::string();
    text += "file " + chunkDigestHex(f.stored) + " " + std::to_string(f.size) + " " +
            chunkDigestHex(f.index) + " " + f.name + "\n";
  }
  return text;
}

// The lines of a list after its magic: the version line with `versionKey`,
// the store, then file lines up to the end or (signed form) the signature
// line, whose start goes to *signatureAt.
bool parseListLines(std::string_view bytes, std::string_view versionKey, bool signedForm,
                    ChunkList* out, size_t* signatureAt) {
  // The empty test must stand before back(), which needs at least one byte.
  if (bytes.empty() || bytes.size() > kMaxChunkListBytes || bytes.back() != '\n' ||
      !printableText(bytes, true)) {
    return false;
  }
  Lines lines(bytes);
  std::string_view line, value;
  ChunkList list;
  if (!lines.next(&line) || line != kListMagic) return false;
  if (!lines.next(&line) || !keyedDigest(line, versionKey, &list.version)) return false;
  if (!lines.next(&line) || !keyed(line, "store", &value) || !isManifestAddress(value)) return false;
  list.store = value;
  // The views point into `bytes`, not into list.files: the vector moves its strings when it grows,
  // which could leave views of short names dangling.
  std::unordered_set<std::string_view> names;
  while (lines.next(&line)) {
    if (keyed(line, "file", &value)) {
      std::string_view stored, size, index, name;
      ChunkListEntry entry;
      // The order of these calls matters, as each word() cuts its word off the front of `value`;
      // the values are decoded only after all three are there.
      if (!word(&value, &stored) || !word(&value, &size) || !word(&value, &index) ||
          !parseChunkDigest(stored, &entry.stored) || !number(size, &entry.size) ||
          !parseChunkDigest(index, &entry.index)) {
        return false;
      }
      // After three words the rest of the line is the name. A blank inside it is still there and
      // makes isListedName refuse it.
      name = value;
      if (!isListedName(name) || !names.insert(name).second) return false;
      entry.name = name;
      list.files.push_back(std::move(entry));
      continue;
    }
    // Any line that is not a file line ends the list. It is accepted only in the signed form and
    // only as the last line: next() has already moved past it, so atEnd() is true exactly when
    // nothing follows.
    if (!signedForm || !lines.atEnd() || !line.starts_with(kManifestSignatureWord)) return false;
    *signatureAt = lines.lineStart();
    *out = std::move(list);
    return true;
  }
  // The text ends in LF, so the loop stops only at its end; a signed form that gets here has no
  // signature line.
  if (signedForm) return false;
  *out = std::move(list);
  return true;
}

}  // namespace

std::string chunkDigestHex(const ChunkDigest& digest) { return digestToHex(digest.data()); }

bool parseChunkDigest(std::string_view hex, ChunkDigest* out) {
  // With exactly 64 digits, the two-digit slices below are all complete.
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int value = 0;
    // Each pair gives one byte, high digit first: "1f" is 1 * 16 + 15 = 31. Upper-case digits are
    // refused so that a digest has one spelling. A bad digit leaves the bytes already decoded in
    // *out, so the content of *out counts only on true.
    for (char c : hex.substr(2 * i, 2)) {
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else
        return false;
      value = value * 16 + v;
    }
    (*out)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

namespace {

// The pack and chunk lines of an index or catalog: packs in the order the
// chunks first name them, each named. False (text unchanged) for a rule broken.
bool appendBody(const std::vector<ChunkDigest>& packs, const std::vector<IndexChunk>& chunks,
                std::string* text, uint64_t* sum) {
  // Built apart from *text so that a broken rule halfway leaves *text as it was; *sum is changed
  // either way.
  std::string body;
  body.reserve(packs.size() * 70 + chunks.size() * 100);
  for (const ChunkDigest& pack : packs) body += "pack " + chunkDigestHex(pack) + "\n";
  // How many packs the chunks have named so far. A chunk may use a pack below this number or the
  // next new one: with two packs the order 0, 0, 1, 0 passes, while a first chunk in pack 1 fails
  // because 1 > 0.
  uint32_t named = 0;
  *sum = 0;
  for (const IndexChunk& c : chunks) {
    // Both pack tests are needed: once every pack is named, `named` equals packs.size(), and the
    // first test alone would let that index through.
    if (c.length == 0 || c.length > kMaxChunkBytes || c.storedLength == 0 ||
        c.storedLength > kMaxStoredChunkBytes || c.pack > named || c.pack >= packs.size() ||
        c.offset >= kMaxNumber) {
      return false;
    }
    if (c.pack == named) ++named;
    *sum += c.length;
    body += "chunk " + chunkDigestHex(c.digest) + " " + std::to_string(c.length) + " " +
            std::to_string(c.pack) + " " + std::to_string(c.offset) + " " +
            std::to_string(c.storedLength) + "\n";
  }
  // A pack no chunk names is refused. No packs and no chunks pass, with a sum of 0.
  if (named != packs.size()) return false;
  *text += body;
  return true;
}

// Reads the pack and chunk lines up to the end of the text.
bool parseBody(Lines* lines, std::vector<ChunkDigest>* packsOut, std::vector<IndexChunk>* chunksOut,
               uint64_t* sum) {
  std::string_view line, value;
  // Never goes back to false: a pack line after the first chunk line is then read as a chunk line
  // and fails on its key.
  bool inChunks = false;
  uint32_t named = 0;
  // Compares the hex text rather than the bytes; as only lower-case digits parse, equal digests
  // have equal text.
  std::unordered_set<std::string_view> seen;
  std::vector<ChunkDigest> packs;
  std::vector<IndexChunk> chunks;
  *sum = 0;
  while (lines->next(&line)) {
    if (!inChunks && keyed(line, "pack", &value)) {
      ChunkDigest pack{};
      if (!parseChunkDigest(value, &pack) || !seen.insert(value).second) return false;
      packs.push_back(pack);
      continue;
    }
    inChunks = true;
    std::string_view digest, length, pack, offset, stored;
    uint64_t l = 0, p = 0, s = 0;
    IndexChunk c;
    // Evaluated left to right, so the five words are cut off before they are decoded, and
    // !value.empty() refuses a sixth. The pack rule is the one appendBody keeps.
    if (!keyed(line, "chunk", &value) || !word(&value, &digest) || !word(&value, &length) ||
        !word(&value, &pack) || !word(&value, &offset) || !word(&value, &stored) ||
        !value.empty() || !parseChunkDigest(digest, &c.digest) || !number(length, &l) ||
        !number(pack, &p) || !number(offset, &c.offset) || !number(stored, &s) || l == 0 ||
        l > kMaxChunkBytes || s == 0 || s > kMaxStoredChunkBytes || p > named ||
        p >= packs.size()) {
      return false;
    }
    if (p == named) ++named;
    // The tests above bound all three values, so the casts to 32 bits lose nothing.
    c.length = static_cast<uint32_t>(l);
    c.pack = static_cast<uint32_t>(p);
    c.storedLength = static_cast<uint32_t>(s);
    *sum += c.length;
    chunks.push_back(c);
  }
  // next() also stops at a line without LF, hence the atEnd() test.
  if (!lines->atEnd() || named != packs.size()) return false;
  *packsOut = std::move(packs);
  *chunksOut = std::move(chunks);
  return true;
}

}  // namespace

std::string chunkIndexText(const ChunkIndex& index) {
  std::string text(kIndexMagic);
  text += "\nsize " + std::to_string(index.size) + "\nstored " + chunkDigestHex(index.stored) +
          "\n";
  uint64_t sum = 0;
  // appendBody sets `sum`, so it has to run before the comparison. Chunks of 70000 and 5 bytes
  // need a size of 70005.
  if (!appendBody(index.packs, index.chunks, &text, &sum) || sum != index.size ||
      text.size() > kMaxChunkIndexBytes) {
    return std::string();
  }
  return text;
}

bool parseChunkIndex(std::string_view bytes, ChunkIndex* out) {
  if (bytes.empty() || bytes.size() > kMaxChunkIndexBytes || bytes.back() != '\n' ||
      !printableText(bytes, false)) {
    return false;
  }
  Lines lines(bytes);
  std::string_view line, value;
  ChunkIndex index;
  if (!lines.next(&line) || line != kIndexMagic) return false;
  if (!lines.next(&line) || !keyed(line, "size", &value) || !number(value, &index.size))
    return false;
  if (!lines.next(&line) || !keyedDigest(line, "stored", &index.stored)) return false;
  uint64_t sum = 0;
  // The size line is only a claim until the chunk lengths are added up here.
  if (!parseBody(&lines, &index.packs, &index.chunks, &sum) || sum != index.size) return false;
  *out = std::move(index);
  return true;
}

std::string chunkCatalogText(const ChunkCatalog& catalog) {
  std::string text(kCatalogMagic);
  text += "\n";
  // Required by appendBody but not used further: a catalog has no size line to compare it with.
  uint64_t sum = 0;
  return appendBody(catalog.packs, catalog.chunks, &text, &sum) ? text : std::string();
}

bool parseChunkCatalog(std::string_view bytes, ChunkCatalog* out) {
  if (bytes.empty() || bytes.back() != '\n' || !printableText(bytes, false)) return false;
  Lines lines(bytes);
  std::string_view line;
  ChunkCatalog catalog;
  uint64_t sum = 0;
  if (!lines.next(&line) || line != kCatalogMagic ||
      !parseBody(&lines, &catalog.packs, &catalog.chunks, &sum)) {
    return false;
  }
  *out = std::move(catalog);
  return true;
}

std::string plainChunkListText(const ChunkList& list) {
  std::string text = listText(list, "plain");
  return text.size() > kMaxChunkListBytes ? std::string() : text;
}

bool parsePlainChunkList(std::string_view bytes, ChunkList* out) {
  size_t unused = 0;
  return parseListLines(bytes, "plain", false, out, &unused);
}

// The text ends with the LF of its last line, so a signature line can follow directly, and the
// offset at which that line starts equals the length of this text.
std::string signedChunkListBody(const ChunkList& list) { return listText(list, "version"); }

ChunkListVerdict parseSignedChunkList(std::string_view bytes, ChunkList* out, size_t* signedLength,
                                      std::array<uint8_t, 64>* signature) {
  ChunkList list;
  size_t at = 0;
  if (!parseListLines(bytes, "version", true, &list, &at)) return ChunkListVerdict::kFormat;
  // The signature line: its word, 88 Base64 characters, LF (the last byte).
  if (!parseSignatureLine(bytes.substr(at, bytes.size() - at - 1), signature)) {
    // A signature that cannot be read is a format error; kSignature is left to verifyChunkList,
    // for one that reads well but does not hold.
    return ChunkListVerdict::kFormat;
  }
  *signedLength = at;
  *out = std::move(list);
  // Means well formed only. The caller still has to check the signature over the first
  // *signedLength bytes.
  return ChunkListVerdict::kValid;
}

bool isCompressedChunkList(std::string_view served) {
  static constexpr char kMagic[] = {'\x28', '\xb5', '\x2f', '\xfd'};
  // The length is given because the array has no terminating zero.
  return served.starts_with(std::string_view(kMagic, sizeof kMagic));
}

bool unpackChunkList(std::string_view served, UnpackedChunkList* text, size_t cap) {
  *text = UnpackedChunkList();
  if (!isCompressedChunkList(served)) return false;
  // One frame, nothing after it; the size it declares is within the cap.
  const size_t frame = ZSTD_findFrameCompressedSize(served.data(), served.size());
  // This size comes from walking the frame without decompressing it, so trailing bytes or a second
  // frame are refused before memory is taken for the text.
  if (ZSTD_isError(frame) || frame != served.size()) return false;
  const unsigned long long declared = ZSTD_getFrameContentSize(served.data(), served.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR ||
      declared == 0 || declared > cap) {
    return false;
  }
  // Comes after the cap test: a value no larger than a size_t cap fits size_t.
  const size_t size = static_cast<size_t>(declared);
  // Not filled first: a frame that declares more than it gives costs only
  // the pages it writes.
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[size]);
  // Running out of memory is reported like a bad frame, as false and without an exception.
  if (!bytes) return false;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return false;
  // The buffer's size is the limit for the output: a frame that gives more fails with an error,
  // and one that gives less is caught by the comparison with `size`.
  const size_t made = ZSTD_decompressDCtx(context, bytes.get(), size, served.data(), served.size());
  // Freed before the result is looked at, so both ways out release it.
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(made) || made != size) return false;
  text->bytes = std::move(bytes);
  text->size = size;
  return true;
}

ChunkListVerdict verifyChunkList(std::string_view bytes, const ManifestPublicKey& key,
                                 const ChunkDigest& versionSha256, ChunkList* out) {
  // Must live to the end of the function, because `bytes` may become a view of it. The list itself
  // holds its own strings and can outlast it.
  UnpackedChunkList unpacked;
  if (isCompressedChunkList(bytes)) {
    if (!unpackChunkList(bytes, &unpacked)) return ChunkListVerdict::kFormat;
    bytes = unpacked.view();
  }
  ChunkList list;
  size_t signedLength = 0;
  std::array<uint8_t, 64> signature{};
  const ChunkListVerdict verdict = parseSignedChunkList(bytes, &list, &signedLength, &signature);
  if (verdict != ChunkListVerdict::kValid) return verdict;
  // Covers the text up to the start of the signature line, after unpacking; the compressed bytes
  // themselves are not what was signed.
  if (!signatureHolds(bytes.substr(0, signedLength), signature, key)) {
    return ChunkListVerdict::kSignature;
  }
  // Checked after the signature, so kMismatch tells the caller that the list is signed with the
  // key but belongs to another version file.
  if (list.version != versionSha256) return ChunkListVerdict::kMismatch;
  *out = std::move(list);
  return ChunkListVerdict::kValid;
}

std::string chunkIndexPath(const ChunkDigest& digest) {
  const std::string hex = chunkDigestHex(digest);
  // The first two digits name a directory, which spreads the indexes over at most 256 of them.
  return "index/" + hex.substr(0, 2) + "/" + hex;
}

std::string chunkPackPath(const ChunkDigest& digest) {
  return "packs/" + chunkDigestHex(digest) + ".pack";
}

std::string chunkListUrlOf(std::string_view versionUrl) {
  // The suffix goes before a query: "host/dl/version.enc?x=1" gives
  // "host/dl/version.enc.chunks?x=1".
  return siblingUrlOf(versionUrl, ".chunks");
}
