// A progress source and a run for the window tests: the engine's state and
// progress are set by the test, the elapsed time is real, and everything the
// window does to the run is recorded.
#ifndef NORVANE_TESTS_WINDOW_TEST_RUN_H_
#define NORVANE_TESTS_WINDOW_TEST_RUN_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/window/progress_window.h"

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

class RecordingRun : public ProgressRun {
 public:
  bool windowMode() override { return window_mode; }
  int runStatus() override { return status; }
  void setRunStatus(int s) override { status = s; }
  void prepareGameStart() override { events.push_back("game"); }
  void prepareUpdaterRestart() override { events.push_back("restart updater"); }
  void storeVersionHash(const std::string& hash) override {
    events.push_back("versionhash=" + hash);
  }
  void printToStdout(const std::string& text) override { events.push_back("stdout:" + text); }
  void writeUpdaterLog(const std::string& line) override { events.push_back("log:" + line); }
  void writeUpdaterLogW(const std::u16string& line) override {
    events.push_back("logw:" + std::string(line.begin(), line.end()));
  }
  std::u16string text(std::string_view key) override {
    if (key == "packets") return u"Pakets";
    if (key == "remain") return u"Remaining";
    if (key == "checking version...") return u"Checking Version";
    if (key == "skip") return u"Skip";
    if (key == "play") return u"Play";
    if (key == "error") return u"Error";
    return std::u16string(key.begin(), key.end());
  }
  std::u16string widen(std::string_view text) override { return Du3::Latin1ToWide(text); }

  bool window_mode = true;
  int status = 2;
  std::vector<std::string> events;
};

// Remembers what the engine said when the bar was last painted.
class PaintedWindow : public ProgressWindow {
 public:
  PaintedWindow(platform::Gui* gui, ProgressSource* source, ProgressRun* run)
      : ProgressWindow(gui, source, run), source_(source) {}
  int32_t BarFillWidth(int32_t inner_width) override {
    ++paints;
    done = source_->getDoneBytes();
    total = source_->getTotalBytes();
    filled = ProgressWindow::BarFillWidth(inner_width);
    return filled;
  }
  int paints = 0;
  int32_t done = -1, total = -1, filled = -1;

 private:
  ProgressSource* source_;
};

#endif  // NORVANE_TESTS_WINDOW_TEST_RUN_H_
