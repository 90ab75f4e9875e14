/*
 * Takes over install packets of a previous release so that their files need not be compressed
 * again. previousInstallPackets turns the old version file's text into records, and
 * keepPreviousPackets picks those that can stay at their address; writeKeptBlock and keptReport
 * then enter each in the new version file and the summary. copyPreviousPacket is the other route:
 * it scrambles an old packet under a new key while checking its decompressed stream against the
 * source files. A KeptPacket points into the caller's vector of records, so that vector must stay
 * alive and unmoved until the blocks and reports are made.
 */
#include "tools/updater/release/packet_reuse.h"

#include <bzlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "lib/core/text.h"
#include "lib/platform/atomic_replace.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"

namespace {

constexpr size_t kPiece = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Lines cut at CR LF; false when a line ends otherwise.
bool crlfLines(std::string_view text, std::vector<std::string_view>* lines) {
  // The views pushed to lines point into text, which must outlive them. Empty text succeeds with
  // no lines. A last line without CR LF fails, and so does a stray CR or LF: "a\r\r\n" is cut to
  // "a\r", which the check below refuses.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(start, end - start);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
      return false;
    lines->push_back(line);
    start = end + 2;
  }
  return true;
}

// Digits alone, without sign or blank. Ten digits are as many as UINT32_MAX has and cannot
// overflow the 64-bit sum, so 4294967296 passes the loop and fails at the range check. On failure
// value is left as it was.
bool decimal(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "..._install_N.gar": the name the builder gives install packets.
bool isInstallPacket(std::string_view file) {
  const size_t at = file.rfind("_install_");
  if (at == std::string_view::npos || file.size() < at + 14) return false;
  if (file.substr(file.size() - 4) != ".gar") return false;
  uint32_t number;
  // For r1_install_3.gar, at is 2 and the size 16, the least the length check allows; the number
  // starts at 11 and is 16 - 4 - 2 - 9 = 1 character long.
  return decimal(file.substr(at + 9, file.size() - 4 - at - 9), &number) && number > 0;
}

// The payload a new packet compresses: its table, then each file to its end.
class Payload {
 public:
  Payload(const std::string& source, const std::vector<ArchiveFile>& files)
      : source_(source), files_(files), table_(packetTable(files)) {}

  // The next `n` bytes; false when fewer are there or a file cannot be read.
  bool read(uint8_t* out, size_t n, ByteCounter* progress) {
    // One call may run from the table into the files and across several of them, since the
    // decompressor's output is cut without regard to file borders.
    while (n > 0) {
      if (at_ < table_.size()) {
        const size_t take = std::min(n, table_.size() - at_);
        std::memcpy(out, table_.data() + at_, take);
        at_ += take, out += take, n -= take;
        continue;
      }
      if (!file_) {
        if (next_ == files_.size()) return false;
        file_.reset(std::fopen((source_ + files_[next_++].name).c_str(), "rb"));
        if (!file_) return false;
      }
      const size_t got = std::fread(out, 1, n, file_.get());
      if (progress != nullptr) progress->fetch_add(got, std::memory_order_relaxed);
      out += got, n -= got;
      // A short fread means the end of the file or an error. An end moves on to the next file, so
      // empty files pass without giving a byte. A file that gave exactly the bytes asked for stays
      // open, and the next read or atEnd finds its end.
      if (n > 0) {
        if (std::ferror(file_.get())) return false;
        file_.reset();
      }
    }
    return true;
  }

  // Whether every byte was read: no file is left, and none has more.
  bool atEnd() {
    if (at_ < table_.size()) return false;
    if (file_) {
      if (std::fgetc(file_.get()) != EOF) return false;
      file_.reset();
    }
    // Files not opened yet are fine if they are empty: read stops once it has its bytes and never
    // gets to them.
    for (; next_ < files_.size(); ++next_) {
      File f(std::fopen((source_ + files_[next_].name).c_str(), "rb"));
      if (!f || std::fgetc(f.get()) != EOF) return false;
    }
    return true;
  }

 private:
  // Held by reference, like files_, so the caller's objects must outlive the Payload. File names
  // are appended as they are, so the path has to bring its own trailing separator.
  const std::string& source_;
  const std::vector<ArchiveFile>& files_;
  const std::vector<uint8_t> table_;
  size_t at_ = 0;
  // The file to open next; while file_ is set, it reads files_[next_ - 1].
  size_t next_ = 0;
  File file_;
};

// Releases the bzip2 state on every return path of its user, but only after an init that
// succeeded. The zeroed stream makes bzip2 use its default allocator.
struct Decompressor {
  bz_stream stream{};
  bool open = false;
  Decompressor() { open = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK; }
  ~Decompressor() {
    if (open) BZ2_bzDecompressEnd(&stream);
  }
};

}  // namespace

