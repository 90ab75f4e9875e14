#include "tools/updater/window/progress_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/core/thread_checker.h"
#include "tools/updater/resources/program_icon.h"
#include "tools/updater/window/progress_layout.h"

namespace {

// The states in which the window shows the download's progress.
bool IsProgressState(int32_t state) {
  return state == UPDATER_VERSION || state == UPDATER_NEW_UPDATER ||
         state == UPDATER_PAKET_DOWNLOAD;
}

// How often the engine's thread looks at a stop request while it waits.
constexpr uint32_t kStopLookMs = 10;

}  // namespace

// What the engine's thread leaves for the GUI thread, and what the GUI thread
// asks of it. Everything under `mutex`, but the bar's figures, which the
// paint handler reads.
struct ProgressWindow::Handover {
  std::mutex mutex;
  std::condition_variable changed;
  // Written by the engine's thread, taken by the GUI thread's tick.
  std::optional<std::u16string> status;
  std::optional<std::u16string> speed;
  bool bar = false;
  Ending ending = Ending::kNone;
  const std::function<void()>* work = nullptr;  // RunOnGuiThread's, until done
  std::thread::id engine_id;                    // set by the engine's thread
  bool engine_done = false;
  // Written by the GUI thread.
  bool stop = false;
  // The engine's figures after its latest step, for the bar.
  std::atomic<int32_t> done_bytes{0};
  std::atomic<int32_t> total_bytes{0};
};

ProgressWindow::ProgressWindow(platform::Gui* gui, ProgressSource* source, ProgressRun* run,
                               EngineDrive drive)
    : gui_(gui),
      source_(source),
      run_(run),
      // Check mode acts on its states at once: always in the timer.
      drive_(source != nullptr && run->windowMode() ? drive : EngineDrive::kInTimer) {
  if (drive_ == EngineDrive::kOwnThread) handover_ = std::make_unique<Handover>();
}

ProgressWindow::~ProgressWindow() {
  // The backend calls back into this object while it tears the window down.
  Destroy();
  StopEngine();
  window_.reset();
}

bool ProgressWindow::Create(bool shown) {
  platform::GuiWindowOptions options;
  options.title = kProgressWindowTitle;
  options.outer_width = kProgressWindowWidth;
  options.outer_height = kProgressWindowHeight;
  int32_t work_width = 0;
  int32_t work_height = 0;
  // A hidden window has no place on the screen; asking for the work area
  // would open the display for nothing.
  if (shown && gui_->WorkArea(&work_width, &work_height)) {
    const WindowPosition position = CenterOnWorkArea(work_width, work_height);
    options.has_position = true;
    options.x = position.x;
    options.y = position.y;
  }
  options.font_family = u"Arial";
  options.font_height = 15;
  options.status_text = run_->text("checking version...");
  options.button_caption = run_->text("skip");
  options.shown = shown;
  options.timer_period_ms = 100;
  options.icon_xpm = kProgramIconXpm;
  window_ = gui_->CreateWindow(options, this);
  return window_ != nullptr;
}

void ProgressWindow::Destroy() {
  if (window_ && window_->exists()) window_->Destroy();
}

int ProgressWindow::RunLoop() {
  if (!window_) return run_->runStatus();
  if (handover_ != nullptr && !engine_.joinable()) {
    Du3::ThreadChecker::handOver();  // the engine's thread owns the engine now
    engine_ = std::thread([this] { EngineLoop(); });
  }
  OnTimer();
  const int quit_code = window_->RunLoop();
  StopEngine();
  return quit_code;
}

platform::GuiLayout ProgressWindow::Layout(int32_t client_width, int32_t client_height) {
  return ComputeProgressLayout(client_width, client_height);
}

void ProgressWindow::barFigures(int32_t* done, int32_t* total) {
  // The paint handler runs on the GUI thread: with the engine on its own, the
  // figures of its latest step.
  *done = handover_ ? handover_->done_bytes.load() : source_->getDoneBytes();
  *total = handover_ ? handover_->total_bytes.load() : source_->getTotalBytes();
}

