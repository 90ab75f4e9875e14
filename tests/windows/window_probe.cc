// Opens the progress window's look through the Win32 backend with the bar
// half filled, and writes where the bar is on the screen and which colours
// its two halves must have; a screenshot taken from outside checks them.
// Ends when the file named by the second argument appears (or after 60 s),
// by destroying the window; the exit code is then the handler's quit code 7.
//   window_probe <info-file> <done-file>
#include "lib/platform/gui.h"
#include "tools/updater/window/progress_layout.h"

#include <windows.h>
// <windows.h> maps these names to their wide forms; the interface means its own.
#undef CreateWindow
#undef MessageBox

#include <cstdio>
#include <string>

namespace {

class Probe : public platform::GuiHandler {
 public:
  Probe(const char* info, const char* done) : info_(info), done_(done) {}
  platform::GuiLayout Layout(int32_t w, int32_t h) override {
    layout_ = ComputeProgressLayout(w, h);
    return layout_;
  }
  void OnTimer() override {
    ++ticks_;
    if (ticks_ == 10) WriteInfo();
    if (ticks_ > 10 && (GetFileAttributesA(done_) != INVALID_FILE_ATTRIBUTES || ticks_ > 600)) {
      window->Destroy();
    }
  }
  void OnButton() override {}
  int32_t BarFillWidth(int32_t inner_width) override { return inner_width / 2; }
  int OnDestroyed() override { return 7; }

  platform::GuiWindow* window = nullptr;

 private:
  void WriteInfo() {
    HWND hwnd = FindWindowW(L"NorvaneSmartUpdaterClass", L"Norvane Smart Updater");
    POINT origin = {layout_.progress_bar.x, layout_.progress_bar.y};
    if (hwnd != nullptr) ClientToScreen(hwnd, &origin);
    COLORREF fill = GetSysColor(COLOR_GRAYTEXT);
    COLORREF back = GetSysColor(COLOR_MENU);
    RECT client = {};
    if (hwnd != nullptr) GetClientRect(hwnd, &client);
    std::string tmp = std::string(info_) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      // bar x y width height, fill r g b, background r g b, class found, client w h
      std::fprintf(f, "%ld %ld %d %d %d %d %d %d %d %d %d %ld %ld\n", origin.x, origin.y,
                   layout_.progress_bar.width, layout_.progress_bar.height, GetRValue(fill),
                   GetGValue(fill), GetBValue(fill), GetRValue(back), GetGValue(back),
                   GetBValue(back), hwnd != nullptr ? 1 : 0, client.right, client.bottom);
      std::fclose(f);
      MoveFileA(tmp.c_str(), info_);
    }
  }

  const char* info_;
  const char* done_;
  platform::GuiLayout layout_;
  int ticks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Probe probe(argv[1], argv[2]);
  std::unique_ptr<platform::Gui> gui = platform::OpenGui();
  platform::GuiWindowOptions options;
  options.title = u"Norvane Smart Updater";
  options.outer_width = kProgressWindowWidth;
  options.outer_height = kProgressWindowHeight;
  int32_t w = 0, h = 0;
  if (gui->WorkArea(&w, &h)) {
    const WindowPosition at = CenterOnWorkArea(w, h);
    options.has_position = true;
    options.x = at.x;
    options.y = at.y;
  }
  options.font_family = u"Arial";
  options.font_height = 15;
  options.status_text = u"Checking Version";
  options.button_caption = u"Skip";
  std::unique_ptr<platform::GuiWindow> window = gui->CreateWindow(options, &probe);
  if (!window) return 3;
  probe.window = window.get();
  return window->RunLoop();
}
