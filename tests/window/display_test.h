// The fixture of the tests that show the real window: a private Xvfb screen of
// kScreenWidth x kScreenHeight and the GTK backend opened on it, or a skip with
// the reason when either is missing. Main thread only, like GTK.
#ifndef NORVANE_TESTS_WINDOW_DISPLAY_TEST_H_
#define NORVANE_TESTS_WINDOW_DISPLAY_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/platform/gui.h"
#include "tests/window/screen.h"

namespace window_test {

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!xvfb_.Start(kScreenWidth, kScreenHeight, &error)) GTEST_SKIP() << error;
    gui_ = platform::OpenGui();
    if (!gui_->has_display()) GTEST_SKIP() << "GTK cannot open the Xvfb display";
  }

  XvfbServer xvfb_;
  std::unique_ptr<platform::Gui> gui_;
};

}  // namespace window_test

#endif  // NORVANE_TESTS_WINDOW_DISPLAY_TEST_H_