int32_t ProgressWindow::BarFillWidth(int32_t inner_width) {
  if (source_ == nullptr) return 0;
  int32_t done = 0;
  int32_t total = 0;
  barFigures(&done, &total);
  if (total <= 0) return 0;
  return ::BarFillWidth(inner_width, done, total);
}

int ProgressWindow::OnDestroyed() { return run_->runStatus(); }

void ProgressWindow::OnButton() {
  // The run status stays as it is: the user only cut the update short.
  if (handover_ != nullptr) {
    std::lock_guard<std::mutex> lock(handover_->mutex);
    handover_->stop = true;
    handover_->changed.notify_all();
  }
  if (window_) window_->KillTimer();
  run_->prepareGameStart();
  Destroy();
}

void ProgressWindow::OnTimer() {
  // A message box opened by an earlier tick runs a nested loop in which
  // further ticks arrive; they must not step the engine again.
  if (timer_busy_ > 0 || source_ == nullptr) return;
  ++timer_busy_;
  const auto start = std::chrono::steady_clock::now();
  if (handover_ != nullptr) {
    TakeOver();
  } else {
    DriveSlice();
  }
  const auto used = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  longest_tick_us_ = std::max<int64_t>(longest_tick_us_, used.count());
  --timer_busy_;
}

void ProgressWindow::DriveSlice() {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const uint64_t seen = source_->wakeGeneration();
    const Ending ending = Tick();
    if (ending != Ending::kNone) Finish(ending);
    // The tick may have ended the run, or the user the window in a box.
    if (!window_ || !window_->exists()) break;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (used.count() >= kEngineSliceMs) break;
    const uint32_t left = kEngineSliceMs - static_cast<uint32_t>(used.count());
    if (source_->isWaiting() && !source_->waitForWork(seen, left)) break;
  }
}

void ProgressWindow::EngineLoop() {
  Handover& h = *handover_;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.engine_id = std::this_thread::get_id();
  }
  const auto stopping = [&h] {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.stop;
  };
  Ending ending = Ending::kNone;
  while (ending == Ending::kNone && !stopping()) {
    const uint64_t seen = source_->wakeGeneration();
    ending = Tick();
    h.done_bytes.store(source_->getDoneBytes());
    h.total_bytes.store(source_->getTotalBytes());
    if (ending != Ending::kNone || !source_->isWaiting()) continue;
    // Until the engine's signal, the stop request or the end of the period:
    // in slices, so that a stop is seen soon, and on the handover's own
    // signal for a source that cannot wait itself.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEngineWaitMs);
    while (true) {
      const auto slice_end = std::min(
          deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLookMs));
      if (source_->waitForWork(seen, kStopLookMs)) break;
      std::unique_lock<std::mutex> lock(h.mutex);
      if (h.changed.wait_until(lock, slice_end, [&h] { return h.stop; })) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.ending = ending;
  h.engine_done = true;
  h.changed.notify_all();
}

void ProgressWindow::TakeOver() {
  Handover& h = *handover_;
  std::optional<std::u16string> status;
  std::optional<std::u16string> speed;
  bool bar = false;
  Ending ending = Ending::kNone;
  const std::function<void()>* work = nullptr;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    status.swap(h.status);
    speed.swap(h.speed);
    std::swap(bar, h.bar);
    if (h.engine_done) std::swap(ending, h.ending);
    work = h.work;
  }
  if (!window_ || !window_->exists()) return;
  if (status) window_->SetStatusText(*status);
  if (speed) window_->SetSpeedText(*speed);
  if (bar) window_->InvalidateBar();
  if (work != nullptr) {
    (*work)();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.work = nullptr;
    h.changed.notify_all();
  }
  if (ending != Ending::kNone) {
    // The thread has left its loop; joining it orders its last writes to
    // the engine before the reads of the end of the run.
    engine_.join();
    Du3::ThreadChecker::handOver();  // and the GUI thread after it
    Finish(ending);
  }
}

void ProgressWindow::StopEngine() {
  if (!engine_.joinable()) return;
  Handover& h = *handover_;
  std::unique_lock<std::mutex> lock(h.mutex);
  h.stop = true;
  h.changed.notify_all();
  // A box the engine asks for in its last step is still shown (the window is
  // gone: without an owner), or its thread would wait for ever.
  while (!h.engine_done) {
    if (h.work != nullptr) {
      const std::function<void()>* work = h.work;
      lock.unlock();
      (*work)();
      lock.lock();
      h.work = nullptr;
      h.changed.notify_all();
      continue;
    }
    h.changed.wait(lock);
  }
  lock.unlock();
  engine_.join();
  Du3::ThreadChecker::handOver();
}

