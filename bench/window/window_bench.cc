// How long the GUI thread's loop is kept from its own work (repaint, moving,
// the button) while an update runs: the longest timer tick and the longest gap
// between two ticks beyond the 100 ms period, with the engine stepped in the
// ticks (the former drive) and on its own thread, in one run on one GUI.
//
// The engine is a stand-in whose every step computes for --step-ms (a large
// file hashed, a packet unpacked) and never waits, for --seconds; then it
// reports the end. With a display the GUI is GTK (the real loop, repaints
// included), else the terminal backend.
//
//   window_bench [--step-ms=20] [--seconds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_row.h"
#include "lib/platform/gui.h"
#include "tools/updater/window/progress_window.h"
#include "tools/updater/window/recording_run.h"

namespace {

using Clock = std::chrono::steady_clock;

class BusyEngine : public ProgressSource {
 public:
  BusyEngine(int step_ms, int seconds) : step_(step_ms), length_(seconds) {}
  bool step() override {
    const auto end = Clock::now() + step_;
    volatile uint64_t x = 0;
    while (Clock::now() < end) x = x + 1;
    if (Clock::now() - start_ >= length_) state_ = UPDATER_FINISHED;
    done_ = std::min(total_, done_ + 50000);
    return false;
  }
  int32_t getState() override { return state_; }
  bool isNothingToInstall() override { return false; }
  std::string getCurrentFile() override { return "big.gar"; }
  std::string getVersionHash() override { return "00112233445566778899aabbccddeeff"; }
  std::u16string getErrorText() override { return u""; }
  int32_t getTotalBytes() override { return total_; }
  int32_t getDoneBytes() override { return done_; }
  int32_t getElapsedMs() override {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  int32_t getPaketCount() override { return 1; }
  int32_t getPaketsDone() override { return 0; }
  bool getCurrentPaketSize(int32_t* size) override {
    *size = total_;
    return true;
  }
  int32_t getFollowedUpdateNumber() override { return 0; }
  int32_t packetsFoundStatus() override { return 1; }
  bool isWaiting() override { return false; }

 private:
  std::chrono::milliseconds step_;
  std::chrono::seconds length_;
  Clock::time_point start_ = Clock::now();
  int32_t state_ = UPDATER_PAKET_DOWNLOAD;
  int32_t total_ = 100000000;
  int32_t done_ = 0;
};

// The window, with the gaps between its ticks measured.
class MeasuredWindow : public ProgressWindow {
 public:
  using ProgressWindow::ProgressWindow;
  void OnTimer() override {
    const auto now = Clock::now();
    if (ticks_ > 0) longest_gap_ = std::max(longest_gap_, now - last_);
    last_ = now;
    ++ticks_;
    ProgressWindow::OnTimer();
  }
  double longestGapMs() const {
    return std::chrono::duration<double, std::milli>(longest_gap_).count();
  }
  int ticks() const { return ticks_; }

 private:
  Clock::time_point last_;
  Clock::duration longest_gap_{};
  int ticks_ = 0;
};

struct Figures {
  double longest_tick_ms;
  double longest_gap_ms;
  int ticks;
};

Figures Measure(platform::Gui* gui, EngineDrive drive, int step_ms, int seconds) {
  BusyEngine engine(step_ms, seconds);
  RecordingRun run;
  MeasuredWindow window(gui, &engine, &run, drive);
  if (!window.Create(true)) {
    std::fprintf(stderr, "the window cannot be created\n");
    std::exit(1);
  }
  window.RunLoop();
  return {window.longestTickMicros() / 1000.0, window.longestGapMs(), window.ticks()};
}

int Option(int argc, char** argv, const char* name, int fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int step_ms = Option(argc, argv, "--step-ms", 20);
  const int seconds = Option(argc, argv, "--seconds", 3);
  std::unique_ptr<platform::Gui> gui = platform::OpenGui();
  const char* backend = gui->has_display() ? "GTK" : "terminal";
  const Figures timer = Measure(gui.get(), EngineDrive::kInTimer, step_ms, seconds);
  const Figures thread = Measure(gui.get(), EngineDrive::kOwnThread, step_ms, seconds);
  std::printf("GUI loop during a %d s run of %d ms engine steps (%s backend, 100 ms timer)\n",
              seconds, step_ms, backend);
  std::printf("%-26s %16s %22s %7s\n", "engine stepped", "longest tick", "longest gap - 100 ms",
              "ticks");
  for (const auto& [name, f] : {std::pair{"in the timer's ticks", timer},
                                std::pair{"on its own thread", thread}}) {
    std::printf("%-26s %13.2f ms %19.2f ms %7d\n", name, f.longest_tick_ms,
                std::max(0.0, f.longest_gap_ms - 100.0), f.ticks);
  }
  std::printf("longest tick, own thread / in the ticks: %.2gx\n",
              thread.longest_tick_ms / timer.longest_tick_ms);
  char what[96];
  std::snprintf(what, sizeof what, "longest GUI tick during a run (%s), %.2f ms", backend,
                thread.longest_tick_ms);
  bench::row(what, "the engine stepped in the ticks", thread.longest_tick_ms / timer.longest_tick_ms,
             "a few ms");
  return 0;
}
