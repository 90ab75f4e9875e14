/*
 * Checks the progress window's logic without a toolkit, a network or a real engine: a fake GUI, a
 * scripted engine and a recording run stand around a real ProgressWindow. A test sets the fakes'
 * fields, calls Open(), then makes ticks by hand with OnTimer() or lets FakeWindow's loop make
 * them. A tick steps the scripted engine, and the window's reaction comes back as texts and
 * counters in the fake window, boxes in the fake GUI and strings in the run's event list. The
 * later tests put the engine on its own thread, where the fakes are shared, so results are read
 * after RunLoop() has returned or while the engine's thread is blocked.
 */
#include "tools/updater/window/progress_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/window/recording_run.h"

namespace {

// Cuts each char16_t down to one char, so it keeps the text intact for ASCII, which is what the
// expected strings here consist of.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Stands in for the toolkit: records what the logic asks the window to show.
class FakeWindow : public platform::GuiWindow {
 public:
  explicit FakeWindow(platform::GuiHandler* handler) : handler_(handler) {}
  void SetStatusText(const std::u16string& text) override {
    status = Narrow(text);
    ++status_sets;
  }
  void SetSpeedText(const std::u16string& text) override { speed = Narrow(text); }
  void SetButtonCaption(const std::u16string& text) override { caption = Narrow(text); }
  void InvalidateBar() override { ++invalidations; }
  void KillTimer() override { timer = false; }
  void Destroy() override {
    // A second call must not reach OnDestroyed() again. The flag is cleared before the handler
    // runs, so a Destroy() from inside OnDestroyed() returns here too.
    if (!alive) return;
    alive = false;
    quit_code = handler_->OnDestroyed();
  }
  bool exists() const override { return alive; }
  // Returns at once, or, with `ticks`, runs a timer of `period` as a GUI's
  // loop does; `on_tick` runs after every tick.
  int RunLoop() override {
    // The tick count bounds the loop, so a run that fails to end gives a failed expectation
    // instead of an endless loop. With `ticks` at 0 the body is skipped and the current quit code
    // comes back.
    for (int tick = 0; alive && tick < ticks; ++tick) {
      // The sleep is also what gives an engine thread time to work between two ticks.
      std::this_thread::sleep_for(period);
      if (timer) handler_->OnTimer();
      // Runs even when the timer is off or the tick has just destroyed the window, so a test can
      // act on the loop without relying on OnTimer().
      if (on_tick) on_tick(tick);
    }
    return quit_code;
  }

  int ticks = 0;
  std::chrono::milliseconds period{2};
  std::function<void(int)> on_tick;
  std::string status, speed, caption;
  int status_sets = 0;
  int invalidations = 0;
  bool timer = true;
  bool alive = true;
  // Stays -1 until Destroy() stores what OnDestroyed() returned, so a window that never ended
  // cannot pass for one that ended with a run status.
  int quit_code = -1;

 private:
  platform::GuiHandler* handler_;
};

class FakeGui : public platform::Gui {
 public:
  bool has_display() const override { return true; }
  bool WorkArea(int32_t* width, int32_t* height) override {
    // A width of 0 plays a system that gives no work area; the output parameters are then left
    // untouched.
    if (work_width == 0) return false;
    *width = work_width;
    *height = work_height;
    return true;
  }
  std::unique_ptr<platform::GuiWindow> CreateWindow(const platform::GuiWindowOptions& options,
                                                    platform::GuiHandler* handler) override {
    // Recorded before the failure check, so the options can be inspected even when creation is
    // made to fail.
    last_options = options;
    if (fail_create) return nullptr;
    auto window = std::make_unique<FakeWindow>(handler);
    // A plain pointer for the tests' use; ownership goes to the caller with the returned
    // unique_ptr, so it is valid only as long as the caller keeps the window.
    window_ = window.get();
    return window;
  }
  bool MessageBox(platform::GuiWindow* owner, const std::u16string& text,
                  const std::u16string& title, platform::GuiIcon icon) override {
    // The text and the thread are recorded whether or not the box counts as shown, so a test can
    // tell a box that was asked for and refused from one never asked for.
    boxes.push_back(Narrow(text));
    box_threads.push_back(std::this_thread::get_id());
    EXPECT_EQ(owner, window_);
    EXPECT_EQ(title, u"Norvane Smart Updater");
    EXPECT_EQ(icon, platform::GuiIcon::kError);
    // Runs while the caller is still inside MessageBox(), which is where a modal dialog's own loop
    // would deliver further timer ticks.
    if (during_box) during_box();
    return shows_boxes;
  }

