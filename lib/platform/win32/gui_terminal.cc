// The GUI backend without a window: the window's timer runs as a plain loop
// and message boxes become one line on the given stream. A Windows program
// of the GUI subsystem has no console to draw a progress line on, so the
// window's texts are kept but never shown.
#include <io.h>

#include <memory>
#include <string>

#include "lib/platform/gui.h"
#include "lib/platform/system.h"
#include "lib/platform/terminal_text.h"

namespace platform {
namespace {

class LoopWindow : public GuiWindow {
 public:
  LoopWindow(const GuiWindowOptions& options, GuiHandler* handler)
      : handler_(handler), period_ms_(options.timer_period_ms == 0 ? 100 : options.timer_period_ms) {}
  ~LoopWindow() override { alive_ = false; }

  void SetStatusText(const std::u16string&) override {}
  void SetSpeedText(const std::u16string&) override {}
  void SetButtonCaption(const std::u16string&) override {}
  void InvalidateBar() override {}
  void KillTimer() override { timer_ = false; }
  void Destroy() override {
    if (!alive_) return;
    alive_ = false;
    timer_ = false;
    quit_code_ = handler_->OnDestroyed();
  }
  bool exists() const override { return alive_; }
  int RunLoop() override {
    // The period runs from one tick's start to the next, as a window timer's
    // does: a tick that takes most of it is followed by the next soon after.
    uint32_t next = TickCount();
    while (alive_) {
      next += period_ms_;
      const int32_t ahead = static_cast<int32_t>(next - TickCount());
      if (ahead > 0) {
        SleepMs(static_cast<uint32_t>(ahead));
      } else {
        next = TickCount();
      }
      if (timer_) handler_->OnTimer();
    }
    return quit_code_;
  }

 private:
  GuiHandler* handler_;
  const uint32_t period_ms_;
  bool alive_ = true;
  bool timer_ = true;
  int quit_code_ = 0;
};

class LineGui : public Gui {
 public:
  explicit LineGui(int fd) : fd_(fd) {}
  bool has_display() const override { return false; }
  bool WorkArea(int32_t*, int32_t*) override { return false; }
  std::unique_ptr<GuiWindow> CreateWindow(const GuiWindowOptions& options,
                                          GuiHandler* handler) override {
    return std::make_unique<LoopWindow>(options, handler);
  }
  bool MessageBox(GuiWindow*, const std::u16string& text, const std::u16string& title,
                  GuiIcon) override {
    std::string line = TerminalText(title, " ", LineFeeds::kEach) + ": " +
                       TerminalText(text, ": ", LineFeeds::kEach) + "\n";
    size_t at = 0;
    while (at < line.size()) {
      int n = _write(fd_, line.data() + at, unsigned(line.size() - at));
      if (n <= 0) break;  // a closed stream must not stop the run
      at += size_t(n);
    }
    return false;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Gui> OpenTerminalGui(int fd) { return std::make_unique<LineGui>(fd); }

}  // namespace platform
