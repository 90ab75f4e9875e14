#include "tools/updater/engine/hash_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "lib/platform/atomic_replace.h"
#include "lib/platform/safe_file.h"
#include "lib/platform/system.h"
#include "tools/updater/formats/digest.h"

namespace {

constexpr char kMagic[8] = {'N', 'V', 'H', 'A', 'S', 'H', 'E', 'S'};
constexpr size_t kHeaderBytes = 32;
constexpr size_t kEntryFixedBytes = 8 * 5 + 32 + 2;
constexpr size_t kChecksumBytes = 32;
constexpr size_t kMaxNameBytes = 0xFFFF;

void put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Two processes may save at the same moment (the exported check beside a
// window run): each writes its own temporary file, and the later rename wins
// whole.
std::string temporaryNameFor(const std::string& path) {
  static std::random_device device;
  const uint64_t token = (uint64_t{device()} << 32) ^ device() ^ platform::PerformanceCounterNs();
  char text[24];
  std::snprintf(text, sizeof text, ".~%016llx", static_cast<unsigned long long>(token));
  return path + text;
}

// When this process began: a temporary last written before it was left by a
// run that had ended by then (or by a save that has been silent longer than
// it had to be).
const auto processStart = std::filesystem::file_time_type::clock::now();

// A save killed between creating its temporary and renaming it leaves the
// temporary behind. One that has not been touched for a minute belongs to no
// live save (a save takes milliseconds, flushing included), nor does one last
// written before this process began, so the next save removes it.
void removeStaleTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = target.filename().string() + ".~";
  const auto limit =
      std::max(fs::file_time_type::clock::now() - std::chrono::minutes(1), processStart);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
      continue;
    std::error_code entryError;
    if (!it->is_regular_file(entryError) || entryError) continue;
    const auto written = fs::last_write_time(it->path(), entryError);
    if (!entryError && written < limit) fs::remove(it->path(), entryError);
  }
}

}  // namespace

std::string_view HashCache::pathOf(const Slot& slot) const {
  return std::string_view(paths_).substr(slot.pathOffset, slot.pathLength & ~kErased);
}

ptrdiff_t HashCache::indexOf(std::string_view name) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), name,
                             [this](const Slot& s, std::string_view n) { return pathOf(s) < n; });
  if (it == slots_.end() || pathOf(*it) != name) return -1;
  return it - slots_.begin();
}

void HashCache::clear() {
  pending_.clear();
  slots_.clear();
  slots_.shrink_to_fit();
  paths_.clear();
  paths_.shrink_to_fit();
}

size_t HashCache::size() const {
  size_t live = pending_.size();
  for (const Slot& s : slots_) live += (s.pathLength & kErased) == 0;
  return live;
}

size_t HashCache::memoryBytes() const {
  size_t bytes = slots_.capacity() * sizeof(Slot) + paths_.capacity();
  for (const Pending& p : pending_) bytes += sizeof p + p.name.capacity();
  return bytes;
}

const uint8_t* HashCache::find(std::string_view name,
                               const platform::FileIdentity& identity) const {
  if (identity.kind != platform::FileKind::kRegular) return nullptr;
  const ptrdiff_t i = indexOf(name);
  if (i < 0) return nullptr;
  const Slot& s = slots_[static_cast<size_t>(i)];
  if ((s.pathLength & kErased) != 0) return nullptr;
  if (s.size != identity.size || s.mtime != identity.mtime_ns || s.ctime != identity.ctime_ns ||
      s.fileId != identity.file_id || s.volume != identity.volume) {
    return nullptr;
  }
  return s.digest;
}

void HashCache::put(std::string_view name, const platform::FileIdentity& identity,
                    const uint8_t digest[32]) {
  changed_ = true;
  Pending p;
  p.name.assign(name);
  p.keep = identity.kind == platform::FileKind::kRegular && !name.empty() &&
           name.size() <= kMaxNameBytes;
  p.slot.pathOffset = 0;
  p.slot.pathLength = 0;
  p.slot.size = identity.size;
  p.slot.mtime = identity.mtime_ns;
  p.slot.ctime = identity.ctime_ns;
  p.slot.fileId = identity.file_id;
  p.slot.volume = identity.volume;
  std::memcpy(p.slot.digest, digest, 32);
  pending_.push_back(std::move(p));
}

