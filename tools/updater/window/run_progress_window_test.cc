#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/updater/engine/updater.h"
#include "tools/updater/run/run_state.h"
#include "tools/updater/window/progress_window.h"

namespace {

bool gameChosen = false;
void ChooseGame() { gameChosen = true; }

// The window over a real engine without a server: its first step fails, and
// the window ends the run by itself in either mode.
class RunProgressWindowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    activeUpdater = new Updater(nullptr, "no-such-updater.exe", 80);
    gameChosen = false;
  }
  void TearDown() override {
    delete activeUpdater;
    activeUpdater = nullptr;
    windowMode = true;
  }
};

TEST_P(RunProgressWindowTest, EndsWithTheRunStatus) {
  windowMode = GetParam();
  // A check decides the status itself; a window-mode run keeps the initial one.
  runStatus = windowMode ? STATUS_OTHER : STATUS_UP_TO_DATE;
  ProgressWindowHooks hooks;
  hooks.prepareGameStart = &ChooseGame;
  EXPECT_EQ(RunProgressWindow(windowMode, hooks), STATUS_OTHER);
  EXPECT_EQ(runStatus, STATUS_OTHER);
  // Only a window-mode run starts the game after a failure.
  EXPECT_EQ(gameChosen, windowMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, RunProgressWindowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "Check"; });

}  // namespace
