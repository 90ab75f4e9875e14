// The progress window on GTK under a private Xvfb server: a screenshot of
// the real window, judged by its pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/gui.h"
#include "tests/window/display_test.h"
#include "tests/window/screen.h"
#include "tests/window/test_run.h"
#include "tests/window/x_user.h"
#include "tools/updater/window/progress_layout.h"

namespace {

using window_test::FindRun;
using window_test::Image;
using window_test::Rgb;
using window_test::Screenshot;

using window_test::kScreenHeight;
using window_test::kScreenWidth;

using GtkWindowTest = window_test::DisplayTest;

TEST_F(GtkWindowTest, BarFillMatchesTheProgress) {
  XUser user;
  ASSERT_TRUE(user.ok());
  ScriptedSource source;
  source.current_file = "patch_0001_with_a_name_that_is_far_too_long_for_the_status_line.gar";
  Image image;
  bool shot = false;
  int width = 0;
  int height = 0;
  int icon_width = 0;
  int icon_height = 0;
  RecordingRun run;
  PaintedWindow window(gui_.get(), &source, &run, EngineDrive::kOwnThread);
  bool speed_shown = false;
  int paints_before = 0;
  int ticks_after_paint = 0;
  source.on_step = [&](ScriptedSource& s) {
    const int32_t t = s.getElapsedMs();
    if (t >= 200) s.ReportHalfwayDownload();
    if (shot) return;
    // The first tick of the download after 1 s sets the speed line and asks
    // for the bar; two ticks after that paint, both are on the screen.
    if (!speed_shown) {
      if (t >= 1000 && s.state == UPDATER_PAKET_DOWNLOAD) {
        speed_shown = true;
        paints_before = window.paints;
      }
      return;
    }
    if (window.paints == paints_before || ++ticks_after_paint < 2) return;
    shot = true;
    EXPECT_TRUE(Screenshot("progress_window", &image));
    // A file name far too long for the status line is cut, and the window
    // keeps its size.
    EXPECT_TRUE(user.Size("Norvane Smart Updater", &width, &height));
    EXPECT_TRUE(user.IconSize("Norvane Smart Updater", &icon_width, &icon_height));
    s.state = UPDATER_FINISHED;
  };
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);
  ASSERT_TRUE(shot);
  EXPECT_EQ(width, 314);
  EXPECT_EQ(height, 135);
  EXPECT_EQ(icon_width, 32);  // the program's icon
  EXPECT_EQ(icon_height, 32);
  ASSERT_EQ(image.width, kScreenWidth);
  ASSERT_EQ(image.height, kScreenHeight);

  // The bar's outer edge: its top line is the shadow colour, one pixel short
  // of the bar's width.
  const platform::GuiLayout layout = ComputeProgressLayout(314, 135);
  const platform::GuiRect bar = layout.progress_bar;
  int x = 0;
  int y = 0;
  ASSERT_TRUE(FindRun(image, {160, 160, 160}, bar.width - 1, &x, &y))
      << "no progress bar on the screenshot";
  // Centred on the 800 x 600 work area; without a window manager there is no
  // frame, so the client area starts at the window's corner.
  const WindowPosition corner = CenterOnWorkArea(kScreenWidth, kScreenHeight);
  EXPECT_EQ(x, corner.x + bar.x);
  EXPECT_EQ(y, corner.y + bar.y);

  // The sunken edge: shadow and dark shadow at the top left, highlight and
  // light at the bottom right.
  const int mid = y + bar.height / 2;
  EXPECT_EQ(image.at(x, mid), (Rgb{160, 160, 160}));
  EXPECT_EQ(image.at(x + 1, mid), (Rgb{105, 105, 105}));
  EXPECT_EQ(image.at(x + bar.width - 1, mid), (Rgb{255, 255, 255}));
  EXPECT_EQ(image.at(x + bar.width - 2, mid), (Rgb{227, 227, 227}));

  // Half of 5,000,000 bytes fills half of the inner width on every row.
  const int inner_width = bar.width - 4;
  const int expected = BarFillWidth(inner_width, 2500000, 5000000);
  ASSERT_EQ(expected, 146);
  for (int row = y + 2; row < y + bar.height - 2; ++row) {
    int filled = 0;
    while (filled < inner_width && image.at(x + 2 + filled, row) == (Rgb{109, 109, 109})) {
      ++filled;
    }
    ASSERT_EQ(filled, expected) << "row " << row - y;
    EXPECT_EQ(image.at(x + 2 + filled, row), (Rgb{240, 240, 240})) << "row " << row - y;
  }

  // Text was drawn in both labels (dark pixels inside their rectangles).
  auto dark_pixels = [&](const platform::GuiRect& r) {
    int count = 0;
    for (int py = r.y; py < r.y + r.height; ++py) {
      for (int px = r.x; px < r.x + r.width; ++px) {
        const Rgb c = image.at(corner.x + px, corner.y + py);
        if (c.r < 80 && c.g < 80 && c.b < 80) ++count;
      }
    }
    return count;
  };
  EXPECT_GT(dark_pixels(layout.status_label), 50);
  EXPECT_GT(dark_pixels(layout.speed_label), 50);
  EXPECT_EQ(run.events.back(), "game");
}

