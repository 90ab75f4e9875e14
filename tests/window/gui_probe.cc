// Opens the GUI as the launcher does and reports what the process got, for
// gui_loading_test: `gui_probe shown` creates a shown window, `gui_probe
// hidden` a hidden one (check mode), each destroyed at once. Prints the
// backend of the shown window ("display" or "terminal"; nothing for a hidden
// one), then one line per GUI library mapped into the process.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/platform/gui.h"
#include "tests/window/gui_libraries.h"

namespace {

class NoHandler : public platform::GuiHandler {
 public:
  platform::GuiLayout Layout(int32_t, int32_t) override {
    platform::GuiLayout layout;
    layout.status_label = {9, 9, 296, 30};
    layout.progress_bar = {9, 49, 296, 27};
    layout.speed_label = {9, 80, 140, 30};
    layout.button = {161, 99, 143, 27};
    return layout;
  }
  void OnTimer() override {}
  void OnButton() override {}
  int32_t BarFillWidth(int32_t) override { return 0; }
  int OnDestroyed() override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  const bool shown = argc > 1 && std::strcmp(argv[1], "shown") == 0;
  std::unique_ptr<platform::Gui> gui = platform::OpenGui();
  NoHandler handler;
  platform::GuiWindowOptions options;
  options.title = u"probe";
  options.outer_width = 320;
  options.outer_height = 160;
  options.shown = shown;
  std::unique_ptr<platform::GuiWindow> window = gui->CreateWindow(options, &handler);
  if (window == nullptr) return 1;
  window->Destroy();
  if (shown) std::puts(gui->has_display() ? "display" : "terminal");
  for (const std::string& library : window_test::MappedGuiLibraries()) {
    std::printf("%s\n", library.c_str());
  }
  return 0;
}
