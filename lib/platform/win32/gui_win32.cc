// The Win32 window backend: a registered window class, the window with two
// static controls and a push button at the positions the window's logic
// computed, the bar painted with a sunken edge and a filled rectangle, and
// timer 2 driving the handler.
#include "lib/platform/gui.h"

#include <windows.h>

// <windows.h> maps these names to their wide forms; the interface means its own.
#undef CreateWindow
#undef MessageBox

#include <memory>
#include <string>

namespace platform {
namespace {

constexpr wchar_t kClassName[] = L"NorvaneSmartUpdaterClass";
constexpr DWORD kWindowStyle = 0x00CA0000;  // overlapped, caption, system menu, minimize box
constexpr DWORD kLabelStyle = 0x50010000;   // child, visible, tab stop
constexpr DWORD kButtonStyle = 0x50010300;  // child, visible, tab stop, centred
constexpr UINT_PTR kTimerId = 2;
constexpr WORD kProgramIcon = 132;

// Reinterprets in place, since wchar_t is 16 bits wide on Windows and the UTF-16 units fit
// unchanged. The pointer borrows from the string, so it holds only while the string lives and is
// not modified.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The static initializer runs once, on the first call, and its result is kept. A failed
// registration is kept too: later calls return the same 0 without trying again.
ATOM RegisterWindowClass() {
  static const ATOM atom = [] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIcon));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // A system colour stands in for a brush as its index plus one, because index 0 would otherwise
    // be a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_MENU + 1);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

// Ties one HWND to one GuiHandler. hwnd_ is the state everything turns on: it is set while the
// window is being created and cleared in WM_DESTROY, and the public calls do nothing once it is
// null. The handler is not owned and must outlive this object, because the destructor can still
// reach OnDestroyed.
class Win32Window : public GuiWindow {
 public:
  Win32Window(GuiHandler* handler) : handler_(handler) {}

  // The window goes first: DestroyWindow sends WM_DESTROY into Handle while the members are still
  // alive, and the controls use the font until they are gone.
  ~Win32Window() override {
    Destroy();
    if (font_ != nullptr) DeleteObject(font_);
  }

  // Only a missing top-level window counts as failure. The font has to exist before Control runs,
  // and bar_ before the window is shown, since painting reads it.
  bool Create(const GuiWindowOptions& options) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    int x = options.has_position ? options.x : CW_USEDEFAULT;
    int y = options.has_position ? options.y : CW_USEDEFAULT;
    // The last argument carries this object to WindowProc, which stores it on WM_NCCREATE, before
    // this call returns.
    hwnd_ = CreateWindowExW(0, kClassName, Wide(options.title), kWindowStyle, x, y,
                            options.outer_width, options.outer_height, nullptr, nullptr,
                            instance, this);
    if (hwnd_ == nullptr) return false;
    font_ = CreateFontW(options.font_height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, Wide(options.font_family));
    RECT client;
    GetClientRect(hwnd_, &client);
    // A client rectangle starts at 0,0, so right and bottom are the width and height inside the
    // frame, not the outer size asked for.
    const GuiLayout layout = handler_->Layout(client.right, client.bottom);
    // RECT holds edges instead of sizes: x 10 with width 200 becomes left 10, right 210, and the
    // right edge itself is not painted.
    bar_ = {layout.progress_bar.x, layout.progress_bar.y,
            layout.progress_bar.x + layout.progress_bar.width,
            layout.progress_bar.y + layout.progress_bar.height};
    // Controls that cannot be made are left out; the window runs without them.
    status_ = Control(L"STATIC", options.status_text, kLabelStyle, layout.status_label, 0);
    speed_ = Control(L"STATIC", u"", kLabelStyle, layout.speed_label, 0);
    button_ = Control(L"BUTTON", options.button_caption, kButtonStyle, layout.button, 0);
    ShowWindow(hwnd_, options.shown ? SW_SHOWNORMAL : SW_HIDE);
    // Sends WM_PAINT directly if an update is pending, so the handler's BarFillWidth can be called
    // before Create returns.
    UpdateWindow(hwnd_);
    SetTimer(hwnd_, kTimerId, options.timer_period_ms, nullptr);
    return true;
  }

  void SetStatusText(const std::u16string& text) override {
    if (status_ != nullptr && exists()) SetWindowTextW(status_, Wide(text));
  }
  void SetSpeedText(const std::u16string& text) override {
    if (speed_ != nullptr && exists()) SetWindowTextW(speed_, Wide(text));
  }
  void SetButtonCaption(const std::u16string& text) override {
    if (button_ != nullptr && exists()) SetWindowTextW(button_, Wide(text));
  }
  void InvalidateBar() override {
    // TRUE has the background erased first, so a fill that got shorter leaves no old pixels
    // behind.
    if (exists()) InvalidateRect(hwnd_, &bar_, TRUE);
  }
  void KillTimer() override {
    if (exists()) ::KillTimer(hwnd_, kTimerId);
  }
  // WM_DESTROY is handled before DestroyWindow returns, so hwnd_ is null afterwards and a second
  // call does nothing.
  void Destroy() override {
    if (exists()) DestroyWindow(hwnd_);  // WM_DESTROY does the rest
  }
  bool exists() const override { return hwnd_ != nullptr; }

