/*
 * Runs a private Xvfb server for GUI tests and turns its screen into pixels that they can check.
 * The server must be started first: its start sets DISPLAY in this process's environment, which
 * GTK and the ImageMagick commands run for a screenshot then inherit. A screenshot passes through
 * a PNG and a temporary PPM into an Image, which the run search scans pixel by pixel.
 */
#include "tests/window/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace window_test {

// Waiting after the signal reaps the child, so no zombie is left and the server has ended when
// this returns.
XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool XvfbServer::Start(int width, int height, std::string* error) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = "no pipe";
    return false;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays inheritable, unlike the read end, because Xvfb reports its display number
  // on this descriptor.
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                   screen, "-nolisten",  "tcp",   "-noreset"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With the parent's write end closed, a server that dies early gives end of file here instead of
  // a full wait.
  if (spawned != 0) {
    // The destructor signals any positive pid, so a failed spawn must not leave one behind.
    pid_ = -1;
    ::close(fds[0]);
    *error = "Xvfb cannot be started (not installed?)";
    return false;
  }
  std::string display;
  struct pollfd p = {fds[0], POLLIN, 0};
  // The number can arrive in pieces; only the newline shows that it is complete. The 10 s limit
  // applies to each wait.
  while (display.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    display.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (display.find('\n') == std::string::npos) {
    *error = "Xvfb gave no display within 10 s";
    // The pid is kept here, so the destructor still ends the silent server.
    return false;
  }
  display.erase(display.find('\n'));
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}

Rgb Image::at(int x, int y) const {
  // Three bytes per pixel, row after row: in an 800 wide image, x 2, y 1 starts at byte (800 + 2)
  // * 3 = 2406. Coordinates are not checked.
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {data[i], data[i + 1], data[i + 2]};
}

std::filesystem::path ArtifactDir() {
  std::filesystem::path dir = NORVANE_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {

// A binary PPM (P6, maxval 255) as ImageMagick writes it.
bool ReadPpm(const std::filesystem::path& path, Image* image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> image->width >> image->height >> maxval;
  if (!in || magic != "P6" || maxval != 255 || image->width <= 0 || image->height <= 0) {
    return false;
  }
  // Exactly one whitespace byte separates the header from the pixels; skipping more could swallow
  // pixel bytes that look like whitespace.
  in.get();
  image->data.resize(static_cast<size_t>(image->width) * image->height * 3);
  in.read(reinterpret_cast<char*>(image->data.data()),
          static_cast<std::streamsize>(image->data.size()));
  return static_cast<size_t>(in.gcount()) == image->data.size();
}

}  // namespace

bool Screenshot(const std::string& name, Image* image) {
  const std::filesystem::path png = ArtifactDir() / (name + ".png");
  const std::filesystem::path ppm = ArtifactDir() / (name + ".ppm");
  const std::string shoot = "import -window root '" + png.string() + "'";
  if (std::system(shoot.c_str()) != 0) return false;
  const std::string convert = "convert '" + png.string() + "' -depth 8 '" + ppm.string() + "'";
  if (std::system(convert.c_str()) != 0) return false;
  const bool ok = ReadPpm(ppm, image);
  std::filesystem::remove(ppm);
  return ok;
}

bool FindRun(const Image& image, Rgb color, int length, int* x_out, int* y_out) {
  for (int y = 0; y < image.height; ++y) {
    int run = 0;
    for (int x = 0; x < image.width; ++x) {
      run = image.at(x, y) == color ? run + 1 : 0;
      // A longer run also reaches this length, but its next pixel has the same colour and rules it
      // out. With length 295, a run ending at x 546 gives 546 - 295 + 1 = 252.
      if (run == length && (x + 1 == image.width || !(image.at(x + 1, y) == color))) {
        *x_out = x - length + 1;
        *y_out = y;
        return true;
      }
    }
  }
  return false;
}

}  // namespace window_test
