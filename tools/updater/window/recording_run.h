// The run as the progress window sees it, for tests: everything the window
// does to the run goes into one event list, in order, so that tests can check
// the sequence; the texts are short English stand-ins (a test that wants to
// see which slot the window took overrides text() to answer with the key).
//
// Owned by the test. The events may be added from the engine's thread of a
// window (kOwnThread) and the GUI thread; read them once the window is done.
#ifndef NORVANE_TOOLS_UPDATER_WINDOW_RECORDING_RUN_H_
#define NORVANE_TOOLS_UPDATER_WINDOW_RECORDING_RUN_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/window/progress_window.h"

class RecordingRun : public ProgressRun {
 public:
  bool windowMode() override { return window_mode; }
  int runStatus() override { return status; }
  void setRunStatus(int s) override { status = s; }
  void prepareGameStart() override { add("game"); }
  void prepareUpdaterRestart() override { add("restart updater"); }
  void storeVersionHash(const std::string& hash) override {
    add("versionhash=" + hash);
  }
  void printToStdout(const std::string& text) override { add("stdout:" + text); }
  void writeUpdaterLog(const std::string& line) override { add("log:" + line); }
  void writeUpdaterLogW(const std::u16string& line) override {
    add("logw:" + std::string(line.begin(), line.end()));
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

 private:
  void add(std::string event) {
    static std::mutex mutex;  // static: a run is copied in table tests
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
};

#endif  // NORVANE_TOOLS_UPDATER_WINDOW_RECORDING_RUN_H_
