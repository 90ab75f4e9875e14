// The window phase of a real run: the progress window over the run's Updater,
// with the run context, the logs and the localized texts of the process.
#include <cstdio>
#include <memory>

#include "lib/core/logger.h"
#include "lib/core/string.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"
#include "tools/updater/window/progress_window.h"
#include "tools/updater/window/updater_source.h"

namespace {

class ProcessRun : public ProgressRun {
 public:
  ProcessRun(RunContext& run, const ProgressWindowHooks& hooks) : run_(run), hooks_(hooks) {}
  bool windowMode() override { return run_.windowMode; }
  int runStatus() override { return run_.status; }
  void setRunStatus(int status) override { run_.status = status; }
  void prepareGameStart() override {
    if (hooks_.prepareGameStart != nullptr) hooks_.prepareGameStart(run_);
  }
  void prepareUpdaterRestart() override {
    if (hooks_.prepareUpdaterRestart != nullptr) hooks_.prepareUpdaterRestart(run_);
  }
  void storeVersionHash(const std::string& hash) override {
    // The game asks for it over the pipe protocol once it runs.
    if (run_.watchdog != nullptr) {
      run_.watchdog->SetParameter(Du3::String("versionhash"),
                                   Du3::String(static_cast<int32_t>(hash.size()), hash.data()));
    }
  }
  void printToStdout(const std::string& text) override {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);  // a caller of the check reads it while the game may run long
  }
  void writeUpdaterLog(const std::string& line) override { WriteUpdaterLog(line); }
  void writeUpdaterLogW(const std::u16string& line) override { WriteUpdaterLogW(line); }
  std::u16string text(std::string_view key) override { return run_.texts.text(key); }
  std::u16string widen(std::string_view text) override { return ::widen(text); }

 private:
  RunContext& run_;
  ProgressWindowHooks hooks_;
};

// The GUI lives for the process: boxes of the clean-up after the window (a
// failed program start) still want the display.
platform::Gui* processGui = nullptr;

// Boxes over the process's GUI, owned by `window` while it exists.
MessageBoxHandler BoxesOver(ProgressWindow* window) {
  return [window](const std::u16string& text, bool error_icon) {
    platform::GuiWindow* owner = nullptr;
    if (window != nullptr && window->window() != nullptr && window->window()->exists()) {
      owner = window->window();
    }
    const bool shown =
        processGui->MessageBox(owner, text, kWindowTitle,
                               error_icon ? platform::GuiIcon::kError : platform::GuiIcon::kNone);
    if (!shown) WriteUpdaterLogW(text);
  };
}

}  // namespace

void installGuiMessageBoxes(RunContext& run) {
  if (processGui == nullptr) processGui = platform::OpenGui().release();
  run.messageBox = BoxesOver(nullptr);
}

int RunProgressWindow(RunContext& context, bool shown, const ProgressWindowHooks& hooks) {
  installGuiMessageBoxes(context);
  std::unique_ptr<UpdaterSource> source;
  if (context.updater != nullptr) source = std::make_unique<UpdaterSource>(context.updater);
  ProcessRun run(context, hooks);
  // A window-mode run steps its engine on a thread of its own, so that the
  // window never waits for it; a check's hidden window steps it in its ticks.
  ProgressWindow window(processGui, source.get(), &run,
                        context.windowMode ? EngineDrive::kOwnThread : EngineDrive::kInTimer);
  if (!window.Create(shown)) return -1;
  // Boxes are the GUI thread's, whichever thread asks for one.
  context.messageBox = [&window, boxes = BoxesOver(&window)](const std::u16string& text,
                                                            bool error_icon) {
    window.RunOnGuiThread([&] { boxes(text, error_icon); });
  };
  const int quit_code = window.RunLoop();  // the engine's thread has stopped
  context.messageBox = BoxesOver(nullptr);
  return quit_code;
}