  int RunLoop() override {
    MSG msg;
    if (!exists()) {
      // The window went before the loop: its quit message must not end a
      // later loop (a message box's, say).
      PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
      return quit_code_;
    }
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; either ends the loop. The result is the
    // code stored by WM_DESTROY, or 0 if that never came.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return quit_code_;
  }

  HWND hwnd() const { return hwnd_; }

  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd_, &paint);
        // A copy, because BF_ADJUST shrinks the rectangle to the area inside the edge, while bar_
        // must keep the outer bounds for the next paint. The sunken edge takes two pixels a side,
        // so a bar 200 wide leaves 196 to fill.
        RECT inner = bar_;
        DrawEdge(dc, &inner, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
        int width = handler_->BarFillWidth(inner.right - inner.left);
        // The handler's answer is capped at the inner width: 250 for an inside of 196 fills 196,
        // and zero or less fills nothing.
        if (width > inner.right - inner.left) width = inner.right - inner.left;
        if (width > 0) {
          RECT filled = {inner.left, inner.top, inner.left + width, inner.bottom};
          // The system owns this brush, so it is not deleted.
          FillRect(dc, &filled, GetSysColorBrush(COLOR_GRAYTEXT));
        }
        EndPaint(hwnd_, &paint);
        return 0;
      }
      case WM_TIMER:
        if (wparam == kTimerId) handler_->OnTimer();
        return 0;
      case WM_COMMAND:
        // The low word is the control's id; the button is made with id 0.
        if (LOWORD(wparam) == 0 || LOWORD(wparam) == 1) {
          handler_->OnButton();
          return 0;
        }
        break;
      case WM_DESTROY: {
        ::KillTimer(hwnd_, kTimerId);
        // Cleared before the handler is told, so that anything it calls on this window from
        // OnDestroyed finds exists() false. The timer had to be stopped first, while the handle
        // was still known.
        hwnd_ = nullptr;
        status_ = speed_ = button_ = nullptr;
        quit_code_ = handler_->OnDestroyed();
        PostQuitMessage(quit_code_);
        return 0;
      }
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
  }

  void Attach(HWND hwnd) { hwnd_ = hwnd; }

 private:
  // A control that cannot be made comes back as null, which the setters check for. The font is
  // only lent to the control, and without one it keeps its default.
  HWND Control(const wchar_t* kind, const std::u16string& text, DWORD style, const GuiRect& r,
               int id) {
    HWND control = CreateWindowExW(0, kind, Wide(text), style, r.x, r.y, r.width, r.height, hwnd_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    if (control != nullptr && font_ != nullptr) {
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    }
    return control;
  }

  GuiHandler* handler_;
  HWND hwnd_ = nullptr;
  HWND status_ = nullptr;
  HWND speed_ = nullptr;
  HWND button_ = nullptr;
  HFONT font_ = nullptr;
  RECT bar_ = {};
  int quit_code_ = 0;
};

// Messages that arrive before WM_NCCREATE have no object yet, and those after WM_DESTROY no longer
// match its cleared handle; both go to the default procedure.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->Attach(hwnd);
  }
  if (self == nullptr || self->hwnd() != hwnd) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return self->Handle(message, wparam, lparam);
}

class Win32Gui : public Gui {
 public:
  bool has_display() const override { return true; }

  // The outputs are written only on success. The area need not start at 0: edges 60 and 1920 give
  // a width of 1860.
  bool WorkArea(int32_t* width, int32_t* height) override {
    RECT area;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return false;
    if (area.right - area.left <= 0 || area.bottom - area.top <= 0) return false;
    *width = area.right - area.left;
    *height = area.bottom - area.top;
    return true;
  }

  std::unique_ptr<GuiWindow> CreateWindow(const GuiWindowOptions& options,
                                          GuiHandler* handler) override {
    if (RegisterWindowClass() == 0) return nullptr;
    auto window = std::make_unique<Win32Window>(handler);
    if (!window->Create(options)) return nullptr;
    return window;
  }

  // The owner must be a window made by this backend, as the cast is unchecked. An owner already
  // destroyed has a null handle, so the box then has no parent. The call blocks until the user
  // closes the box.
  bool MessageBox(GuiWindow* owner, const std::u16string& text, const std::u16string& title,
                  GuiIcon icon) override {
    HWND parent = owner != nullptr ? static_cast<Win32Window*>(owner)->hwnd() : nullptr;
    UINT type = MB_OK | (icon == GuiIcon::kError ? MB_ICONERROR : 0);
    MessageBoxW(parent, Wide(text), Wide(title), type);
    return true;
  }
};

// Under Wine without an X display no window can be made; the program then
// runs as it does on a POSIX machine without one.
bool DesktopUsable() {
  // Uses a system class, so nothing has to be registered, and lacks WS_VISIBLE, so the probe never
  // shows.
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

}  // namespace

std::unique_ptr<Gui> OpenGui() {
  if (DesktopUsable()) return std::make_unique<Win32Gui>();
  return OpenTerminalGui(2);
}

}  // namespace platform
