// Where the GUI comes from: the probe program (gui_probe.cc) opens it as the
// launcher does, under a private Xvfb server, without a display, and with a
// GTK that cannot be loaded; each time the process's maps say what it loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/window/gui_libraries.h"
#include "tests/window/screen.h"

namespace {

namespace fs = std::filesystem;

// The probe's output, run through the shell with `environment` in front.
std::string RunProbe(const std::string& probe, const std::string& environment,
                     const std::string& mode) {
  const std::string command = "env " + environment + " '" + probe + "' " + mode + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

bool MapsGtk(const std::string& probe_output) {
  for (const std::string& name : window_test::GuiLibrariesIn(probe_output)) {
    if (name.rfind("libgtk-3", 0) == 0) return true;
  }
  return false;
}

class GuiLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane_gui_loading_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "lib");
    // A GTK that the dynamic loader finds first and cannot load, as on a
    // system whose GTK is broken.
    FILE* broken = fopen((dir_ / "lib" / "libgtk-3.so.0").c_str(), "w");
    ASSERT_NE(broken, nullptr);
    fputs("not a library\n", broken);
    fclose(broken);
    // The probe alone in a directory of its own, as a copied updater.exe is:
    // nothing beside it to load.
    probe_ = (dir_ / "alone" / "gui_probe").string();
    fs::create_directories(dir_ / "alone");
    fs::copy_file(NORVANE_GUI_PROBE, probe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string probe_;
};

TEST_F(GuiLoadingTest, WithoutDisplayTheTerminalServesAndNothingIsLoaded) {
  const std::string out = RunProbe(probe_, "-u DISPLAY -u WAYLAND_DISPLAY", "shown");
  EXPECT_EQ(out, "terminal\n");
}

TEST_F(GuiLoadingTest, GtkIsLoadedOnlyForAShownWindowAndFallsBackWhenBroken) {
  window_test::XvfbServer xvfb;
  std::string error;
  if (!xvfb.Start(320, 240, &error)) GTEST_SKIP() << error;
  const std::string display = std::string("DISPLAY=") + getenv("DISPLAY");
  const std::string broken = "LD_LIBRARY_PATH=" + (dir_ / "lib").string();

  const std::string shown = RunProbe(probe_, display, "shown");
  EXPECT_EQ(shown.substr(0, 8), "display\n") << shown;
  EXPECT_TRUE(MapsGtk(shown)) << shown;

  // Check mode's hidden window needs no display: not a byte of GTK.
  EXPECT_EQ(RunProbe(probe_, display, "hidden"), "");

  // A GTK that cannot be loaded: the terminal, and nothing of it stays mapped.
  EXPECT_EQ(RunProbe(probe_, display + " " + broken, "shown"), "terminal\n");
}

}  // namespace
