// What the release command tells the publisher while and after it works: one
// progress line on a terminal, redrawn in place, and a summary of the run.
//
// ReleaseCounters are raised by the worker threads of a run and read by the
// main thread; the texts are pure functions of their figures; ProgressLine
// belongs to the main thread.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_PROGRESS_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Figures of one run. The work counters grow from any thread; the totals are
// set by the main thread between the stages that learn them.
struct ReleaseCounters {
  std::atomic<uint64_t> bytesDone{0};  // source bytes read by every stage together
  std::atomic<uint32_t> hashed{0};
  std::atomic<uint32_t> measured{0};
  std::atomic<uint32_t> packed{0};  // files in finished packets
  // Totals: set by the main thread, lowered by a worker when a packet is
  // copied instead of measured and packed.
  std::atomic<uint64_t> bytesTotal{0};
  std::atomic<uint32_t> toMeasure{0};
  uint32_t toHash = 0, toPack = 0;
};

// A copy of the figures at one moment, for the line's text.
struct ProgressFigures {
  uint64_t bytesDone = 0, bytesTotal = 0;
  uint32_t hashed = 0, toHash = 0, measured = 0, toMeasure = 0, packed = 0, toPack = 0;
  uint64_t elapsedMs = 0;
  double bytesPerSecond = 0;  // over the last seconds: hashing runs far faster than compressing
};
ProgressFigures snapshot(const ReleaseCounters& counters, uint64_t elapsedMs);

// "hashed 10/240, measured 0/230, packed 0/240 files, 5.0 of 234.0 MiB,
// 50.0 MiB/s, 5 s left": speed and the time left once a second has passed.
std::string progressText(const ProgressFigures& figures);

// The recent speed of a run, from the byte count at each redraw: the rate
// over about the last three seconds. Main thread.
class RecentRate {
 public:
  double add(uint64_t elapsedMs, uint64_t bytesDone);

 private:
  struct Point {
    uint64_t ms, bytes;
  };
  std::vector<Point> points_;
};

// The line on standard error, drawn over itself with a carriage return. Does
// nothing unless `enabled`.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  void draw(const std::string& text);
  // Removes the line, so that what follows starts on a clean line.
  void clear();

 private:
  bool enabled_;
  size_t shown_ = 0;  // characters of the line on screen
};

// One packet the run wrote (size 0: it failed).
struct PacketReport {
  std::string file;  // tag + "_" + name
  uint32_t size = 0;
  size_t files = 0;
  std::string copiedFrom;  // the previous release's packet it was copied from, if it was
  bool kept = false;       // a packet of an earlier release, named again where it is
};

struct ReleaseReport {
  uint32_t changed = 0;    // listed by the previous hash list, stored form differs
  uint32_t added = 0;      // not in the previous hash list (every file of a first release)
  uint32_t removed = 0;    // in the previous hash list, gone from the tree
  uint32_t unchanged = 0;  // listed, same stored form
  std::vector<PacketReport> packets;
  std::vector<std::string> notes;  // one line each, before the packets
  uint64_t wallMs = 0;
  unsigned threads = 1;
};

// The summary printed on standard output at the end of a run, one line for
// the files, one per note, one per packet, one for all packets (and the kept
// ones, when there are any) and one for the time.
std::string reportText(const ReleaseReport& report);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_PROGRESS_H_
