// The progress window on GTK over a real update: nginx serves the signed
// version file, a slow server sends the packet in two pieces, and a
// screenshot taken between them shows the engine's progress in the bar.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>

#include "lib/platform/gui.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/window/display_test.h"
#include "tests/window/screen.h"
#include "tests/window/test_run.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"
#include "tools/updater/window/progress_layout.h"
#include "tools/updater/window/updater_source.h"

namespace {

namespace fs = std::filesystem;
using engine_test::FileSpec;

constexpr char kVersionPath[] = "/qx58/versions/version.E.X.txt.bin";

// The engine as the window sees it, with a hook before every step.
class ObservedSource : public ProgressSource {
 public:
  explicit ObservedSource(ProgressSource* inner) : inner_(inner) {}
  bool step() override {
    if (before_step) before_step();
    return inner_->step();
  }
  int32_t getState() override { return inner_->getState(); }
  bool isNothingToInstall() override { return inner_->isNothingToInstall(); }
  std::string getCurrentFile() override { return inner_->getCurrentFile(); }
  std::string getVersionHash() override { return inner_->getVersionHash(); }
  std::u16string getErrorText() override { return inner_->getErrorText(); }
  int32_t getTotalBytes() override { return inner_->getTotalBytes(); }
  int32_t getDoneBytes() override { return inner_->getDoneBytes(); }
  int32_t getElapsedMs() override { return inner_->getElapsedMs(); }
  int32_t getPaketCount() override { return inner_->getPaketCount(); }
  int32_t getPaketsDone() override { return inner_->getPaketsDone(); }
  bool getCurrentPaketSize(int32_t* size) override { return inner_->getCurrentPaketSize(size); }
  int32_t getFollowedUpdateNumber() override { return inner_->getFollowedUpdateNumber(); }
  int32_t packetsFoundStatus() override { return inner_->packetsFoundStatus(); }

  std::function<void()> before_step;

 private:
  ProgressSource* inner_;
};

// The GTK windows, but message boxes are only recorded: a failing run must
// end the test, not wait for someone to press OK.
class RecordedBoxesGui : public platform::Gui {
 public:
  explicit RecordedBoxesGui(platform::Gui* inner) : inner_(inner) {}
  bool has_display() const override { return true; }
  bool WorkArea(int32_t* width, int32_t* height) override {
    return inner_->WorkArea(width, height);
  }
  std::unique_ptr<platform::GuiWindow> CreateWindow(const platform::GuiWindowOptions& options,
                                                    platform::GuiHandler* handler) override {
    return inner_->CreateWindow(options, handler);
  }
  bool MessageBox(platform::GuiWindow*, const std::u16string& text, const std::u16string&,
                  platform::GuiIcon) override {
    boxes.push_back(std::string(text.begin(), text.end()));
    return true;
  }
  std::vector<std::string> boxes;

 private:
  platform::Gui* inner_;
};

class GtkUpdateTest : public window_test::DisplayTest {
 protected:
  void SetUp() override {
    window_test::DisplayTest::SetUp();
    if (IsSkipped()) return;
    // The signing fixture finds the test key through it.
    setenv("NORVANE_SOURCE_DIR", NORVANE_SOURCE_ROOT, 0);
    previous_ = engine_test::enterFreshRun(install_.path(), run_);
    engine_test::writeBytes("updater.exe", "#!/bin/sh\necho updater\n");
    HTTPConnection::startup();
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    HTTPConnection::shutdown();
    fs::current_path(previous_);
  }