std::vector<PreviousPacket> previousInstallPackets(std::string_view versionText) {
  std::vector<std::string_view> lines;
  if (!crlfLines(versionText, &lines) || lines.size() < 5) return {};
  std::vector<PreviousPacket> packets;
  std::string patchTag;
  bool patchSeen = false;
  for (size_t i = 5; i < lines.size();) {
    // The header line: hash, address, size, one blank between each.
    const std::string_view header = lines[i++];
    // Exactly two blanks are accepted. A third, or an empty line where a header is due, gives up
    // the whole text rather than this block alone.
    const size_t a = header.find(' ');
    const size_t b = a == std::string_view::npos ? a : header.find(' ', a + 1);
    if (b == std::string_view::npos || header.find(' ', b + 1) != std::string_view::npos) return {};
    const std::string_view address = header.substr(a + 1, b - a - 1);
    PreviousPacket packet;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole address becomes the file
    // name.
    packet.file = std::string(address.substr(address.rfind('/') + 1));
    packet.address = std::string(address);
    packet.hash = std::string(header.substr(0, a));
    if (!decimal(header.substr(b + 1), &packet.size) || packet.file.empty()) return {};
    for (;; ++i) {
      if (i == lines.size()) return {};  // a block without its closing empty line
      if (lines[i].empty()) break;
      packet.names.emplace_back(lines[i]);
    }
    ++i;
    constexpr std::string_view kPatch = "_patch.gar";
    if (!patchSeen && packet.file.size() > kPatch.size() && packet.file.ends_with(kPatch)) {
      // r2_patch.gar gives the tag r2, so r2_install_1.gar counts as cut by that release and
      // r1_install_3.gar as kept by it. Without a patch packet cutByRelease stays true for all.
      patchTag = packet.file.substr(0, packet.file.size() - kPatch.size());
      patchSeen = true;
    }
    if (isInstallPacket(packet.file)) packets.push_back(std::move(packet));
  }
  // Packets of older releases that this one kept carry their own tags.
  if (patchSeen)
    for (PreviousPacket& p : packets)
      p.cutByRelease = p.file.compare(0, patchTag.size() + 9, patchTag + "_install_") == 0;
  // A failed packet ends a release's series; only the one that closes it can
  // have been cut by the end of the files instead of the limit. The release
  // lists the packets it cut after those it kept.
  for (auto p = packets.rbegin(); p != packets.rend(); ++p) {
    if (!p->cutByRelease) continue;
    p->last = true;
    break;
  }
  // Dropping packets must come after the marking: if the last one cut has size 0, its mark goes
  // with it instead of falling to the packet before, which the limit closed.
  std::vector<PreviousPacket> sound;
  for (PreviousPacket& p : packets)
    if (p.size > 0 && !p.names.empty()) sound.push_back(std::move(p));
  return sound;
}

namespace {

// Why the packet file of `p` below `target` cannot be what its block says for
// `files`, or null: it must be there with the block's size, and its first
// bytes must give the length of exactly their payload and begin the stream.
const char* packetFileMismatch(const PreviousPacket& p, const std::string& target,
                               const std::vector<ArchiveFile>& files) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(target + p.file, ec);
  if (ec) return "it is not in the target directory";
  if (size != p.size) return "its file has another size than its block says";
  File in(std::fopen((target + p.file).c_str(), "rb"));
  uint8_t head[7];
  if (!in || std::fread(head, 1, sizeof head, in.get()) != sizeof head) return "it cannot be read";
  // The file name is the scramble key, so the head is readable only after this. Bytes 0 to 3 then
  // give the payload length, low byte first: 2C 01 00 00 is 300.
  ScrambleStream(p.file).apply(head, sizeof head);
  uint64_t payload = packetTable(files).size();
  // Summed in 64 bits, so a payload past 4 GiB cannot wrap around and match the 32-bit length by
  // chance.
  for (const ArchiveFile& f : files) payload += f.size;
  const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
  if (n != payload || std::memcmp(head + 4, "BZh", 3) != 0)
    return "its file does not hold these files";
  return nullptr;
}

