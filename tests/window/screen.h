// A private X server for GUI tests and screenshots of it read back as
// pixels.
//
// One XvfbServer per test process (GTK opens its display once); owned by
// the test's main thread.
#ifndef NORVANE_TESTS_WINDOW_SCREEN_H_
#define NORVANE_TESTS_WINDOW_SCREEN_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace window_test {

// Xvfb on a display that it picks itself (-displayfd), so that tests running
// at the same time never meet. Start() points DISPLAY at it; the destructor
// ends it by its pid.
class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // False with the reason when Xvfb is missing or gives no display in 10 s.
  bool Start(int width, int height, std::string* error);

 private:
  pid_t pid_ = -1;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> data;  // RGB rows
  Rgb at(int x, int y) const;
};

// Where screenshots are kept: <build>/artifacts.
std::filesystem::path ArtifactDir();

// The whole screen as <ArtifactDir>/<name>.png (kept), read back as pixels.
bool Screenshot(const std::string& name, Image* image);

// The top-left corner of a horizontal run of exactly `length` pixels of
// `color` (the first one from the top).
bool FindRun(const Image& image, Rgb color, int length, int* x, int* y);

}  // namespace window_test

#endif  // NORVANE_TESTS_WINDOW_SCREEN_H_
