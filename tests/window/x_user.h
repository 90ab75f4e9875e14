// A second client of the test's X server, standing in for the user: clicks
// and the close request a window manager sends. Kept apart from the tests
// because the X headers define macros that clash with GoogleTest.
#ifndef NORVANE_TESTS_WINDOW_X_USER_H_
#define NORVANE_TESTS_WINDOW_X_USER_H_

#include <vector>

class XUser {
 public:
  XUser();  // connects to $DISPLAY
  ~XUser();
  XUser(const XUser&) = delete;
  XUser& operator=(const XUser&) = delete;
  bool ok() const { return display_ != nullptr; }

  // A left click at screen coordinates.
  void Click(int x, int y);
  // WM_DELETE_WINDOW to the top-level window with this title; false when
  // there is none.
  bool Close(const char* title);
  // The size of the mapped top-level window with this title.
  bool Size(const char* title, int* width, int* height);
  // The size of the icon the window announces (_NET_WM_ICON, first image).
  bool IconSize(const char* title, int* width, int* height);
  // The number of mapped top-level windows with this title.
  int Count(const char* title);
  // Presses and releases Return with the pointer over the centre of the
  // smallest mapped window with this title (a dialog over its owner).
  bool PressReturnOnSmallest(const char* title);

 private:
  unsigned long Find(const char* title);
  std::vector<unsigned long> FindAll(const char* title);
  void* display_;
};

#endif  // NORVANE_TESTS_WINDOW_X_USER_H_