void HashCache::flush() {
  if (pending_.empty()) return;
  // The last word on a name wins.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.name < b.name; });
  std::vector<Slot> merged;
  merged.reserve(slots_.size() + pending_.size());
  size_t i = 0;
  for (size_t j = 0; j < pending_.size(); ++j) {
    if (j + 1 < pending_.size() && pending_[j + 1].name == pending_[j].name) continue;
    Pending& p = pending_[j];
    while (i < slots_.size() && pathOf(slots_[i]) < p.name) merged.push_back(slots_[i++]);
    Slot slot = p.slot;
    if (i < slots_.size() && pathOf(slots_[i]) == p.name) {
      slot.pathOffset = slots_[i].pathOffset;
      slot.pathLength = slots_[i].pathLength & ~kErased;
      ++i;
    } else {
      slot.pathOffset = static_cast<uint32_t>(paths_.size());
      slot.pathLength = static_cast<uint32_t>(p.name.size());
      paths_.append(p.name);
    }
    if (!p.keep) slot.pathLength |= kErased;
    merged.push_back(slot);
  }
  while (i < slots_.size()) merged.push_back(slots_[i++]);
  slots_ = std::move(merged);
  pending_.clear();
  pending_.shrink_to_fit();
}

void HashCache::erase(std::string_view name) {
  // Only a name the cache holds, or may hold after flush(), is a change.
  const ptrdiff_t i = indexOf(name);
  const bool held = i >= 0 && (slots_[static_cast<size_t>(i)].pathLength & kErased) == 0;
  if (!held && pending_.empty()) return;
  if (held) changed_ = true;
  Pending p;
  p.name.assign(name);
  p.keep = false;
  std::memset(&p.slot, 0, sizeof p.slot);
  pending_.push_back(std::move(p));
}

void HashCache::reset() {
  clear();
  changed_ = true;
}

bool HashCache::loadBytes(const uint8_t* data, size_t length, int64_t fileMtimeNs) {
  clear();
  changed_ = false;
  if (length < kHeaderBytes + kChecksumBytes || length > kMaxFileBytes) return false;
  const size_t body = length - kChecksumBytes;
  uint8_t sum[32];
  sha256Buffer(data, body, sum);
  if (std::memcmp(sum, data + body, 32) != 0) return false;
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  if (get32(data + 8) != kFormatVersion) return false;
  if (data[12] != static_cast<uint8_t>(platform::CurrentIdentityScheme()) || data[13] != 0 ||
      data[14] != 0 || data[15] != 0) {
    return false;
  }
  // Begun before any of its entries was written; a copy or a touch of the
  // file may only make the moment earlier, never later.
  const int64_t stamp = std::min(static_cast<int64_t>(get64(data + 16)), fileMtimeNs);
  const uint32_t count = get32(data + 24);
  const uint32_t nameBytes = get32(data + 28);
  if (uint64_t{count} * kEntryFixedBytes + nameBytes != body - kHeaderBytes) return false;

  std::vector<Slot> slots;
  std::string paths;
  slots.reserve(count);
  paths.reserve(nameBytes);
  size_t pos = kHeaderBytes;
  std::string_view previous;
  bool first = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (body - pos < kEntryFixedBytes) return false;
    const uint8_t* p = data + pos;
    Slot s;
    s.size = get64(p);
    s.mtime = static_cast<int64_t>(get64(p + 8));
    s.ctime = static_cast<int64_t>(get64(p + 16));
    s.fileId = get64(p + 24);
    s.volume = get64(p + 32);
    std::memcpy(s.digest, p + 40, 32);
    const size_t nameLength = size_t{p[72]} | size_t{p[73]} << 8;
    pos += kEntryFixedBytes;
    if (nameLength == 0 || body - pos < nameLength) return false;
    const std::string_view name(reinterpret_cast<const char*>(data + pos), nameLength);
    pos += nameLength;
    if (name.find('\0') != std::string_view::npos) return false;
    // Strictly ascending: the order find() relies on, and no name twice.
    if (!first && !(previous < name)) return false;
    previous = name;
    first = false;
    // Not settled when the file was begun: hashed again.
    if (std::max(s.mtime, s.ctime) >= stamp) continue;
    s.pathOffset = static_cast<uint32_t>(paths.size());
    s.pathLength = static_cast<uint32_t>(nameLength);
    paths.append(name);
    slots.push_back(s);
  }
  if (pos != body) return false;
  slots_ = std::move(slots);
  paths_ = std::move(paths);
  // Dropped entries make the file worth writing again.
  changed_ = slots_.size() != count;
  return true;
}