  test_support::TempDir install_{"window-install"};
  test_support::TempDir www_{"window-www"};
  RunContext run_;
  fs::path previous_;
  bool started_ = false;
};

TEST_F(GtkUpdateTest, BarShowsTheEnginesProgressDuringADownload) {
  SKIP_UNLESS_TEST_KEY();
  test_support::NginxServer nginx(www_.str());
  NORVANE_START_OR_SKIP(nginx);

  // Incompressible content, so that the packet is as large as its file.
  std::string content(1000000, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const std::vector<FileSpec> files = {{"data/big.bin", content}};
  const size_t size = engine_test::writePaket(www_.path() / "r1", "t", "big.gar", files);
  ASSERT_GT(size, 0u);
  const std::string paket = engine_test::readBytes(www_.path() / "r1" / "t_big.gar");
  ASSERT_EQ(paket.size(), size);

  // 40 % at once, the rest after 4 s. The network client counts what it
  // received in whole buffers of about 128 KB, so the first piece spans a few.
  const size_t first = paket.size() * 2 / 5;
  test_support::ScriptedServer slow(test_support::ScriptedServer::RespondInPieces(
      {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(paket.size()) + "\r\n\r\n" +
           paket.substr(0, first),
       paket.substr(first)},
      4000));
  NORVANE_START_OR_SKIP(slow);

  // Small packets from nginx first: they are fetched and unpacked on the
  // parallel path, and their bytes are in the figures the bar shows.
  std::vector<engine_test::BlockSpec> blocks;
  std::vector<FileSpec> small_files;
  int32_t small_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::vector<FileSpec> small = {{"data/small" + std::to_string(i) + ".txt",
                                          std::string(5000 + i, static_cast<char>('s' + i))}};
    engine_test::BlockSpec b;
    b.size = static_cast<int>(
        engine_test::writePaket(www_.path() / "r1", "t", "s" + std::to_string(i) + ".gar", small));
    ASSERT_GT(b.size, 0);
    b.url = nginx.hostPort() + "/r1/t_s" + std::to_string(i) + ".gar";
    b.hash = engine_test::storedHash(small);
    b.files = {small[0].name};
    blocks.push_back(b);
    small_files.push_back(small[0]);
    small_bytes += b.size;
  }

  engine_test::BlockSpec block;
  block.url = slow.address() + ":" + std::to_string(slow.port()) + "/r1/t_big.gar";
  block.hash = engine_test::storedHash(files);
  block.size = static_cast<int>(paket.size());
  block.files = {"data/big.bin"};
  const std::string own_hash = engine_test::sha256Hex(engine_test::readBytes("updater.exe"));
  const std::string text =
      engine_test::versionFileText(own_hash, nginx.hostPort() + "/dl/updater.exe", 4, "",
                                   (blocks.push_back(block), blocks));
  ASSERT_TRUE(engine_test::publishVersionFile(www_.path(), kVersionPath, text,
                                              {{block.url, paket}}))
      << "openssl could not sign";

  const std::string host = nginx.address();
  Updater updater(run_, host.c_str(), "updater.exe", nginx.port());
  UpdaterSource engine(&updater);
  ObservedSource source(&engine);
  RecordingRun run;
  RecordedBoxesGui gui(gui_.get());
  PaintedWindow window(&gui, &source, &run, EngineDrive::kOwnThread);

  window_test::Image image;
  bool shot = false;
  int32_t done = -1, total = -1, filled = -1;
  int ticks_since_paint = 0;
  source.before_step = [&] {
    // Once the bar has been painted with bytes of the big packet's first
    // piece (at a whole second of the run), a later step takes the
    // screenshot; the second piece is seconds away.
    if (shot || updater.getState() != UPDATER_PAKET_DOWNLOAD ||
        updater.getCurrentFile() != "t_big.gar" || window.done <= small_bytes) {
      return;
    }
    if (++ticks_since_paint < 2) return;
    shot = true;
    done = window.done;
    total = window.total;
    filled = window.filled;
    EXPECT_TRUE(window_test::Screenshot("update_in_progress", &image));
  };
  ASSERT_TRUE(window.Create(true));
  EXPECT_EQ(window.RunLoop(), STATUS_OTHER);
  EXPECT_TRUE(gui.boxes.empty()) << gui.boxes.front();
  EXPECT_EQ(updater.getState(), UPDATER_FINISHED);
  EXPECT_EQ(engine_test::readBytes("data/big.bin"), engine_test::storedForm(files[0]));
  for (const FileSpec& f : small_files) {
    EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f));
  }
  EXPECT_EQ(run.events.back(), "game");
  ASSERT_TRUE(shot) << "the download never paused in the packet state";

  // The bar was painted in the middle of the download, with the engine's
  // figures.
  EXPECT_EQ(total, small_bytes + static_cast<int32_t>(paket.size()));
  EXPECT_GT(done, small_bytes);
  EXPECT_LE(done, small_bytes + static_cast<int32_t>(first));
  const platform::GuiRect bar = ComputeProgressLayout(314, 135).progress_bar;
  const int inner_width = bar.width - 4;
  EXPECT_EQ(filled, BarFillWidth(inner_width, done, total));
  EXPECT_GT(filled, 0);
  EXPECT_LT(filled, inner_width / 2);

  int x = 0, y = 0;
  ASSERT_TRUE(window_test::FindRun(image, {160, 160, 160}, bar.width - 1, &x, &y));
  for (int row = y + 2; row < y + bar.height - 2; ++row) {
    int pixels = 0;
    while (pixels < inner_width &&
           image.at(x + 2 + pixels, row) == (window_test::Rgb{109, 109, 109})) {
      ++pixels;
    }
    ASSERT_EQ(pixels, filled) << "row " << row - y;
  }
}

}  // namespace
