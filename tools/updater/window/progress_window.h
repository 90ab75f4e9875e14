// The progress window: a small fixed-size window over the update engine. The
// engine is stepped one step after the other while it has work, sleeping on
// its wake signal while it waits for the network. After every step the
// window's logic reads the engine's state and progress, writes the "state N"
// line of a new state, works out the status line, the remaining-time and
// speed line and the bar, and decides when the run is over; the window then
// records the run status and the program to start, and destroys itself. In
// check mode the same window runs hidden and only decides the run status.
//
// Who steps the engine (EngineDrive):
// - kInTimer: every 100 ms tick of the GUI's timer runs the engine for a
//   slice of the period (kEngineSliceMs) on the GUI thread. Check mode, and
//   the tests of the logic, use it.
// - kOwnThread: the engine runs on a thread of its own from RunLoop() until
//   the run ends or the window goes; the GUI thread's tick only takes over
//   what the engine's thread left (texts, bar figures, how the run ended)
//   and acts on it, so the window is never blocked by engine work. Window
//   mode uses it. Message boxes that the engine asks for from its thread go
//   through RunOnGuiThread().
//
// The logic here knows no toolkit; it talks to the platform's GUI layer
// (lib/platform/gui.h), to the engine through ProgressSource and to the rest
// of the run through ProgressRun, so that each can be replaced in tests.
//
// Threads: the window and ProgressRun's end-of-run calls (status, program to
// start, stdout, version hash) on the GUI thread only, inside the GUI's
// message loop. With kOwnThread, the source and ProgressRun's writeUpdaterLog,
// text and widen are called on the engine's thread while it runs, and on the
// GUI thread only once it has stopped.
#ifndef NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_WINDOW_H_
#define NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_WINDOW_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/platform/gui.h"
#include "tools/updater/engine/updater.h"

struct RunContext;

// What the window reads from the update engine (the run's Updater). The
// window never owns it.
class ProgressSource {
 public:
  virtual ~ProgressSource() = default;
  // One bounded piece of work; true when the run has ended in failure.
  virtual bool step() = 0;
  virtual int32_t getState() = 0;
  virtual bool isNothingToInstall() = 0;
  virtual std::string getCurrentFile() = 0;
  virtual std::string getVersionHash() = 0;
  virtual std::u16string getErrorText() = 0;
  virtual int32_t getTotalBytes() = 0;
  virtual int32_t getDoneBytes() = 0;
  virtual int32_t getElapsedMs() = 0;
  virtual int32_t getPaketCount() = 0;
  virtual int32_t getPaketsDone() = 0;
  // The size of the packet at the head of the install list; false when the
  // list is empty.
  virtual bool getCurrentPaketSize(int32_t* size) = 0;
  virtual int32_t getFollowedUpdateNumber() = 0;
  // The check's answer in UPDATER_PAKETS_FOUND: STATUS_NEW_PACKETS when
  // anything is pending, else STATUS_UP_TO_DATE. The engine owns the rule so
  // that the exported check gives the same answer.
  virtual int32_t packetsFoundStatus() = 0;

  // Whether the latest step() only found the engine waiting (a source that
  // cannot tell says so, and is stepped once per tick).
  virtual bool isWaiting() { return true; }
  // The count of the engine's wake signal, read before a step.
  virtual uint64_t wakeGeneration() { return 0; }
  // Sleeps until the engine's signal moved past `seen` (true) or `timeoutMs`
  // passed (false).
  virtual bool waitForWork(uint64_t /*seen*/, uint32_t /*timeoutMs*/) { return false; }
};

// The rest of the run as the window sees it: the run state, the program to
// start, the watchdog server's parameters, the logs and the texts.
class ProgressRun {
 public:
  virtual ~ProgressRun() = default;
  virtual bool windowMode() = 0;
  virtual int runStatus() = 0;
  virtual void setRunStatus(int status) = 0;
  // Chooses the game (the execute option) as the program to start.
  virtual void prepareGameStart() = 0;
  // Chooses the downloaded updater as the program to start.
  virtual void prepareUpdaterRestart() = 0;
  // Stores the version hash as the watchdog server's parameter "versionhash".
  virtual void storeVersionHash(const std::string& hash) = 0;
  virtual void printToStdout(const std::string& text) = 0;
  virtual void writeUpdaterLog(const std::string& line) = 0;
  virtual void writeUpdaterLogW(const std::u16string& line) = 0;
  // The localized text of a slot, by its key ("packets", "remain", ...).
  virtual std::u16string text(std::string_view key) = 0;
  // An 8-bit data text (a file name) widened for the window.
  virtual std::u16string widen(std::string_view text) = 0;
};

// Where the engine is stepped: in the GUI's timer ticks, or on a thread of its
// own (see the top of this file).
enum class EngineDrive { kInTimer, kOwnThread };

// One progress window. Create() makes the window; RunLoop() runs the message
// loop until it is destroyed and returns the quit code, which is the run
// status at that moment.
class ProgressWindow : public platform::GuiHandler {
 public:
  // `gui` and `run` must outlive the window; `source` may be null (no engine:
  // the window shows nothing and waits for the user).
  ProgressWindow(platform::Gui* gui, ProgressSource* source, ProgressRun* run,
                 EngineDrive drive = EngineDrive::kInTimer);
  ~ProgressWindow() override;
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // Creates and shows (or, `shown` false, hides) the window and starts the
  // 100 ms timer. False when the window cannot be created.
  bool Create(bool shown);
  // Destroys the window if it still exists.
  void Destroy();
  // Drives the engine once at once (kInTimer) or starts its thread
  // (kOwnThread), so that the run does not wait for the first timer tick,
  // then runs the message loop. With kOwnThread the engine's thread has
  // stopped when it returns.
  int RunLoop();
  platform::GuiWindow* window() { return window_.get(); }