HashCache::LoadResult HashCache::load(const std::string& path) {
  clear();
  changed_ = false;
  // A run whose cache does not change saves nothing: what a killed save
  // left goes here, not only after the next save.
  removeStaleTemporaries(path);
  platform::FileIdentity identity;
  if (!platform::QueryFileIdentity(path, &identity) ||
      identity.kind != platform::FileKind::kRegular || identity.size > kMaxFileBytes) {
    // A planted link or anything odd under the name is rebuilt as a file.
    changed_ = identity.kind != platform::FileKind::kMissing;
    return identity.kind == platform::FileKind::kRegular ? LoadResult::kRefused
                                                         : LoadResult::kUnreadable;
  }
  // Digests are trusted only from a cache of the installation's owner or of
  // this user: another user who can write into the installation directory
  // could otherwise vouch for a file of theirs. Such a cache is rebuilt.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  std::FILE* f = platform::OpenOwnFile(path, platform::OwnFileAccess::kRead,
                                       directory.empty() ? "." : directory, true);
  if (f == nullptr) {
    changed_ = true;
    return LoadResult::kUnreadable;
  }
  // Read to its end, whatever size the look gave: another run may have
  // renamed a new cache over the name in between. Its time still serves: a
  // cache's header stamp is never later than the file's own time, so the
  // older of the two files' times is never later than the header read.
  std::string bytes;
  const bool readWhole = platform::ReadBounded(f, kMaxFileBytes, &bytes);
  std::fclose(f);
  if (!readWhole) {
    changed_ = true;
    return LoadResult::kUnreadable;
  }
  if (!loadBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), identity.mtime_ns)) {
    changed_ = true;
    return LoadResult::kRefused;
  }
  return LoadResult::kLoaded;
}

bool HashCache::save(const std::string& path) {
  flush();
  uint32_t count = 0;
  uint32_t nameBytes = 0;
  for (const Slot& s : slots_) {
    if ((s.pathLength & kErased) != 0) continue;
    ++count;
    nameBytes += s.pathLength;
  }
  platform::FileIdentity existing;
  if (count == 0 && !platform::QueryFileIdentity(path, &existing)) {
    // Nothing to keep and nothing to replace: no file at all.
    changed_ = false;
    return true;
  }
  platform::AtomicReplace replace;
  if (!replace.begin(path, temporaryNameFor(path))) return false;
  const std::string& temp = replace.temporaryPath();
  // The moment the file is begun, on the file system's own clock: every
  // entry below was taken before it.
  platform::FileIdentity begun;
  bool ok = platform::QueryFileIdentity(temp, &begun) && begun.kind == platform::FileKind::kRegular;

  std::string out;
  out.reserve(kHeaderBytes + size_t{count} * kEntryFixedBytes + nameBytes + kChecksumBytes);
  out.append(kMagic, sizeof kMagic);
  put32(&out, kFormatVersion);
  out.push_back(static_cast<char>(platform::CurrentIdentityScheme()));
  out.append(3, '\0');
  put64(&out, static_cast<uint64_t>(begun.mtime_ns));
  put32(&out, count);
  put32(&out, nameBytes);
  for (const Slot& s : slots_) {
    if ((s.pathLength & kErased) != 0) continue;
    put64(&out, s.size);
    put64(&out, static_cast<uint64_t>(s.mtime));
    put64(&out, static_cast<uint64_t>(s.ctime));
    put64(&out, s.fileId);
    put64(&out, s.volume);
    out.append(reinterpret_cast<const char*>(s.digest), 32);
    out.push_back(static_cast<char>(s.pathLength & 0xFF));
    out.push_back(static_cast<char>(s.pathLength >> 8));
    out.append(pathOf(s));
  }
  uint8_t sum[32];
  sha256Buffer(out.data(), out.size(), sum);
  out.append(reinterpret_cast<const char*>(sum), sizeof sum);

  ok = ok && std::fwrite(out.data(), 1, out.size(), replace.stream()) == out.size();
  if (!ok || !replace.commit()) return false;
  removeStaleTemporaries(path);
  changed_ = false;
  return true;
}
