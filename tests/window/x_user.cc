#include "tests/window/x_user.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace {
Display* D(void* display) { return static_cast<Display*>(display); }
}  // namespace

XUser::XUser() : display_(XOpenDisplay(nullptr)) {}

XUser::~XUser() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

void XUser::Click(int x, int y) {
  XTestFakeMotionEvent(D(display_), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(D(display_), 1, True, CurrentTime);
  XTestFakeButtonEvent(D(display_), 1, False, CurrentTime);
  XFlush(D(display_));
}

unsigned long XUser::Find(const char* title) {
  Display* display = D(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  // Without a window manager the top-level windows are the root's children;
  // GTK's group leader carries the same title but is never mapped.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return 0;
  }
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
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
  XSendEvent(display, found, False, NoEventMask, &event);
  XFlush(display);
  return true;
}