  // Runs `work` on the GUI thread and returns when it is done. Called on the
  // engine's thread (a message box the engine asks for), it waits for the
  // GUI thread's next tick, or for the end of the window, to run it; called
  // on any other thread, it runs `work` at once.
  void RunOnGuiThread(const std::function<void()>& work);
  // The engine's done and total bytes that the bar is painted with: read at
  // once (kInTimer), or those of its latest step (kOwnThread). GUI thread;
  // needs a source.
  void barFigures(int32_t* done, int32_t* total);
  // The longest time one timer tick kept the GUI thread, in microseconds:
  // the longest stall of the message loop that the window causes.
  int64_t longestTickMicros() const { return longest_tick_us_; }

  // platform::GuiHandler
  platform::GuiLayout Layout(int32_t client_width, int32_t client_height) override;
  void OnTimer() override;
  void OnButton() override;
  int32_t BarFillWidth(int32_t inner_width) override;
  int OnDestroyed() override;

  int32_t lastState() const { return last_state_; }
  int32_t lastSecond() const { return last_second_; }
  int32_t timerBusy() const { return timer_busy_; }

 private:
  // How a step ended the run of a window-mode window (check mode acts at
  // once, always on the GUI thread).
  enum class Ending { kNone, kEngineEnded, kOffline, kUpdaterSaved, kFinished, kFailed,
                      kFailedAgain };
  struct Handover;

  void DriveSlice();
  void TakeOver();
  void EngineLoop();
  void StopEngine();
  Ending Tick();
  void Finish(Ending ending);
  void EndOfRun();
  Ending ActInWindowMode(int32_t state, bool changed);
  void ActInCheckMode(int32_t state, bool changed);
  void ProgressDisplay(int32_t state);
  void ShowStatus(const std::u16string& text);
  void ShowSpeed(const std::u16string& text);
  void ShowText(std::optional<std::u16string> Handover::*slot,
                void (platform::GuiWindow::*set)(const std::u16string&), const std::u16string& text);
  void ShowBar();
  void ErrorBox(const std::u16string& text);
  void FinishedState();
  std::u16string ErrorMessage();

  platform::Gui* gui_;
  ProgressSource* source_;
  ProgressRun* run_;
  const EngineDrive drive_;
  std::unique_ptr<platform::GuiWindow> window_;
  std::unique_ptr<Handover> handover_;  // kOwnThread: what the two threads share
  std::thread engine_;
  int32_t timer_busy_ = 0;
  int64_t longest_tick_us_ = 0;
  // The logic's memory of the last step; the engine's thread's while it runs.
  std::atomic<int32_t> last_state_{UPDATER_OFFLINE};
  std::atomic<int32_t> last_second_{0};
};

// How long one timer tick may drive the engine (kInTimer): the rest of the
// period is left to the message loop (repaint, button, close box).
inline constexpr uint32_t kEngineSliceMs = 90;

// The longest the engine's thread waits for the engine's signal before it
// steps again (kOwnThread): the download's time-outs are looked at by its
// step, so it must come round as often as the timer's tick would.
inline constexpr uint32_t kEngineWaitMs = 100;

// The title of the window and of every message box.
inline constexpr char16_t kProgressWindowTitle[] = u"Norvane Smart Updater";

// What the application main hands the window for choosing the program to
// start at the end of the run (the game launch lives above the window).
// Either may be null: that choice then records nothing. Both are called with
// the context handed to RunProgressWindow.
struct ProgressWindowHooks {
  void (*prepareGameStart)(RunContext& run) = nullptr;
  void (*prepareUpdaterRestart)(RunContext& run) = nullptr;
};

// The window phase of a run, for the application main: creates the progress
// window over the engine of `context` (none: the window shows nothing and
// waits for the user), shown when `shown` is true (window mode) and hidden
// otherwise (check mode), and runs the message loop until the window is
// destroyed. The window ends the run by itself in every state of the engine;
// in window mode also by its button (the game is chosen) or its close box
// (nothing is started).
//
// The GUI is GTK when a display can be opened, else the terminal: a progress
// line on stderr when that is a terminal, nothing otherwise. The window reads
// the mode and status of `context` and sets its status, writes the update log
// and the version hash on stdout, stores the hash as the parameter
// "versionhash" of the context's watchdog server (when there is one), and takes its texts from
// the localized slots, which must be loaded before.
//
// In window mode the engine runs on a thread of its own (EngineDrive::
// kOwnThread) while the window exists; message boxes it asks for are shown by
// the GUI thread while the engine's thread waits. In check mode the hidden
// window's ticks step it.
//
// Returns the quit code, which is the context's status when the window was
// destroyed, or a negative value when the window cannot be created (the
// application then ends with STATUS_NOT_STARTED). `context` must outlive the
// call. Main thread only; call it once per process.
int RunProgressWindow(RunContext& context, bool shown, const ProgressWindowHooks& hooks = {});

// Opens the GUI for the process, if not done yet (the display connection is
// the process's: opened once, kept to its end), and routes the message boxes
// of `run` (showSystemError, showMessageBox) through it: modal dialogs with a
// display, a line on stderr and in the update log without one. While the
// progress window of RunProgressWindow exists, it owns the boxes of its
// context. RunProgressWindow() does this itself; calling it earlier gives the
// update run's boxes the same form. Main thread only.
void installGuiMessageBoxes(RunContext& run);

#endif  // NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_WINDOW_H_
