/*
 * Reads and checks signed release manifests and takes packet addresses out of plain version files.
 * Verification first parses the text strictly, which yields the manifest, the length of the signed
 * part and the signature, and then checks that signature over the received bytes themselves.
 * Results reach the caller's manifest only after these steps succeed. The text helpers for Base64,
 * decimals and addresses hold the rules of the format. Version files follow a looser path of their
 * own: they are cut into lines, and the first line of each block is read as a packet header.
 */
#include "tools/updater/formats/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "tools/updater/formats/digest.h"

namespace {

// The keywords include their trailing blank, so a match also proves the separator, and the value
// starts right after the word. A tab after "packet" therefore does not match.
constexpr std::string_view kMagicLine = "NorvaneManifest 1";
constexpr std::string_view kVersionWord = "version ";
constexpr std::string_view kPaketWord = "packet ";
constexpr size_t kSignatureTextLength = 88;  // Base64 of 64 bytes with padding
constexpr int kVersionHeaderLines = 5;

}  // namespace

void initialiseManifestLibrary() {
  // Thread-safe and idempotent; it fails only when the system has no source
  // of randomness, which verification does not need and key making checks.
  static const int initialised = sodium_init();
  (void)initialised;
}

// At most 18 digits means at most 999,999,999,999,999,999, so the multiplication cannot overflow.
// "0" is accepted; an empty text, "05" and "-5" are not, which leaves one spelling for each
// number. *out is written only on success.
bool parseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

