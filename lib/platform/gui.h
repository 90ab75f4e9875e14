// The windowing services the launcher needs: one small fixed-size window with
// a status text, a drawn progress bar, a speed text and one button, a periodic
// timer, and modal message boxes.
//
// Two POSIX backends sit behind this interface: a GTK 3 one when a display can
// be opened, and a terminal one otherwise (a one-line progress display on
// stderr when stderr is a terminal; message boxes become lines on stderr).
// The window's logic lives above this layer and knows no toolkit: it decides
// the layout, the texts and the bar fill, and the backend only shows them.
//
// On POSIX the GTK backend is a shared module that the program carries inside
// itself and loads only when a shown window or a message box needs the
// display (see docs/window.md), so that nothing else of a run, and no program
// that never shows a window, maps a GUI library.
//
// Threads: everything here, the handler's callbacks included, runs on the
// thread that called OpenGui(), which must be the main thread for GTK.
#ifndef NORVANE_LIB_PLATFORM_GUI_H_
#define NORVANE_LIB_PLATFORM_GUI_H_

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A rectangle in client coordinates of the window.
struct GuiRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Where the controls of the window go.
struct GuiLayout {
  GuiRect status_label;
  GuiRect progress_bar;  // drawn with a sunken edge, not a control
  GuiRect speed_label;
  GuiRect button;
};

// The window's logic as the backend sees it. Called from inside
// GuiWindow::RunLoop() (and, for Layout, from Gui::CreateWindow()).
class GuiHandler {
 public:
  virtual ~GuiHandler() = default;
  // Places the controls for the client area the window really got.
  virtual GuiLayout Layout(int32_t client_width, int32_t client_height) = 0;
  // One tick of the periodic timer.
  virtual void OnTimer() = 0;
  // The button was pressed (or activated from the keyboard).
  virtual void OnButton() = 0;
  // How many pixels of a bar whose area inside the edge is `inner_width` wide
  // are filled; the terminal backend asks with the width of its text bar.
  virtual int32_t BarFillWidth(int32_t inner_width) = 0;
  // The window has been destroyed (by Destroy(), the close box or the
  // system). The result ends RunLoop() as its quit code. Called once.
  virtual int OnDestroyed() = 0;
};

enum class GuiIcon { kNone, kError };

struct GuiWindowOptions {
  std::u16string title;
  int32_t outer_width = 0;  // frame and caption included
  int32_t outer_height = 0;
  bool has_position = false;  // otherwise the system places the window
  int32_t x = 0;              // top-left corner of the frame, from the screen origin
  int32_t y = 0;
  std::u16string font_family;
  int32_t font_height = 0;  // pixels, cell height of a line
  std::u16string status_text;
  std::u16string button_caption;
  bool shown = true;                      // false: created but never shown, nothing drawn
  const char* const* icon_xpm = nullptr;  // the program's icon as XPM text, or none
  uint32_t timer_period_ms = 100;
};

// One top-level window. Owned by the caller of Gui::CreateWindow(); it must
// not outlive its Gui. Every operation is harmless after the window has been
// destroyed.
class GuiWindow {
 public:
  virtual ~GuiWindow() = default;
  virtual void SetStatusText(const std::u16string& text) = 0;
  virtual void SetSpeedText(const std::u16string& text) = 0;
  virtual void SetButtonCaption(const std::u16string& text) = 0;
  // Asks for the bar to be drawn again (with its background erased).
  virtual void InvalidateBar() = 0;
  virtual void KillTimer() = 0;
  // Destroys the window; the handler's OnDestroyed() runs before this returns.
  virtual void Destroy() = 0;
  virtual bool exists() const = 0;
  // Runs the message loop until the window has been destroyed; returns the
  // handler's quit code.
  virtual int RunLoop() = 0;
};

class Gui {
 public:
  virtual ~Gui() = default;
  // True when message boxes are real modal dialogs that wait for the user.
  virtual bool has_display() const = 0;
  // The screen without task bars, or false when it cannot be read.
  virtual bool WorkArea(int32_t* width, int32_t* height) = 0;
  // The window, or null when it cannot be created. `handler` must outlive it.
  virtual std::unique_ptr<GuiWindow> CreateWindow(const GuiWindowOptions& options,
                                                  GuiHandler* handler) = 0;
  // A modal message box owned by `owner` (may be null) with the given title
  // and icon. Without a display it is one line on stderr and returns at once;
  // the result then is false, so that the caller can log the text.
  virtual bool MessageBox(GuiWindow* owner, const std::u16string& text, const std::u16string& title,
                          GuiIcon icon) = 0;
};

// The GTK backend when a display can be opened, else the terminal backend.
// Opening GTK more than once per process is fine; it is initialised once.
// On POSIX the result decides at its first need: a hidden window is always a
// terminal one, and GTK is loaded by the first shown window, message box,
// WorkArea() or has_display() call; when it cannot be loaded (no display, no
// GTK on the system, no module in the program) the terminal backend serves.
std::unique_ptr<Gui> OpenGui();

// The version of this interface that the GTK module must have been built
// with; the loader hands it to the module, which refuses any other.
inline constexpr uint32_t kGuiModuleInterface = 1;

// The terminal backend alone, drawing on `fd` (stderr for the launcher) when
// that is a terminal.
std::unique_ptr<Gui> OpenTerminalGui(int fd = 2);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_GUI_H_