  int32_t work_width = 0, work_height = 0;
  bool fail_create = false;
  bool shows_boxes = true;
  std::function<void()> during_box;
  std::vector<std::string> boxes;
  std::vector<std::thread::id> box_threads;
  platform::GuiWindowOptions last_options;
  FakeWindow* window_ = nullptr;
};

// An engine whose state after each step follows a script.
class FakeSource : public ProgressSource {
 public:
  // When the script is used up the state keeps its last value, so a script of one entry means that
  // state for ever. The hook runs after the counter and the state have moved on and before the
  // result is returned: it sees the number of its own step and can still make that step report the
  // end. isWaiting() is not overridden and answers true, so a timer tick makes one step.
  bool step() override {
    ++steps;
    if (!script.empty()) {
      state = script.front();
      script.pop_front();
    }
    if (on_step) on_step();
    return step_result;
  }
  int32_t getState() override { return state; }
  bool isNothingToInstall() override { return nothing_to_install; }
  std::string getCurrentFile() override { return current_file; }
  std::string getVersionHash() override { return "0123456789abcdef0123456789abcdef"; }
  std::u16string getErrorText() override { return error; }
  int32_t getTotalBytes() override { return total; }
  int32_t getDoneBytes() override { return done; }
  int32_t getElapsedMs() override { return elapsed_ms; }
  int32_t getPaketCount() override { return paket_count; }
  int32_t getPaketsDone() override { return pakets_done; }
  // Writes the size even when it returns false, so the caller has to go by the result; a negative
  // `paket_size` stands for an empty install list.
  bool getCurrentPaketSize(int32_t* size) override {
    *size = paket_size;
    return paket_size >= 0;
  }
  int32_t getFollowedUpdateNumber() override { return followed; }
  int32_t packetsFoundStatus() override { return found_status; }

  std::deque<int32_t> script;
  int32_t state = UPDATER_START;
  bool step_result = false;
  std::function<void()> on_step;
  int steps = 0;
  bool nothing_to_install = true;
  std::string current_file = "updater.exe";
  std::u16string error;
  int32_t total = 1, done = 0, elapsed_ms = 0;
  int32_t paket_count = 0, pakets_done = 0, paket_size = -1, followed = 0;
  int32_t found_status = 0;
};

// The rest of the run. The key itself shows which slot the window took.
class FakeRun : public RecordingRun {
 public:
  std::u16string text(std::string_view key) override {
    return std::u16string(key.begin(), key.end());
  }
};

// Must stay the same text as the one FakeSource::getVersionHash() returns, because the expected
// events are built from it.
constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

class ProgressWindowTest : public ::testing::Test {
 protected:
  // The mode is set before the window is constructed. When a test opens a second window, the
  // assignment destroys the previous one before Create() makes the new FakeWindow. A failed
  // ASSERT_TRUE leaves this function only, not the calling test.
  void Open(bool window_mode, EngineDrive drive = EngineDrive::kInTimer) {
    run_.window_mode = window_mode;
    window_ = std::make_unique<ProgressWindow>(&gui_, &source_, &run_, drive);
    ASSERT_TRUE(window_->Create(window_mode));
  }
  // Still used after the window's Destroy() to read `alive` and `quit_code`, so the tests rely on
  // ProgressWindow keeping the destroyed window object. Fetch it anew after another Open().
  FakeWindow& view() { return *gui_.window_; }
  // Events other than the "state N" lines.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const std::string& e : run_.events) {
      // rfind() with position 0 can match at the start of the string only, so this is a prefix
      // test.
      if (e.rfind("log:state ", 0) != 0) out.push_back(e);
    }
    return out;
  }

  FakeGui gui_;
  FakeSource source_;
  FakeRun run_;
  // Declared last so that it is destroyed first: the window holds pointers to the three fakes
  // above and they must outlive it.
  std::unique_ptr<ProgressWindow> window_;
};