void ProgressWindow::RunOnGuiThread(const std::function<void()>& work) {
  if (handover_ == nullptr) {
    work();
    return;
  }
  Handover& h = *handover_;
  std::unique_lock<std::mutex> lock(h.mutex);
  if (std::this_thread::get_id() != h.engine_id) {
    lock.unlock();
    work();
    return;
  }
  h.work = &work;
  h.changed.notify_all();
  h.changed.wait(lock, [&h, &work] { return h.work != &work; });
}

ProgressWindow::Ending ProgressWindow::Tick() {
  if (source_->step()) return Ending::kEngineEnded;
  const int32_t state = source_->getState();
  const bool changed = state != last_state_;
  if (changed) run_->writeUpdaterLog("state " + std::to_string(state));
  Ending ending = Ending::kNone;
  if (run_->windowMode()) {
    ending = ActInWindowMode(state, changed);
  } else {
    ActInCheckMode(state, changed);
  }
  last_state_ = state;
  return ending;
}

void ProgressWindow::Finish(Ending ending) {
  switch (ending) {
    case Ending::kNone:
      return;
    case Ending::kEngineEnded:
      EndOfRun();
      return;
    case Ending::kOffline:
      run_->setRunStatus(3);
      run_->prepareGameStart();
      break;
    case Ending::kUpdaterSaved:
      run_->setRunStatus(2);
      run_->prepareUpdaterRestart();
      break;
    case Ending::kFinished:
      run_->setRunStatus(2);
      FinishedState();
      run_->prepareGameStart();
      break;
    case Ending::kFailed:
    case Ending::kFailedAgain:
      run_->setRunStatus(2);
      if (ending == Ending::kFailed) ErrorBox(ErrorMessage());
      run_->prepareGameStart();
      break;
  }
  Destroy();
}

std::u16string ProgressWindow::ErrorMessage() {
  return run_->text("error") + u"\n" + source_->getErrorText();
}

void ProgressWindow::ErrorBox(const std::u16string& text) {
  if (!gui_->MessageBox(window_.get(), text, kProgressWindowTitle, platform::GuiIcon::kError)) {
    run_->writeUpdaterLogW(text);
  }
}

void ProgressWindow::EndOfRun() {
  window_->KillTimer();
  if (!source_->getErrorText().empty()) {
    if (run_->windowMode()) {
      ErrorBox(ErrorMessage());
    } else {
      run_->writeUpdaterLogW(ErrorMessage());
    }
  }
  // An engine that gave up its downloads is offline in either mode; without
  // this a window-mode run that lost its server would end as "other".
  const bool offline = source_->getState() == UPDATER_OFFLINE;
  if (offline || !run_->windowMode()) run_->setRunStatus(offline ? 3 : 2);
  if (run_->windowMode()) run_->prepareGameStart();
  window_->SetButtonCaption(run_->text("play"));
  Destroy();
}

void ProgressWindow::FinishedState() {
  const std::string hash = source_->getVersionHash();
  run_->printToStdout("set versionhash " + hash);
  run_->storeVersionHash(hash);
}

ProgressWindow::Ending ProgressWindow::ActInWindowMode(int32_t state, bool changed) {
  switch (state) {
    case UPDATER_OFFLINE:
      return Ending::kOffline;
    case UPDATER_VERSION:
    case UPDATER_PAKET_DOWNLOAD:
      ProgressDisplay(state);
      return Ending::kNone;
    case UPDATER_NEW_UPDATER:
      if (changed) ShowStatus(run_->text("new updater"));
      ProgressDisplay(state);
      return Ending::kNone;
    case UPDATER_UPDATER_SAVED:
      return Ending::kUpdaterSaved;
    case UPDATER_FINISHED:
      // The window goes with the first tick in this state; the status it
      // sets again on a later one is the same.
      return changed ? Ending::kFinished : Ending::kNone;
    case UPDATER_FAILED:
      return changed ? Ending::kFailed : Ending::kFailedAgain;
    default:  // UPDATER_PAKETS_FOUND, UPDATER_PAKET_SAVED, UPDATER_START, unknown
      return Ending::kNone;
  }
}