// Letter case does not count, so "AB" equals "ab". The casts are needed because tolower is
// undefined for negative char values.
bool sameHashText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Built from the hashes in the release list, not from the packet file. The keep check and the
// written block both use it, so they cannot disagree.
std::string combinedHash(const std::vector<size_t>& entries, const ReleaseList& list) {
  uint8_t accumulator[kPaketAccumulatorSize] = {};
  for (size_t e : entries) xorDigestText(accumulator, list.entries[e].hash);
  return digestToHex(accumulator);
}

}  // namespace

KeptPackets keepPreviousPackets(const std::vector<PreviousPacket>& previous,
                                const ReleaseList& list, const std::string& target,
                                const std::string& tag) {
  KeptPackets kept;
  kept.held.assign(list.entries.size(), false);
  std::unordered_map<std::string_view, size_t> byName;
  // The keys view names inside list, which must not change meanwhile. If a name occurs twice,
  // emplace keeps the first entry.
  for (size_t i = 0; i < list.entries.size(); ++i) byName.emplace(list.entries[i].name, i);
  for (const PreviousPacket& p : previous) {
    // The underscore keeps tags apart: with tag r1, r10_install_1.gar is not skipped.
    if (p.file.rfind(tag + "_", 0) == 0) continue;
    KeptPacket packet{&p, {}};
    std::vector<ArchiveFile> files;
    for (const std::string& name : p.names) {
      const auto found = byName.find(name);
      // Held already: by a packet kept before, or twice by this one.
      if (found == byName.end() || list.entries[found->second].changed ||
          kept.held[found->second])
        break;
      // Claimed at once, so that a name listed twice in this packet stops the loop at its second
      // occurrence.
      kept.held[found->second] = true;
      packet.entries.push_back(found->second);
      files.push_back(ArchiveFile{name, list.entries[found->second].size});
    }
    const bool allThere = packet.entries.size() == p.names.size();  // else one changed or is gone
    // The hash is compared first, so the disk is touched only for packets whose block agrees with
    // the list.
    const char* why = !allThere ? nullptr
                      : sameHashText(combinedHash(packet.entries, list), p.hash)
                          ? packetFileMismatch(p, target, files)
                          : "its block's hash is not the one of its files";
    if (!allThere || why != nullptr) {
      // Gives back the claims so these files can go into new packets. If f04 changed, a packet of
      // f03 f04 f05 has claimed only f03 when the loop breaks; 1 entry for 3 names means not kept,
      // and f03 must be free again.
      for (size_t e : packet.entries) kept.held[e] = false;
      if (!allThere) continue;
      kept.notes.push_back("packet " + p.file + " not kept: " + why + "; its " +
                           std::to_string(files.size()) +
                           (files.size() == 1 ? " file goes" : " files go") +
                           " into new install packets");
      continue;
    }
    kept.packets.push_back(std::move(packet));
  }
  return kept;
}

void writeKeptBlock(std::FILE* version, const KeptPacket& kept, const ReleaseList& list) {
  std::string block = combinedHash(kept.entries, list) + " " + kept.previous->address + " " +
                      std::to_string(kept.previous->size) + "\r\n";
  // The closing empty line below is required: previousInstallPackets rejects a version file with a
  // block that lacks it.
  for (size_t e : kept.entries) block += list.entries[e].name + "\r\n";
  block += "\r\n";
  std::fwrite(block.data(), 1, block.size(), version);
}

PacketReport keptReport(const KeptPacket& kept) {
  PacketReport report{kept.previous->file, kept.previous->size, kept.entries.size(), ""};
  report.kept = true;
  return report;
}

