// The GUI backend without a display: the window's timer runs as a plain loop,
// and the window's texts and bar become one line on a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/platform/gui.h"
#include "lib/platform/terminal_text.h"

namespace platform {
namespace {

constexpr int32_t kBarCells = 20;
constexpr std::chrono::milliseconds kRedrawPeriod{1000};

void WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full stderr must not stop the run
    written += static_cast<size_t>(n);
  }
}

size_t TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// What the terminal shows; shared by the window and the message boxes so that
// a box first ends a progress line that is on the screen.
struct TerminalState {
  int fd = 2;
  bool is_terminal = false;
  bool line_open = false;

  void EndLine() {
    if (line_open) WriteAll(fd, "\n");
    line_open = false;
  }
};

class TerminalWindow : public GuiWindow {
 public:
  TerminalWindow(TerminalState* terminal, const GuiWindowOptions& options, GuiHandler* handler)
      : terminal_(terminal),
        handler_(handler),
        draws_(options.shown && terminal->is_terminal),
        status_(options.status_text),
        period_ms_(options.timer_period_ms == 0 ? 100 : options.timer_period_ms) {}

  ~TerminalWindow() override {
    if (alive_) {
      alive_ = false;
      if (draws_) terminal_->EndLine();
    }
  }

  void SetStatusText(const std::u16string& text) override {
    if (!alive_ || text == status_) return;
    status_ = text;
    dirty_ = true;
  }
  void SetSpeedText(const std::u16string& text) override {
    if (!alive_ || text == speed_) return;
    speed_ = text;
    dirty_ = true;
  }
  void SetButtonCaption(const std::u16string&) override {}
  void InvalidateBar() override {
    if (alive_) dirty_ = true;
  }
  void KillTimer() override { timer_ = false; }
  void Destroy() override {
    if (!alive_) return;
    alive_ = false;
    timer_ = false;
    if (draws_) terminal_->EndLine();
    quit_code_ = handler_->OnDestroyed();
  }
  bool exists() const override { return alive_; }

  int RunLoop() override {
    // The period runs from one tick's start to the next, as a GUI timer's
    // does: a tick that takes most of it is followed by the next soon after.
    auto next = std::chrono::steady_clock::now();
    while (alive_) {
      next += std::chrono::milliseconds(period_ms_);
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
      if (!timer_) continue;  // nothing left that could end the window but the user
      handler_->OnTimer();
      if (alive_) MaybeDraw();
    }
    return quit_code_;
  }

 private:
  void MaybeDraw() {
    if (!draws_ || !dirty_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < kRedrawPeriod) return;
    drawn_ = true;
    last_draw_ = now;
    dirty_ = false;
    Draw();
  }

  void Draw() {
    // One column less than the terminal has: writing the last column makes
    // some terminals wrap, and the next redraw would start a new line.
    size_t room = TerminalColumns(terminal_->fd) - 1;
    size_t used = 0;
    std::string line = "\r" + TerminalText(status_, " - ", LineFeeds::kJoin, room, &used);
    room -= used;
    const int32_t filled = handler_->BarFillWidth(kBarCells);
    if (room >= kBarCells + 3) {
      line += " [";
      for (int32_t i = 0; i < kBarCells; ++i) line += i < filled ? '#' : '-';
      line += "]";
      room -= kBarCells + 3;
    }
    if (!speed_.empty() && room > 1) {
      line += " " + TerminalText(speed_, ", ", LineFeeds::kJoin, room - 1);
    }
    line += "\x1b[K";  // clears what a longer earlier line left behind
    WriteAll(terminal_->fd, line);
    terminal_->line_open = true;
  }

  TerminalState* terminal_;
  GuiHandler* handler_;
  const bool draws_;
  std::u16string status_;
  std::u16string speed_;
  const uint32_t period_ms_;
  bool alive_ = true;
  bool timer_ = true;
  bool dirty_ = true;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_;
  int quit_code_ = 0;
};

class TerminalGui : public Gui {
 public:
  explicit TerminalGui(int fd) {
    terminal_.fd = fd;
    terminal_.is_terminal = ::isatty(fd) == 1;
  }

  bool has_display() const override { return false; }
  bool WorkArea(int32_t*, int32_t*) override { return false; }

  std::unique_ptr<GuiWindow> CreateWindow(const GuiWindowOptions& options,
                                          GuiHandler* handler) override {
    return std::make_unique<TerminalWindow>(&terminal_, options, handler);
  }

  bool MessageBox(GuiWindow*, const std::u16string& text, const std::u16string& title,
                  GuiIcon) override {
    terminal_.EndLine();
    std::string line = TerminalText(title, " ", LineFeeds::kJoin, 512) + ": " +
                       TerminalText(text, ": ", LineFeeds::kJoin, 4096) + "\n";
    WriteAll(terminal_.fd, line);
    return false;
  }

 private:
  TerminalState terminal_;
};

}  // namespace

std::unique_ptr<Gui> OpenTerminalGui(int fd) { return std::make_unique<TerminalGui>(fd); }

}  // namespace platform