TEST_F(GtkWindowTest, CheckModeWindowIsNeverShown) {
  ScriptedSource source;
  Image image;
  bool shot = false;
  source.on_step = [&](ScriptedSource& s) {
    if (s.getElapsedMs() >= 600 && !shot) {
      shot = true;
      EXPECT_TRUE(Screenshot("check_mode", &image));
      s.state = UPDATER_PAKETS_FOUND;
    }
  };
  RecordingRun run;
  run.window_mode = false;
  ProgressWindow window(gui_.get(), &source, &run);
  ASSERT_TRUE(window.Create(false));
  EXPECT_EQ(window.RunLoop(), 0);
  ASSERT_TRUE(shot);
  int x = 0;
  int y = 0;
  EXPECT_FALSE(FindRun(image, {160, 160, 160}, 295, &x, &y)) << "a bar at " << x << "," << y;
  EXPECT_EQ(run.events.back(), "versionhash=00112233445566778899aabbccddeeff");
}

// Keeps the engine downloading; `act` runs once at 0.8 s, and the run is ended
// by the engine after 5 s if the window is still there.
void DownloadUntil(ScriptedSource* source, std::function<void()> act) {
  source->on_step = [act, acted = false](ScriptedSource& s) mutable {
    s.state = UPDATER_PAKET_DOWNLOAD;
    const int32_t t = s.getElapsedMs();
    if (t >= 800 && !acted) {
      acted = true;
      act();
    }
    if (t >= 5000) s.state = UPDATER_FINISHED;
  };
}

TEST_F(GtkWindowTest, ButtonStartsTheGameAtOnce) {
  XUser user;
  ASSERT_TRUE(user.ok());
  const WindowPosition corner = CenterOnWorkArea(kScreenWidth, kScreenHeight);
  const platform::GuiRect button = ComputeProgressLayout(314, 135).button;
  ScriptedSource source;
  DownloadUntil(&source, [&] {
    user.Click(corner.x + button.x + button.width / 2, corner.y + button.y + button.height / 2);
  });
  RecordingRun run;
  run.status = 2;
  ProgressWindow window(gui_.get(), &source, &run, EngineDrive::kOwnThread);
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);
  EXPECT_EQ(run.events, (std::vector<std::string>{"log:state 6", "game"}));
  EXPECT_LT(source.getElapsedMs(), 4000);
}

TEST_F(GtkWindowTest, CloseBoxEndsTheRunWithoutStartingAnything) {
  XUser user;
  ASSERT_TRUE(user.ok());
  ScriptedSource source;
  bool closed = false;
  DownloadUntil(&source, [&] { closed = user.Close("Norvane Smart Updater"); });
  RecordingRun run;
  run.status = 2;
  ProgressWindow window(gui_.get(), &source, &run, EngineDrive::kOwnThread);
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);
  EXPECT_TRUE(closed);
  EXPECT_EQ(run.events, (std::vector<std::string>{"log:state 6"}));
  EXPECT_LT(source.getElapsedMs(), 4000);
}

TEST_F(GtkWindowTest, ErrorBoxIsModalAndTheGameStartsAfterIt) {
  constexpr char kTitle[] = "Norvane Smart Updater";
  std::atomic<bool> box_open{false};
  std::atomic<int> steps_during_box{0};
  ScriptedSource source;
  int steps = 0;
  source.on_step = [&](ScriptedSource& s) {
    if (box_open) ++steps_during_box;
    if (++steps >= 3) s.state = UPDATER_FAILED;
  };
  source.error = u"No Connection";
  // The user: waits for the box over the window, looks at it, presses Return.
  Image image;
  bool box_seen = false;
  std::thread user_thread([&] {
    XUser user;
    if (!user.ok()) return;
    for (int i = 0; i < 100 && user.Count(kTitle) < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (user.Count(kTitle) < 2) return;
    box_seen = true;
    box_open = true;
    // Ticks that would arrive now must not step the engine.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(Screenshot("error_box", &image));
    box_open = false;
    for (int i = 0; i < 5 && user.Count(kTitle) >= 2; ++i) {
      user.PressReturnOnSmallest(kTitle);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  RecordingRun run;
  ProgressWindow window(gui_.get(), &source, &run, EngineDrive::kOwnThread);
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), 2);
  user_thread.join();
  EXPECT_TRUE(box_seen);
  EXPECT_EQ(steps_during_box, 0);
  // The error icon: red pixels in the box.
  int red = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Rgb c = image.at(x, y);
      if (c.r > 160 && c.g < 80 && c.b < 80) ++red;
    }
  }
  EXPECT_GT(red, 100);
  EXPECT_EQ(run.events, (std::vector<std::string>{"log:state 2", "log:state 9", "game"}));
}

}  // namespace
