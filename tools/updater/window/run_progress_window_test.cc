#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tools/updater/engine/updater.h"
#include "tools/updater/run/run_state.h"
#include "tools/updater/window/progress_window.h"

namespace {

bool gameChosen = false;
void ChooseGame(RunContext&) { gameChosen = true; }

// The window over a real engine without a server: its first step fails, and
// the window ends the run by itself in either mode.
class RunProgressWindowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    run_.updater = UpdaterHandle(new Updater(run_, nullptr, "no-such-updater.exe", 80),
                                 UpdaterDeleter{&destroyUpdater});
    gameChosen = false;
  }

  RunContext run_;
};

TEST_P(RunProgressWindowTest, EndsWithTheRunStatus) {
  run_.windowMode = GetParam();
  // A check decides the status itself; a window-mode run keeps the initial one.
  run_.status = run_.windowMode ? STATUS_OTHER : STATUS_UP_TO_DATE;
  ProgressWindowHooks hooks;
  hooks.prepareGameStart = &ChooseGame;
  EXPECT_EQ(RunProgressWindow(run_, run_.windowMode, hooks), STATUS_OTHER);
  EXPECT_EQ(run_.status, STATUS_OTHER);
  // Only a window-mode run starts the game after a failure.
  EXPECT_EQ(gameChosen, run_.windowMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, RunProgressWindowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "Check"; });

}  // namespace