void ProgressWindow::ActInCheckMode(int32_t state, bool changed) {
  switch (state) {
    case UPDATER_VERSION:
      return;
    case UPDATER_OFFLINE:
      run_->setRunStatus(3);
      break;
    case UPDATER_PAKETS_FOUND:
      if (source_->packetsFoundStatus() != 0) {
        run_->setRunStatus(1);
      } else {
        const std::string hash = source_->getVersionHash();
        run_->printToStdout(hash);
        run_->storeVersionHash(hash);
        run_->setRunStatus(0);
      }
      break;
    case UPDATER_NEW_UPDATER:
      if (changed) ShowStatus(run_->text("new updater"));
      run_->setRunStatus(5);
      break;
    case UPDATER_UPDATER_SAVED:
      run_->setRunStatus(2);
      run_->prepareUpdaterRestart();
      break;
    case UPDATER_FINISHED:
      run_->setRunStatus(2);
      if (!changed) return;
      FinishedState();
      break;
    case UPDATER_FAILED:
      run_->setRunStatus(2);
      if (!changed) return;
      run_->writeUpdaterLogW(ErrorMessage());
      break;
    default:  // UPDATER_PAKET_DOWNLOAD, UPDATER_PAKET_SAVED, UPDATER_START, unknown
      run_->setRunStatus(2);
      break;
  }
  Destroy();
}

void ProgressWindow::ProgressDisplay(int32_t state) {
  // Once at the start of every packet: the tick before was in another state.
  if (!IsProgressState(last_state_) && !source_->isNothingToInstall()) {
    std::u16string line = run_->text("packets") + u" " + DecimalText(source_->getPaketCount()) +
                          u", " + DecimalText(source_->getTotalBytes() / 1024) + u" KB\n" +
                          DecimalText(static_cast<int64_t>(source_->getPaketsDone()) + 1) + u", " +
                          run_->widen(source_->getCurrentFile()) + u", ";
    int32_t size = 0;
    if (source_->getCurrentPaketSize(&size)) line += DecimalText(size / 1024);
    line += u" KB";
    ShowStatus(line);
  }
  if (state == UPDATER_VERSION) {
    std::u16string line = run_->text("checking version...") + u"\n";
    const int32_t followed = source_->getFollowedUpdateNumber();
    if (followed > 0) line += DecimalText(followed);
    ShowStatus(line);
  }
  const int32_t done = source_->getDoneBytes();
  const int32_t total = std::max<int32_t>(0, source_->getTotalBytes());
  const int32_t seconds = source_->getElapsedMs() / 1000;
  // Texts and bar are refreshed once per elapsed second.
  if (seconds == last_second_) return;
  last_second_ = seconds;
  ShowSpeed(RemainingAndSpeedText(run_->text("remain"), seconds, done, total));
  ShowBar();
}

// The texts and the bar go to the window at once, or, from the engine's
// thread, to the GUI thread's next tick (the latest text of each wins).
void ProgressWindow::ShowStatus(const std::u16string& text) {
  ShowText(&Handover::status, &platform::GuiWindow::SetStatusText, text);
}

void ProgressWindow::ShowSpeed(const std::u16string& text) {
  ShowText(&Handover::speed, &platform::GuiWindow::SetSpeedText, text);
}

void ProgressWindow::ShowText(std::optional<std::u16string> Handover::*slot,
                              void (platform::GuiWindow::*set)(const std::u16string&),
                              const std::u16string& text) {
  if (handover_ == nullptr) {
    (window_.get()->*set)(text);
    return;
  }
  std::lock_guard<std::mutex> lock(handover_->mutex);
  (*handover_).*slot = text;
}

void ProgressWindow::ShowBar() {
  if (handover_ == nullptr) {
    window_->InvalidateBar();
    return;
  }
  std::lock_guard<std::mutex> lock(handover_->mutex);
  handover_->bar = true;
}
