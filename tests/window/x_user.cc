/*
 * Finds windows by exact title on its own Xlib connection, then reads their attributes and
 * properties or sends them input. Lookups keep nothing between calls: each walks the root's
 * children again, so the next call sees a window that has come or gone. Clicks and keys go through
 * XTest and land on whatever is under the pointer or has the focus, while a close request goes to
 * one window by id. Input is flushed but not waited for, so true means sent, not acted on. The
 * connection must have opened (ok()) before the other methods are used.
 */
#include "tests/window/x_user.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>

namespace {
Display* D(void* display) { return static_cast<Display*>(display); }
}  // namespace

XUser::XUser() : display_(XOpenDisplay(nullptr)) {}

XUser::~XUser() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

// The motion comes first because a button event carries no position. The last argument of each
// call is a delay in milliseconds; CurrentTime is 0, so nothing waits.
void XUser::Click(int x, int y) {
  XTestFakeMotionEvent(D(display_), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(D(display_), 1, True, CurrentTime);
  XTestFakeButtonEvent(D(display_), 1, False, CurrentTime);
  XFlush(D(display_));
}

std::vector<unsigned long> XUser::FindAll(const char* title) {
  Display* display = D(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<unsigned long> found;
  // Without a window manager the top-level windows are the root's children;
  // GTK's group leader carries the same title but is never mapped.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::strcmp(name, title) == 0) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// XQueryTree lists children from the bottom of the stack up, so of several matches this is the
// lowest one. 0 is no valid window id and stands for none.
unsigned long XUser::Find(const char* title) {
  const std::vector<unsigned long> all = FindAll(title);
  return all.empty() ? 0 : all.front();
}

int XUser::Count(const char* title) { return static_cast<int>(FindAll(title).size()); }

bool XUser::IconSize(const char* title, int* width, int* height) {
  Display* display = D(display_);
  const Window window = Find(title);
  if (window == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  if (XGetWindowProperty(display, window, icon, 0, 2, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool ok = false;
  // Xlib returns format 32 items as an array of long, even where long has 64 bits. Fewer than two
  // items means no complete width and height; the outputs then stay untouched.
  if (format == 32 && items == 2) {
    const long* values = reinterpret_cast<const long*>(data);
    *width = static_cast<int>(values[0]);
    *height = static_cast<int>(values[1]);
    ok = true;
  }
  XFree(data);
  return ok;
}

bool XUser::PressReturnOnSmallest(const char* title) {
  Display* display = D(display_);
  Window best = 0;
  long best_area = 0;
  int x = 0, y = 0;
  for (unsigned long window : FindAll(title)) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, window, &a)) continue;
    const long area = static_cast<long>(a.width) * a.height;
    // The first match is taken whatever its area; later ones must be strictly smaller. A 300x100
    // dialog at (50, 40) has area 30000, beats a 500x400 owner with 200000, and puts the pointer
    // at (200, 90).
    if (best == 0 || area < best_area) {
      best = window;
      best_area = area;
      x = a.x + a.width / 2;
      y = a.y + a.height / 2;
    }
  }
  if (best == 0) return false;
  // Without a window manager the keyboard follows the pointer.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  const KeyCode key = XKeysymToKeycode(display, XK_Return);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
  return true;
}

bool XUser::Size(const char* title, int* width, int* height) {
  const Window window = Find(title);
  XWindowAttributes attributes;
  if (window == 0 || !XGetWindowAttributes(D(display_), window, &attributes)) return false;
  *width = attributes.width;
  *height = attributes.height;
  return true;
}

bool XUser::Close(const char* title) {
  Display* display = D(display_);
  const Window found = Find(title);
  if (found == 0) return false;
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = found;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask makes the server deliver the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(display, found, False, NoEventMask, &event);
  XFlush(display);
  return true;
}
