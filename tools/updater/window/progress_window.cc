#include "tools/updater/window/progress_window.h"

#include <algorithm>
#include <chrono>

#include "tools/updater/resources/program_icon.h"
#include "tools/updater/window/progress_layout.h"

namespace {

// The states in which the window shows the download's progress.
bool IsProgressState(int32_t state) {
  return state == UPDATER_VERSION || state == UPDATER_NEW_UPDATER ||
         state == UPDATER_PAKET_DOWNLOAD;
}

}  // namespace

ProgressWindow::ProgressWindow(platform::Gui* gui, ProgressSource* source, ProgressRun* run)
    : gui_(gui), source_(source), run_(run) {}

ProgressWindow::~ProgressWindow() {
  // The backend calls back into this object while it tears the window down.
  Destroy();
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
  OnTimer();
  return window_->RunLoop();
}

platform::GuiLayout ProgressWindow::Layout(int32_t client_width, int32_t client_height) {
  return ComputeProgressLayout(client_width, client_height);
}

int32_t ProgressWindow::BarFillWidth(int32_t inner_width) {
  if (source_ == nullptr) return 0;
  const int32_t total = source_->getTotalBytes();
  if (total <= 0) return 0;
  return ::BarFillWidth(inner_width, source_->getDoneBytes(), total);
}

int ProgressWindow::OnDestroyed() { return run_->runStatus(); }

void ProgressWindow::OnButton() {
  // The run status stays as it is: the user only cut the update short.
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
  while (true) {
    const uint64_t seen = source_->wakeGeneration();
    Tick();
    // The tick may have ended the run, or the user the window in a box.
    if (!window_ || !window_->exists()) break;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (used.count() >= kEngineSliceMs) break;
    const uint32_t left = kEngineSliceMs - static_cast<uint32_t>(used.count());
    if (source_->isWaiting() && !source_->waitForWork(seen, left)) break;
  }
  --timer_busy_;
}

void ProgressWindow::Tick() {
  if (source_->step()) {
    EndOfRun();
    return;
  }
  const int32_t state = source_->getState();
  const bool changed = state != last_state_;
  if (changed) run_->writeUpdaterLog("state " + std::to_string(state));
  if (run_->windowMode()) {
    ActInWindowMode(state, changed);
  } else {
    ActInCheckMode(state, changed);
  }
  last_state_ = state;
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

void ProgressWindow::ActInWindowMode(int32_t state, bool changed) {
  switch (state) {
    case UPDATER_OFFLINE:
      run_->setRunStatus(3);
      run_->prepareGameStart();
      Destroy();
      break;
    case UPDATER_VERSION:
    case UPDATER_PAKET_DOWNLOAD:
      ProgressDisplay(state);
      break;
    case UPDATER_NEW_UPDATER:
      if (changed) window_->SetStatusText(run_->text("new updater"));
      ProgressDisplay(state);
      break;
    case UPDATER_UPDATER_SAVED:
      run_->setRunStatus(2);
      run_->prepareUpdaterRestart();
      Destroy();
      break;
    case UPDATER_FINISHED:
      run_->setRunStatus(2);
      if (changed) {
        FinishedState();
        run_->prepareGameStart();
        Destroy();
      }
      break;
    case UPDATER_FAILED:
      run_->setRunStatus(2);
      if (changed) ErrorBox(ErrorMessage());
      run_->prepareGameStart();
      Destroy();
      break;
    default:  // UPDATER_PAKETS_FOUND, UPDATER_PAKET_SAVED, UPDATER_START, unknown
      break;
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
      if (changed) window_->SetStatusText(run_->text("new updater"));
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
    window_->SetStatusText(line);
  }
  if (state == UPDATER_VERSION) {
    std::u16string line = run_->text("checking version...") + u"\n";
    const int32_t followed = source_->getFollowedUpdateNumber();
    if (followed > 0) line += DecimalText(followed);
    window_->SetStatusText(line);
  }
  const int32_t done = source_->getDoneBytes();
  const int32_t total = std::max<int32_t>(0, source_->getTotalBytes());
  const int32_t seconds = source_->getElapsedMs() / 1000;
  // Texts and bar are refreshed once per elapsed second.
  if (seconds == last_second_) return;
  last_second_ = seconds;
  window_->SetSpeedText(RemainingAndSpeedText(run_->text("remain"), seconds, done, total));
  window_->InvalidateBar();
}