namespace {

// True only if the whole text decodes to exactly `length` bytes. On false, `out` may already hold
// some decoded bytes.
bool decodeBase64(std::string_view text, uint8_t* out, size_t length) {
  initialiseManifestLibrary();
  size_t decoded = 0;
  const char* end = nullptr;
  // No characters are given to ignore, so blanks and line ends are not skipped. Because an end
  // pointer is passed, the library may stop at a foreign character and still succeed; the
  // comparison of `end` below refuses such a text.
  if (sodium_base642bin(out, length, text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return decoded == length && end == text.data() + text.size();
}

}  // namespace

std::string manifestBase64(const uint8_t* bytes, size_t length) {
  initialiseManifestLibrary();
  // The macro counts the terminating zero: 64 bytes need 89 characters here and give a text of 88.
  std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// Must match parseManifest byte for byte: single blanks, LF ends and packets in their given order.
// The text ends with an LF, so the signature line can be appended directly, and its length is the
// signedLength that the parser reports. The fields are not checked here.
std::string manifestSignedPart(const Manifest& manifest) {
  std::string text;
  text += kMagicLine;
  text += "\n";
  text += kVersionWord;
  text += manifest.versionSha256;
  text += "\n";
  for (const ManifestPacket& paket : manifest.packets) {
    text += kPaketWord;
    text += paket.sha256 + " " + std::to_string(paket.size) + " " + paket.url + "\n";
  }
  return text;
}

// *out and *signedLength are set only for kValid. *signature may be changed even when the result
// is kFormat, since it is the decoder's output buffer.
ManifestVerdict parseManifest(std::string_view bytes, Manifest* out, size_t* signedLength,
                              std::array<uint8_t, 64>* signature) {
  // The required final LF also means that the search for a line end in the loop below always finds
  // one.
  if (bytes.size() > kMaxManifestBytes || bytes.empty() || bytes.back() != '\n') {
    return ManifestVerdict::kFormat;
  }
  for (char c : bytes) {
    // Allows LF and printable ASCII only. Bytes from 0x80 up are refused whether char is signed
    // (they are negative) or unsigned (they are above '~').
    if (c != '\n' && (c < ' ' || c > '~')) return ManifestVerdict::kFormat;
  }
  Manifest manifest;
  // The views point into `bytes`, not into the packets, so they stay valid while the packet vector
  // grows and moves its strings.
  std::set<std::string_view> addresses;
  size_t at = 0;
  int line = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    const std::string_view text = bytes.substr(at, end - at);
    // Kept because the signed part ends where the signature line starts.
    const size_t lineStart = at;
    at = end + 1;
    // The counter goes up on every line, so it is already 2 while the second line is handled.
    if (line++ == 0) {
      if (text != kMagicLine) return ManifestVerdict::kFormat;
      continue;
    }
    if (line == 2) {
      if (!text.starts_with(kVersionWord)) return ManifestVerdict::kFormat;
      manifest.versionSha256 = text.substr(kVersionWord.size());
      if (!isLowerHex64(manifest.versionSha256)) return ManifestVerdict::kFormat;
      continue;
    }
    if (text.starts_with(kPaketWord)) {
      const std::string_view rest = text.substr(kPaketWord.size());
      const size_t sizeAt = rest.find(' ');
      if (sizeAt == std::string_view::npos) return ManifestVerdict::kFormat;
      // Exactly one blank separates the fields. With two blanks before the size, the size text is
      // empty and parseDecimal refuses it.
      const size_t urlAt = rest.find(' ', sizeAt + 1);
      if (urlAt == std::string_view::npos) return ManifestVerdict::kFormat;
      ManifestPacket paket;
      paket.sha256 = rest.substr(0, sizeAt);
      // Takes the whole rest of the line, so a blank inside the address stays in it and
      // isManifestAddress refuses it.
      const std::string_view url = rest.substr(urlAt + 1);
      if (!isLowerHex64(paket.sha256) ||
          !parseDecimal(rest.substr(sizeAt + 1, urlAt - sizeAt - 1), &paket.size) ||
          !isManifestAddress(url) || !addresses.insert(url).second) {
        return ManifestVerdict::kFormat;
      }
      paket.url = url;
      manifest.packets.push_back(std::move(paket));
      continue;
    }
    // Only the last line may be the signature, and it must be there.
    if (at != bytes.size() || !parseSignatureLine(text, signature)) return ManifestVerdict::kFormat;
    *signedLength = lineStart;
    *out = std::move(manifest);
    return ManifestVerdict::kValid;
  }
  // Reached when the lines run out before a signature line.
  return ManifestVerdict::kFormat;
}

ManifestVerdict verifyManifest(std::string_view bytes, const ManifestPublicKey& key,
                               Manifest* out) {
  // Parsed into a local, so that the caller's manifest stays as it was when the signature does not
  // hold.
  Manifest manifest;
  size_t signedLength = 0;
  std::array<uint8_t, 64> signature{};
  const ManifestVerdict verdict = parseManifest(bytes, &manifest, &signedLength, &signature);
  if (verdict != ManifestVerdict::kValid) return verdict;
  // Checks the bytes as received, not a text rebuilt from the parsed fields, so nothing the parser
  // might drop can escape the signature.
  if (!signatureHolds(bytes.substr(0, signedLength), signature, key)) {
    return ManifestVerdict::kSignature;
  }
  *out = std::move(manifest);
  return ManifestVerdict::kValid;
}

bool parseSignatureLine(std::string_view line, std::array<uint8_t, 64>* signature) {
  if (!line.starts_with(kManifestSignatureWord)) return false;
  const std::string_view encoded = line.substr(kManifestSignatureWord.size());
  return encoded.size() == kSignatureTextLength &&
         decodeBase64(encoded, signature->data(), signature->size());
}

bool signatureHolds(std::string_view signedPart, const std::array<uint8_t, 64>& signature,
                    const ManifestPublicKey& key) {
  initialiseManifestLibrary();
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(signedPart.data()),
                                     signedPart.size(), key.data()) == 0;
}

// Upper case is refused, so equal digests are equal as strings.
bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Unlike the byte check in parseManifest this refuses the blank too, because a blank ends a word
// in the version file's header line.
bool isManifestAddress(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// 32 bytes make 11 groups of four characters, the last one ending in a single "=": 44 in all.
bool parseManifestKeyText(std::string_view text, ManifestPublicKey* key) {
  return text.size() == 44 && decodeBase64(text, key->data(), key->size());
}

std::string sha256HexOf(const void* data, size_t length) {
  uint8_t digest[32];
  sha256Buffer(data, length, digest);
  return digestToHex(digest);
}

// The first '?' ends the path; later ones belong to the query. With ".manifest", "h/v?a?b" becomes
// "h/v.manifest?a?b".
std::string siblingUrlOf(std::string_view versionUrl, std::string_view suffix) {
  const size_t query = versionUrl.find('?');
  if (query == std::string_view::npos) return std::string(versionUrl) + std::string(suffix);
  return std::string(versionUrl.substr(0, query)) + std::string(suffix) +
         std::string(versionUrl.substr(query));
}

std::string manifestUrlOf(std::string_view versionUrl) {
  return siblingUrlOf(versionUrl, ".manifest");
}

namespace {

// A plain version file's lines as the launcher cuts them: at CR (runs of CRs
// count as one), one LF that begins a line dropped, the text ending at its
// first zero byte.
std::vector<std::string_view> versionLinesOf(const std::string& plain) {
  // Built from the C string so that it ends at the first zero byte. The returned lines are views
  // into `plain`, which must outlive them.
  const std::string_view text(plain.c_str());
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == '\r') ++at;
    if (at >= text.size()) break;
    size_t end = text.find('\r', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(at, end - at);
    at = end;
    // With CR LF ends, a blank line arrives here as a lone LF and becomes an empty line, which
    // ends a block. "a\r\n\r\nb" gives "a", "" and "b", but "a\r\rb" gives only "a" and "b".
    if (!l.empty() && l[0] == '\n') l.remove_prefix(1);
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

std::vector<std::string> packetUrlsOfVersionText(const std::string& plain) {
  std::vector<std::string> urls;
  for (ListedPacket& paket : packetsOfVersionText(plain)) urls.push_back(std::move(paket.url));
  return urls;
}

// After the five header lines, empty lines separate blocks, and only the first line of a block is
// read. A text with no more than five lines gives an empty list.
std::vector<ListedPacket> packetsOfVersionText(const std::string& plain) {
  const std::vector<std::string_view> lines = versionLinesOf(plain);
  std::vector<ListedPacket> pakets;
  bool inBlock = false;
  for (size_t i = kVersionHeaderLines; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.empty()) {
      inBlock = false;
    } else if (!inBlock) {
      // Set before the header is checked, so when a header is unusable the later lines of its
      // block are not mistaken for one.
      inBlock = true;
      // "hash url [size]", words apart by runs of blanks.
      const size_t hashEnd = l.find(' ', l.find_first_not_of(' '));
      if (hashEnd == std::string_view::npos) continue;
      const size_t urlAt = l.find_first_not_of(' ', hashEnd);
      if (urlAt == std::string_view::npos) continue;
      // Without a further blank, find returns npos, and the minimum turns that into the end of the
      // line.
      const size_t urlEnd = std::min(l.find(' ', urlAt), l.size());
      ListedPacket paket;
      paket.url = std::string(l.substr(urlAt, urlEnd - urlAt));
      const size_t sizeAt = l.find_first_not_of(' ', urlEnd);
      if (sizeAt != std::string_view::npos) {
        const std::string_view word = l.substr(sizeAt, l.find(' ', sizeAt) - sizeAt);
        int64_t size = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), size);
        // The whole word must be a number that is not negative. "12x", "-5" and values beyond 64
        // bits leave the size at -1, but the packet is still listed.
        if (ec == std::errc() && end == word.data() + word.size() && size >= 0) paket.size = size;
      }
      pakets.push_back(std::move(paket));
    }
  }
  return pakets;
}

std::string followedLinkOfVersionText(const std::string& plain) {
  const std::vector<std::string_view> lines = versionLinesOf(plain);
  // The launcher follows the link (line 4) only when the update number
  // (line 3, read like atoi after a leading digit) is not 0.
  if (lines.size() < 4 || lines[2].empty() || lines[2][0] < '0' || lines[2][0] > '9') return {};
  // Skips leading zeros: "007" counts as 7 and the link is followed, while "000" and "0x5" count
  // as 0 and give an empty result.
  const size_t digits = lines[2].find_first_not_of('0');
  if (digits == std::string_view::npos || lines[2][digits] < '1' || lines[2][digits] > '9') {
    return {};
  }
  return std::string(lines[3]);
}
