/*
 * Turns the counters of a run into text. snapshot copies the live counters into plain figures but
 * leaves the speed at 0 for the caller to fill in; progressText then formats them for
 * ProgressLine::draw. RecentRate and ProgressLine keep state between calls, the text functions
 * none. reportText builds the closing summary from a ReleaseReport alone.
 */
#include "tools/updater/release/release_progress.h"

#include <cinttypes>
#include <cstddef>

namespace {

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The smaller unit is cut, not rounded: 125 gives "2:05 min", 3725 gives "1:02 h".
std::string duration(uint64_t seconds) {
  char text[32];
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%" PRIu64 " s", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 " min", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 " h", seconds / 3600,
                  seconds / 60 % 60);
  return text;
}

std::string ofTotal(uint32_t done, uint32_t total) {
  return std::to_string(done) + "/" + std::to_string(total);
}

}  // namespace

// Each counter is loaded on its own, so the figures may stem from slightly different moments.
// toHash and toPack are not atomic: no other thread may change them meanwhile.
ProgressFigures snapshot(const ReleaseCounters& c, uint64_t elapsedMs) {
  ProgressFigures f;
  f.bytesDone = c.bytesDone.load(std::memory_order_relaxed);
  f.bytesTotal = c.bytesTotal.load(std::memory_order_relaxed);
  f.hashed = c.hashed.load(std::memory_order_relaxed);
  f.measured = c.measured.load(std::memory_order_relaxed);
  f.packed = c.packed.load(std::memory_order_relaxed);
  f.toHash = c.toHash;
  f.toMeasure = c.toMeasure.load(std::memory_order_relaxed);
  f.toPack = c.toPack;
  f.elapsedMs = elapsedMs;
  return f;
}

// Raising the total to bytesDone keeps the unsigned subtraction below from wrapping. 100 MiB to go
// at 40 MiB/s shows "2 s left"; at speed 0 no time is shown.
std::string progressText(const ProgressFigures& f) {
  // A total learnt late (the scan adds files while hashing runs) may lag the work done.
  const uint64_t total = f.bytesTotal < f.bytesDone ? f.bytesDone : f.bytesTotal;
  std::string text = "hashed " + ofTotal(f.hashed, f.toHash) + ", measured " +
                     ofTotal(f.measured, f.toMeasure) + ", packed " + ofTotal(f.packed, f.toPack) +
                     " files, " + mib(f.bytesDone) + " of " + mib(total) + " MiB";
  if (f.elapsedMs >= 1000) {
    const double perSecond = f.bytesPerSecond;
    text += ", " + mib(static_cast<uint64_t>(perSecond)) + " MiB/s";
    if (perSecond > 0)
      text += ", " + duration(static_cast<uint64_t>((total - f.bytesDone) / perSecond)) + " left";
  }
  return text;
}

// Measures from the latest point at least 3000 ms back, or from the first if none is that old:
// after calls at 0, 1000, 2000, 3000 and 4000 ms, from 1000. Neither argument may go down between
// calls, as the differences are unsigned.
double RecentRate::add(uint64_t elapsedMs, uint64_t bytesDone) {
  constexpr uint64_t kWindowMs = 3000;
  points_.push_back(Point{elapsedMs, bytesDone});
  size_t first = 0;
  while (first + 1 < points_.size() && elapsedMs - points_[first + 1].ms >= kWindowMs) ++first;
  points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(first));
  const Point& oldest = points_.front();
  // A first call has just its own point, so no time span to divide by.
  if (elapsedMs <= oldest.ms) return 0;
  return static_cast<double>(bytesDone - oldest.bytes) * 1000.0 /
         static_cast<double>(elapsedMs - oldest.ms);
}

void ProgressLine::draw(const std::string& text) {
  if (!enabled_) return;
  std::string line = "\r" + text;
  // Blanks over what a longer earlier line left; no terminal control codes, which an older
  // console would print as they are.
  if (text.size() < shown_) line.append(shown_ - text.size(), ' ');
  // Leaves out the blanks, so the next draw pads only against visible text.
  shown_ = text.size();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressLine::clear() {
  if (!enabled_ || shown_ == 0) return;
  // The last carriage return puts the cursor back at the line's start for whatever is printed
  // next.
  std::fputs(("\r" + std::string(shown_, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  shown_ = 0;
}

std::string reportText(const ReleaseReport& r) {
  std::string text = "files: " + std::to_string(r.changed) + " changed, " +
                     std::to_string(r.added) + " new, " + std::to_string(r.removed) +
                     " removed, " + std::to_string(r.unchanged) + " unchanged\n";
  for (const std::string& note : r.notes) text += note + "\n";
  uint64_t bytes = 0, keptBytes = 0;
  size_t written = 0, kept = 0;
  for (const PacketReport& p : r.packets) {
    const std::string files = std::to_string(p.files) + (p.files == 1 ? " file" : " files");
    // Failed packets are listed but stay out of the counts and sums below.
    if (p.size == 0) {
      text += "packet " + p.file + ": failed, " + files + "\n";
      continue;
    }
    text += "packet " + p.file + ": " + std::to_string(p.size) + " bytes, " + files +
            (p.copiedFrom.empty() ? "" : ", copied from " + p.copiedFrom) +
            (p.kept ? ", kept" : "") + "\n";
    (p.kept ? keptBytes : bytes) += p.size;
    ++(p.kept ? kept : written);
  }
  text += "packets: " + std::to_string(written) + " written, " + mib(bytes) + " MiB";
  if (kept > 0) text += "; " + std::to_string(kept) + " kept, " + mib(keptBytes) + " MiB";
  text += "\n";
  char time[64];
  std::snprintf(time, sizeof time, "wall time: %.1f s on %u %s\n",
                static_cast<double>(r.wallMs) / 1000.0, r.threads,
                r.threads == 1 ? "thread" : "threads");
  return text + time;
}