using Events = std::vector<std::string>;

TEST_F(ProgressWindowTest, CreatesTheSpecifiedWindow) {
  gui_.work_width = 1920;
  gui_.work_height = 1040;
  Open(true);
  const platform::GuiWindowOptions& o = gui_.last_options;
  EXPECT_EQ(o.title, u"Norvane Smart Updater");
  EXPECT_EQ(o.outer_width, 320);
  EXPECT_EQ(o.outer_height, 160);
  EXPECT_TRUE(o.has_position);
  // Centred in the work area: (1920 - 320) / 2 = 800 across and (1040 - 160) / 2 = 440 down.
  EXPECT_EQ(o.x, 800);
  EXPECT_EQ(o.y, 440);
  EXPECT_EQ(o.font_family, u"Arial");
  EXPECT_EQ(o.font_height, 15);
  EXPECT_EQ(o.status_text, u"checking version...");
  EXPECT_EQ(o.button_caption, u"skip");
  EXPECT_TRUE(o.shown);
  EXPECT_EQ(o.timer_period_ms, 100u);
  EXPECT_NE(o.icon_xpm, nullptr);
}

TEST_F(ProgressWindowTest, CheckModeWindowIsHiddenAndPlacedByTheSystemWithoutWorkArea) {
  Open(false);
  EXPECT_FALSE(gui_.last_options.shown);
  EXPECT_FALSE(gui_.last_options.has_position);
}

TEST_F(ProgressWindowTest, WindowThatCannotBeCreatedIsReported) {
  gui_.fail_create = true;
  ProgressWindow window(&gui_, &source_, &run_);
  EXPECT_FALSE(window.Create(true));
}