Du3::StatusOr<uint32_t> copyPreviousPacket(const PreviousPacket& previous,
                                           const std::string& previousPath,
                                           const std::string& source,
                                           const std::vector<ArchiveFile>& files,
                                           const std::string& path, const std::string& key,
                                           ByteCounter* progress) {
  const auto refused = [&](const char* why) {
    return Du3::Status(Du3::StatusCode::kRefused, u"previous packet '" +
                                                      Du3::Latin1ToWide(previousPath) +
                                                      u"' not copied: " + Du3::Latin1ToWide(why));
  };
  const auto writeFailure = [&](const char16_t* what) {
    return Du3::Status(Du3::StatusCode::kIoError, what + Du3::Latin1ToWide(path) + u"'");
  };
  std::error_code ec;
  // On an error file_size returns the largest uintmax_t, which no 32-bit size equals, so that is
  // refused too. The lower bound of 8 also keeps the returned size from being 0.
  if (std::filesystem::file_size(previousPath, ec) != previous.size || ec || previous.size < 8)
    return refused("size");
  File in(std::fopen(previousPath.c_str(), "rb"));
  if (!in) return refused("open");
  platform::AtomicReplace out;
  if (!out.begin(path)) return writeFailure(u"File Error: could not write to archive '");

  // One stream per key serves the whole file, so the pieces must pass through both in file order.
  ScrambleStream oldKey(previous.file), newKey(key);
  Payload payload(source, files);
  Decompressor inflate;
  if (!inflate.open) return refused("decompressor");
  std::vector<uint8_t> piece(kPiece), plain(kPiece), expected(kPiece), copy;
  uint64_t total = 0;
  uint32_t n = 0;
  bool first = true, ended = false;
  for (;;) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
    if (got == 0) break;
    oldKey.apply(piece.data(), got);
    // piece now holds the plain packet bytes, which the decompressor needs below; the new
    // scrambling is done on a copy to leave them intact.
    copy.assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    newKey.apply(copy.data(), got);
    // Written before it is checked, which is harmless because nothing is committed until all
    // checks have passed.
    if (std::fwrite(copy.data(), 1, got, out.stream()) != got)
      return writeFailure(u"File Error: could not write compressed file '");
    size_t skip = 0;
    if (first) {
      // The length stands before the bzip2 stream and is not part of it, so the decompressor
      // starts 4 bytes into the first piece.
      n = piece[0] | piece[1] << 8 | piece[2] << 16 | uint32_t{piece[3]} << 24;
      skip = 4;
      first = false;
    }
    // Catches a stream that ended exactly at the end of the previous piece; extra bytes within the
    // same piece are caught in the inner loop.
    if (ended) return refused("bytes after the stream");
    bz_stream& s = inflate.stream;
    s.next_in = reinterpret_cast<char*>(piece.data() + skip);
    s.avail_in = static_cast<unsigned int>(got - skip);
    // With 600000 bytes of output due from one piece, the rounds make 262144, 262144 and 75712;
    // the last is short of a full buffer, so the loop leaves for more input.
    while (!ended) {
      s.next_out = reinterpret_cast<char*>(plain.data());
      s.avail_out = static_cast<unsigned int>(plain.size());
      const int rc = BZ2_bzDecompress(&s);
      if (rc != BZ_OK && rc != BZ_STREAM_END) return refused("stream");
      const size_t made = plain.size() - s.avail_out;
      if (!payload.read(expected.data(), made, progress) ||
          std::memcmp(expected.data(), plain.data(), made) != 0)
        return refused("content");
      total += made;
      ended = rc == BZ_STREAM_END;
      if (ended && s.avail_in > 0) return refused("bytes after the stream");
      // A full output buffer may leave more output behind; otherwise it wants more input.
      if (s.avail_in == 0 && made < plain.size()) break;
    }
  }
  // Matching content alone is not enough: the stream must have ended, its length must equal the
  // stored one, and the source files must have no bytes beyond it, as when a file has grown.
  if (std::ferror(in.get()) || !ended || total != n || !payload.atEnd()) return refused("content");
  if (!out.commit())
    return writeFailure(u"File Error: could not write compressed file '");
  // Scrambling changes no length, so the new packet is as large as the old one.
  return previous.size;
}
