// A progress source for the window tests: the engine's state and progress
// are set by the test and the elapsed time is real. The run that records what
// the window does is RecordingRun.
#ifndef NORVANE_TESTS_WINDOW_TEST_RUN_H_
#define NORVANE_TESTS_WINDOW_TEST_RUN_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/updater/window/progress_window.h"
#include "tools/updater/window/recording_run.h"

class ScriptedSource : public ProgressSource {
 public:
  bool step() override {
    if (on_step) on_step(*this);
    return false;
  }
  int32_t getState() override { return state; }
  bool isNothingToInstall() override { return nothing_to_install; }
  std::string getCurrentFile() override { return current_file; }
  std::string getVersionHash() override { return "00112233445566778899aabbccddeeff"; }
  std::u16string getErrorText() override { return error; }
  int32_t getTotalBytes() override { return total; }
  int32_t getDoneBytes() override { return done; }
  int32_t getElapsedMs() override {
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  }
  int32_t getPaketCount() override { return paket_count; }
  int32_t getPaketsDone() override { return 0; }
  bool getCurrentPaketSize(int32_t* size) override {
    *size = total;
    return true;
  }
  int32_t getFollowedUpdateNumber() override { return 0; }
  int32_t packetsFoundStatus() override { return paket_count != 0 || !nothing_to_install; }

  // What the engine reports while it downloads one packet of 5,000,000 bytes,
  // half of it done: the packets found for one step, then the download.
  void ReportHalfwayDownload() {
    state = state == UPDATER_VERSION ? UPDATER_PAKETS_FOUND : UPDATER_PAKET_DOWNLOAD;
    nothing_to_install = false;
    paket_count = 1;
    total = 5000000;
    done = 2500000;
  }

  std::function<void(ScriptedSource&)> on_step;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  int32_t state = UPDATER_VERSION;
  bool nothing_to_install = true;
  std::string current_file = "p1.gar";
  std::u16string error;
  int32_t total = 1;
  int32_t done = 0;
  int32_t paket_count = 0;
};

// Remembers what the engine said when the bar was last painted.
class PaintedWindow : public ProgressWindow {
 public:
  PaintedWindow(platform::Gui* gui, ProgressSource* source, ProgressRun* run,
                EngineDrive drive = EngineDrive::kInTimer)
      : ProgressWindow(gui, source, run, drive) {}
  int32_t BarFillWidth(int32_t inner_width) override {
    ++paints;
    int32_t d = 0, t = 0;
    barFigures(&d, &t);
    done = d;
    total = t;
    filled = ProgressWindow::BarFillWidth(inner_width);
    return filled;
  }
  // Painted on the GUI thread, read by a test's step on the engine's.
  std::atomic<int> paints{0};
  std::atomic<int32_t> done{-1}, total{-1}, filled{-1};
};

#endif  // NORVANE_TESTS_WINDOW_TEST_RUN_H_