// One tick of the check mode for each state the engine can report.
TEST_F(ProgressWindowTest, CheckModeStateTable) {
  // The VERSION row alone leaves the window open, since the check has no answer yet; even the
  // unknown state 42 ends the run. The two PAKETS_FOUND rows differ in the engine's answer only: 0
  // gives status 0 and hands out the hash, 1 gives status 1 and no hash.
  struct Case {
    int32_t state;
    int32_t found_status;  // the engine's reading of the packets found
    int status;
    bool destroyed;
    Events actions;
  } cases[] = {
      {UPDATER_OFFLINE, 0, 3, true, {}},
      {UPDATER_VERSION, 0, 2, false, {}},
      {UPDATER_PAKETS_FOUND,
       0,
       0,
       true,
       {std::string("stdout:") + kHash, std::string("versionhash=") + kHash}},
      {UPDATER_PAKETS_FOUND, 1, 1, true, {}},
      {UPDATER_NEW_UPDATER, 0, 5, true, {}},
      {UPDATER_UPDATER_SAVED, 0, 2, true, {"restart updater"}},
      {UPDATER_PAKET_DOWNLOAD, 0, 2, true, {}},
      {UPDATER_PAKET_SAVED, 0, 2, true, {}},
      {UPDATER_FINISHED,
       0,
       2,
       true,
       {std::string("stdout:set versionhash ") + kHash, std::string("versionhash=") + kHash}},
      {UPDATER_FAILED, 0, 2, true, {"logw:error\nbroken"}},
      {UPDATER_START, 0, 2, true, {}},
      {42, 0, 2, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    // The fakes are reset by assignment, so they stay at the same addresses, to which the previous
    // row's window still points until Open() replaces it.
    gui_ = FakeGui();
    source_ = FakeSource();
    run_ = FakeRun();
    source_.script = {c.state};
    source_.found_status = c.found_status;
    source_.error = u"broken";
    Open(false);
    window_->OnTimer();
    EXPECT_EQ(run_.status, c.status);
    EXPECT_EQ(view().alive, !c.destroyed);
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_TRUE(gui_.boxes.empty());
    // A window that is still open has no quit code to compare.
    if (c.destroyed) {
      EXPECT_EQ(view().quit_code, c.status);
    }
    if (c.state == UPDATER_NEW_UPDATER) {
      EXPECT_EQ(view().status, "new updater");
    }
  }
}

TEST_F(ProgressWindowTest, WindowModeStateTable) {
  // Unlike in check mode, a state of work in progress, or an unknown one, leaves the window open.
  // step() returns false in these rows, so FAILED is recognised here by the state and not by the
  // engine's end.
  struct Case {
    int32_t state;
    int status;
    bool destroyed;
    Events actions;
    int boxes;
  } cases[] = {
      {UPDATER_OFFLINE, 3, true, {"game"}, 0},
      {UPDATER_VERSION, 2, false, {}, 0},
      {UPDATER_PAKETS_FOUND, 2, false, {}, 0},
      {UPDATER_NEW_UPDATER, 2, false, {}, 0},
      {UPDATER_UPDATER_SAVED, 2, true, {"restart updater"}, 0},
      {UPDATER_PAKET_DOWNLOAD, 2, false, {}, 0},
      {UPDATER_PAKET_SAVED, 2, false, {}, 0},
      {UPDATER_FINISHED,
       2,
       true,
       {std::string("stdout:set versionhash ") + kHash, std::string("versionhash=") + kHash,
        "game"},
       0},
      {UPDATER_FAILED, 2, true, {"game"}, 1},
      {UPDATER_START, 2, false, {}, 0},
      {42, 2, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    gui_ = FakeGui();
    source_ = FakeSource();
    run_ = FakeRun();
    source_.script = {c.state};
    source_.error = u"broken";
    run_.status = 2;
    Open(true);
    window_->OnTimer();
    EXPECT_EQ(run_.status, c.status);
    EXPECT_EQ(view().alive, !c.destroyed);
    EXPECT_EQ(Actions(), c.actions);
    // An assertion rather than an expectation, because the code below indexes the first box.
    ASSERT_EQ(static_cast<int>(gui_.boxes.size()), c.boxes);
    if (c.boxes > 0) {
      EXPECT_EQ(gui_.boxes[0], "error\nbroken");
    }
  }
}

TEST_F(ProgressWindowTest, StateLinesAreLoggedOnChangeOnly) {
  source_.script = {UPDATER_VERSION,        UPDATER_VERSION,        UPDATER_PAKETS_FOUND,
                    UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_SAVED,
                    UPDATER_PAKET_DOWNLOAD, UPDATER_FINISHED};
  source_.nothing_to_install = false;
  Open(true);
  // Eight steps give six state lines: the repeated 2 and the repeated 6 are dropped, while the 6
  // that follows 7 is written again because it differs from the state just before it.
  for (int i = 0; i < 8; ++i) window_->OnTimer();
  EXPECT_EQ(run_.events,
            (Events{"log:state 2", "log:state 3", "log:state 6", "log:state 7", "log:state 6",
                    "log:state 8", std::string("stdout:set versionhash ") + kHash,
                    std::string("versionhash=") + kHash, "game"}));
  EXPECT_EQ(window_->lastState(), UPDATER_FINISHED);
  EXPECT_FALSE(view().alive);
  EXPECT_EQ(view().quit_code, 2);
}

TEST_F(ProgressWindowTest, EngineEndWithErrorShowsOneBoxAndStartsTheGame) {
  source_.script = {UPDATER_FAILED};
  // The first step already reports the end of the engine, which takes a path of its own: the timer
  // is stopped and the caption changed before the window goes.
  source_.step_result = true;
  source_.error = u"No Connection";
  Open(true);
  window_->OnTimer();
  EXPECT_EQ(gui_.boxes, (Events{"error\nNo Connection"}));
  EXPECT_EQ(Actions(), (Events{"game"}));
  EXPECT_FALSE(view().timer);
  EXPECT_EQ(view().caption, "play");
  EXPECT_FALSE(view().alive);
  EXPECT_EQ(run_.status, 2);
  // The end is not a state change of its own.
  EXPECT_EQ(window_->lastState(), UPDATER_OFFLINE);
}

TEST_F(ProgressWindowTest, BoxWithoutDisplayGoesToTheUpdateLog) {
  gui_.shows_boxes = false;
  source_.script = {UPDATER_FAILED};
  source_.step_result = true;
  source_.error = u"No Connection";
  Open(true);
  window_->OnTimer();
  EXPECT_EQ(gui_.boxes.size(), 1u);
  EXPECT_EQ(Actions(), (Events{"logw:error\nNo Connection", "game"}));
}

TEST_F(ProgressWindowTest, EngineEndOfflineIsStatusOfflineInBothModes) {
  for (bool window_mode : {true, false}) {
    SCOPED_TRACE(window_mode ? "window mode" : "check mode");
    gui_ = FakeGui();
    source_ = FakeSource();
    run_ = FakeRun();
    source_.script = {UPDATER_OFFLINE};
    source_.step_result = true;
    source_.error = u"No Connection";
    Open(window_mode);
    window_->OnTimer();
    EXPECT_EQ(run_.status, 3);
    EXPECT_FALSE(view().alive);
    if (window_mode) {
      EXPECT_EQ(Actions(), (Events{"game"}));
    } else {
      EXPECT_TRUE(gui_.boxes.empty());
      EXPECT_EQ(Actions(), (Events{"logw:error\nNo Connection"}));
    }
  }
}

TEST_F(ProgressWindowTest, CheckModeEngineEndWithoutErrorIsOther) {
  source_.script = {UPDATER_FAILED};
  source_.step_result = true;
  // Starts from 0 so that the change to 2 can be seen. The error text is empty, so no error line
  // is expected in the log.
  run_.status = 0;
  Open(false);
  window_->OnTimer();
  EXPECT_EQ(run_.status, 2);
  EXPECT_TRUE(Actions().empty());
}

TEST_F(ProgressWindowTest, TicksDuringAMessageBoxDoNotStepTheEngine) {
  source_.script = {UPDATER_FAILED};
  source_.error = u"x";
  // Ticks that arrive while the box is open must return without a step. Otherwise the engine would
  // run on under the dialog, and the same failure could open a second box.
  gui_.during_box = [this] {
    EXPECT_EQ(window_->timerBusy(), 1);
    window_->OnTimer();
    window_->OnTimer();
  };
  Open(true);
  window_->OnTimer();
  EXPECT_EQ(source_.steps, 1);
  EXPECT_EQ(window_->timerBusy(), 0);
  EXPECT_EQ(gui_.boxes.size(), 1u);
}

TEST_F(ProgressWindowTest, WithoutEngineTheTimerDoesNothing) {
  // Builds its own window because Open() always passes a source; the mode therefore has to be set
  // by hand.
  run_.window_mode = true;
  ProgressWindow window(&gui_, nullptr, &run_);
  ASSERT_TRUE(window.Create(true));
  window.OnTimer();
  EXPECT_TRUE(view().alive);
  EXPECT_EQ(view().status_sets, 0);
  EXPECT_EQ(window.BarFillWidth(292), 0);
  EXPECT_TRUE(run_.events.empty());
}

TEST_F(ProgressWindowTest, ButtonStartsTheGameAndKeepsTheRunStatus) {
  source_.script = {UPDATER_VERSION};
  run_.status = 2;
  Open(true);
  window_->OnTimer();
  window_->OnButton();
  EXPECT_FALSE(view().timer);
  EXPECT_FALSE(view().alive);
  EXPECT_EQ(Actions(), (Events{"game"}));
  EXPECT_EQ(view().quit_code, 2);
}

TEST_F(ProgressWindowTest, StatusLineFollowsTheRun) {
  source_.script = {UPDATER_VERSION,        UPDATER_VERSION,        UPDATER_PAKETS_FOUND,
                    UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_SAVED,
                    UPDATER_PAKET_DOWNLOAD};
  Open(true);
  window_->OnTimer();
  // With no followed update the second line is empty, yet the line break stays. The number appears
  // on the next tick although the state is unchanged.
  EXPECT_EQ(view().status, "checking version...\n");
  source_.followed = 3;
  window_->OnTimer();
  EXPECT_EQ(view().status, "checking version...\n3");

  source_.nothing_to_install = false;
  source_.paket_count = 3;
  // Sizes are shown in whole KB, rounded down: 308200 / 1024 gives 300, and the packet's 205823 /
  // 1024 gives 200, although it is one byte short of 201 KB.
  source_.total = 300 * 1024 + 1000;
  source_.current_file = "p1.gar";
  source_.paket_size = 200 * 1024 + 1023;
  window_->OnTimer();  // packets found: nothing shown
  EXPECT_EQ(view().status, "checking version...\n3");
  window_->OnTimer();
  EXPECT_EQ(view().status, "packets 3, 300 KB\n1, p1.gar, 200 KB");
  const int sets = view().status_sets;
  window_->OnTimer();  // the same packet: the line is set once
  EXPECT_EQ(view().status_sets, sets);

  source_.pakets_done = 1;
  source_.current_file = "p2.gar";
  source_.paket_size = -1;  // no current packet: its size is left out
  // The first of these two ticks takes PAKET_SAVED, the second the new download, whose line counts
  // from one: one packet done shows as packet 2.
  window_->OnTimer();
  window_->OnTimer();
  EXPECT_EQ(view().status, "packets 3, 300 KB\n2, p2.gar,  KB");
}

TEST_F(ProgressWindowTest, SpeedLineAndBarAreRefreshedOncePerSecond) {
  source_.script = {UPDATER_PAKET_DOWNLOAD};
  source_.total = 5000000;
  source_.done = 2500000;
  Open(true);
  // The refresh hangs on the whole second of the elapsed time differing from the last one shown,
  // which starts at 0. So 999 ms does nothing, 1000 ms refreshes, 1900 ms is still second 1, and
  // 2100 ms refreshes again.
  struct Step {
    int32_t elapsed_ms;
    int invalidations;
  } steps[] = {{100, 0}, {999, 0}, {1000, 1}, {1900, 1}, {2100, 2}, {2200, 2}};
  for (const Step& s : steps) {
    source_.elapsed_ms = s.elapsed_ms;
    window_->OnTimer();
    EXPECT_EQ(view().invalidations, s.invalidations) << s.elapsed_ms;
    if (s.invalidations == 0) {
      EXPECT_EQ(view().speed, "");
    }
  }
  // The speed is worked out with whole seconds: 2500000 bytes are 2441 KB, and over 2 s that is
  // 1220 KB/s, where the exact 2.1 s would give 1162.
  EXPECT_EQ(window_->lastSecond(), 2);
  // 2 s for half of the bytes: 3 s left in all.
  EXPECT_EQ(view().speed, "remain 0:03\n2441 KB, 1220 KB/s");
  EXPECT_EQ(window_->BarFillWidth(292), 146);
}

TEST_F(ProgressWindowTest, BarIsEmptyWithoutTotal) {
  source_.total = 0;  // the new updater's size is not known yet
  source_.done = 10;
  // No tick is needed, because with kInTimer the bar's figures are read from the source at the
  // moment of painting. A total of 0 must give an empty bar, not a division by it.
  Open(true);
  EXPECT_EQ(window_->BarFillWidth(292), 0);
  source_.total = 1;
  source_.done = 0;
  EXPECT_EQ(window_->BarFillWidth(292), 0);
}

TEST_F(ProgressWindowTest, NewUpdaterShowsItsStatusOnceThenProgress) {
  source_.script = {UPDATER_VERSION, UPDATER_NEW_UPDATER, UPDATER_NEW_UPDATER};
  Open(true);
  window_->OnTimer();
  window_->OnTimer();
  EXPECT_EQ(view().status, "new updater");
  const int sets = view().status_sets;
  // 1500 ms lies in second 1, so the bar is refreshed while the state, and with it the status
  // text, stays as it was.
  source_.elapsed_ms = 1500;
  window_->OnTimer();
  EXPECT_EQ(view().status_sets, sets);
  EXPECT_EQ(view().invalidations, 1);
}

// The engine on its own thread: whatever the script, the run looks the same
// from outside as when the timer steps it (the states and their lines in
// order, the end of the run, its boxes and texts), and every box is shown by
// the GUI thread.
TEST_F(ProgressWindowTest, EngineOnItsOwnThreadEndsEveryRunAsTheTimerDoes) {
  struct Case {
    const char* name;
    std::deque<int32_t> script;
    int fail_at_step;  // step() reports the end of the engine there (0: never)
  } cases[] = {
      {"update",
       {UPDATER_VERSION, UPDATER_VERSION, UPDATER_PAKETS_FOUND, UPDATER_PAKET_DOWNLOAD,
        UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_SAVED, UPDATER_PAKET_DOWNLOAD, UPDATER_FINISHED},
       0},
      {"failed", {UPDATER_VERSION, UPDATER_FAILED}, 0},
      {"offline", {UPDATER_VERSION, UPDATER_OFFLINE}, 0},
      {"renewal", {UPDATER_VERSION, UPDATER_NEW_UPDATER, UPDATER_UPDATER_SAVED}, 0},
      {"engine ended", {UPDATER_VERSION, UPDATER_PAKET_DOWNLOAD}, 3},
  };
  struct Outcome {
    Events events;
    int status = 0;
    Events boxes;
    std::string text, caption;
    // Compares the fields one by one, so a single expectation below covers the events, status,
    // boxes and texts of both drives.
    bool operator==(const Outcome&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome[2];
    for (EngineDrive drive : {EngineDrive::kInTimer, EngineDrive::kOwnThread}) {
      gui_ = FakeGui();
      // Replacing the source while the previous window still exists is possible because RunLoop()
      // returned only after the engine's thread had stopped.
      source_ = FakeSource();
      run_ = FakeRun();
      source_.script = c.script;
      source_.nothing_to_install = false;
      source_.paket_count = 2;
      source_.error = u"broken";
      // Written on the thread that steps the engine and read after RunLoop() has returned, so it
      // needs no lock.
      std::thread::id engine_thread;
      source_.on_step = [&] {
        engine_thread = std::this_thread::get_id();
        // In the "engine ended" case the two-entry script is used up, so step 3 reports the end
        // while the state still reads PAKET_DOWNLOAD. The counter is at least 1 here, so 0 never
        // matches.
        if (source_.steps == c.fail_at_step) source_.step_result = true;
      };
      Open(true, drive);
      view().ticks = 1000;
      const int quit_code = window_->RunLoop();
      EXPECT_FALSE(view().alive);
      EXPECT_EQ(quit_code, run_.status);
      EXPECT_EQ(engine_thread == std::this_thread::get_id(), drive == EngineDrive::kInTimer);
      for (std::thread::id box_thread : gui_.box_threads) {
        EXPECT_EQ(box_thread, std::this_thread::get_id());
      }
      // The comparison serves as the index: 0 holds the timer's outcome, 1 that of the engine's
      // own thread.
      outcome[drive == EngineDrive::kOwnThread] = {run_.events, run_.status, gui_.boxes,
                                                   view().status, view().caption};
    }
    EXPECT_EQ(outcome[1], outcome[0]);
    // Two runs that did nothing would also compare equal; this rules that out.
    EXPECT_FALSE(outcome[0].events.empty());
  }
}

TEST_F(ProgressWindowTest, BoxAskedForOnTheEnginesThreadIsShownByTheGuiThread) {
  source_.script = {UPDATER_VERSION, UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_DOWNLOAD,
                    UPDATER_FINISHED};
  std::thread::id box_thread;
  int steps_at_box = 0;
  int steps_after_box = -1;
  source_.on_step = [&] {
    if (source_.steps == 2) {
      // Blocks the engine inside its second step until the GUI thread's tick has run the work,
      // which is why the work can read the step counter without a lock.
      window_->RunOnGuiThread([&] {
        box_thread = std::this_thread::get_id();
        steps_at_box = source_.steps;
      });
      steps_after_box = source_.steps;
    }
  };
  Open(true, EngineDrive::kOwnThread);
  view().ticks = 1000;
  EXPECT_EQ(window_->RunLoop(), 2);
  EXPECT_EQ(box_thread, std::this_thread::get_id());
  // The engine waited for the box: no step while it was open.
  EXPECT_EQ(steps_at_box, 2);
  EXPECT_EQ(steps_after_box, 2);
  EXPECT_EQ(source_.steps, 4);
  // On the GUI thread itself the work runs at once.
  bool ran = false;
  window_->RunOnGuiThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(ProgressWindowTest, ButtonStopsTheEnginesThreadAndKeepsTheRunStatus) {
  source_.script = {UPDATER_PAKET_DOWNLOAD};  // downloads for ever
  source_.total = 5000000;
  source_.done = 2500000;
  Open(true, EngineDrive::kOwnThread);
  view().ticks = 1000;
  view().on_tick = [this](int tick) {
    // By tick 20 the loop has slept 21 times 2 ms, which leaves the engine's thread time to step
    // and log its state.
    if (tick == 20) window_->OnButton();
  };
  EXPECT_EQ(window_->RunLoop(), 2);
  EXPECT_EQ(run_.events, (Events{"log:state 6", "game"}));
  // The thread has stopped: the engine is left alone.
  const int steps = source_.steps;
  EXPECT_GT(steps, 0);
  // Gives a thread that was wrongly left running the time to show itself by further steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(source_.steps, steps);
  // The bar shows the figures of the engine's latest step.
  EXPECT_EQ(window_->BarFillWidth(292), 146);
}

TEST_F(ProgressWindowTest, BoxPendingWhenTheWindowIsClosedIsStillShown) {
  source_.script = {UPDATER_VERSION};
  // Set on the engine's thread and polled by the loop on the GUI thread, hence atomic.
  std::atomic<bool> asked{false};
  std::thread::id box_thread;
  source_.on_step = [&] {
    if (source_.steps != 1) return;
    // Must come before the call: RunOnGuiThread() does not return until the box has been handled,
    // and here that takes the closing of the window, which itself waits for this flag.
    asked = true;
    window_->RunOnGuiThread([&] { box_thread = std::this_thread::get_id(); });
  };
  Open(true, EngineDrive::kOwnThread);
  view().ticks = 1000;
  view().timer = false;  // no tick takes the box over: only the close box ends the loop
  view().on_tick = [this, &asked](int) {
    if (asked) view().Destroy();
  };
  EXPECT_EQ(window_->RunLoop(), 2);
  EXPECT_EQ(box_thread, std::this_thread::get_id());
  EXPECT_EQ(source_.steps, 1);
}

}  // namespace
