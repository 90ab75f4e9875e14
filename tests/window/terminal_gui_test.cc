// The terminal backend on a real pseudo-terminal and on a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/platform/gui.h"
#include "tests/window/test_run.h"

namespace {

// The visible lines a terminal display wrote: every "\r" starts a redraw.
std::vector<std::string> Redraws(const std::string& output) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while ((pos = output.find('\r', pos)) != std::string::npos) {
    size_t end = output.find_first_of("\r\n", pos + 1);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos + 1, end - pos - 1);
    const size_t clear = line.find("\x1b[K");
    if (clear != std::string::npos) line.erase(clear);
    lines.push_back(line);
    pos = end;
  }
  return lines;
}

std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class Pty {
 public:
  explicit Pty(unsigned short columns) {
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return;
    struct termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // no "\n" to "\r\n": the test sees the bytes as written
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1;
  int slave = -1;
};

// A download that sits at half of 5,000,000 bytes from 0.6 s on and ends
// after `end_ms`.
void HalfwayDownload(ScriptedSource* source, int32_t end_ms) {
  source->on_step = [end_ms](ScriptedSource& s) {
    const int32_t t = s.getElapsedMs();
    if (t >= 600) s.ReportHalfwayDownload();
    if (t >= end_ms) s.state = UPDATER_FINISHED;
  };
}

TEST(TerminalGuiTest, DrawsOneProgressLineAtMostOncePerSecond) {
  Pty pty(160);
  ASSERT_GE(pty.master, 0) << "no pseudo-terminal";
  std::unique_ptr<platform::Gui> gui = platform::OpenTerminalGui(pty.slave);
  EXPECT_FALSE(gui->has_display());
  ScriptedSource source;
  HalfwayDownload(&source, 2300);
  RecordingRun run;
  ProgressWindow window(gui.get(), &source, &run);
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);

  const std::string output = Drain(pty.master);
  const std::vector<std::string> lines = Redraws(output);
  // Ticks at 0.1 s, and no sooner than a second apart after that: 0.1, 1.1,
  // 2.1 s at most before the end at 2.3 s.
  ASSERT_GE(lines.size(), 2u) << output;
  EXPECT_LE(lines.size(), 3u) << output;
  EXPECT_EQ(lines.front(), "Checking Version [--------------------]");
  // The same figures as the window: status, bar, remaining time and speed.
  const std::string& last = lines.back();
  EXPECT_EQ(
      last.rfind("Pakets 1, 4882 KB - 1, p1.gar, 4882 KB [##########----------] Remaining 0:0", 0),
      0u)
      << last;
  EXPECT_NE(last.find(", 2441 KB, "), std::string::npos) << last;
  EXPECT_NE(last.find(" KB/s"), std::string::npos) << last;
  // The line is ended when the window goes, so that later output starts on
  // a line of its own.
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(output.find('\n'), output.size() - 1);
}

TEST(TerminalGuiTest, LineIsCutToTheTerminalWidth) {
  Pty pty(40);
  ASSERT_GE(pty.master, 0) << "no pseudo-terminal";
  std::unique_ptr<platform::Gui> gui = platform::OpenTerminalGui(pty.slave);
  ScriptedSource source;
  HalfwayDownload(&source, 1300);
  RecordingRun run;
  ProgressWindow window(gui.get(), &source, &run);
  ASSERT_TRUE(window.Create(true));
  window.RunLoop();
  const std::vector<std::string> lines = Redraws(Drain(pty.master));
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_LE(line.size(), 39u) << line;
}

TEST(TerminalGuiTest, CheckModeDrawsNothing) {
  Pty pty(160);
  ASSERT_GE(pty.master, 0) << "no pseudo-terminal";
  std::unique_ptr<platform::Gui> gui = platform::OpenTerminalGui(pty.slave);
  ScriptedSource source;
  source.on_step = [](ScriptedSource& s) {
    if (s.getElapsedMs() >= 1200) s.state = UPDATER_PAKETS_FOUND;
  };
  RecordingRun run;
  run.window_mode = false;
  ProgressWindow window(gui.get(), &source, &run);
  ASSERT_TRUE(window.Create(false));
  EXPECT_EQ(window.RunLoop(), 0);
  EXPECT_EQ(Drain(pty.master), "");
  EXPECT_EQ(run.events.back(), "versionhash=00112233445566778899aabbccddeeff");
}

TEST(TerminalGuiTest, NothingOnAPipeButMessageBoxLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::unique_ptr<platform::Gui> gui = platform::OpenTerminalGui(fds[1]);
  ScriptedSource source;
  HalfwayDownload(&source, 1300);
  RecordingRun run;
  ProgressWindow window(gui.get(), &source, &run);
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);
  EXPECT_EQ(Drain(fds[0]), "");

  // A box never waits: it is one line, and the caller is told to log it.
  EXPECT_FALSE(gui->MessageBox(window.window(), u"Error\nNo Connection", u"Norvane Smart Updater",
                               platform::GuiIcon::kError));
  EXPECT_EQ(Drain(fds[0]), "Norvane Smart Updater: Error: No Connection\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
