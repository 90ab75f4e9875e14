// Which GUI libraries a process has mapped, or a program would load: the
// toolkit's stack (GTK, GDK, cairo, Pango, GLib, GObject, X11) and the
// launcher's own GTK module. Header-only, so that a test program can use it
// without linking anything of the launcher.
#ifndef NORVANE_TESTS_WINDOW_GUI_LIBRARIES_H_
#define NORVANE_TESTS_WINDOW_GUI_LIBRARIES_H_

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace window_test {

// The GUI library names in `text` (lines of /proc/<pid>/maps or of ldd), each
// once, in the order found.
inline std::vector<std::string> GuiLibrariesIn(const std::string& text) {
  static const std::regex kName(
      R"((lib(gtk|gdk|gdk_pixbuf|cairo|pango|pangocairo|glib|gobject|gio|X11)[-_.0-9a-zA-Z]*\.so[.0-9]*)|norvane-gui-gtk)",
      std::regex::icase);
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kName) && seen.insert(match.str()).second) {
      found.push_back(match.str());
    }
  }
  return found;
}

inline std::vector<std::string> MappedGuiLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return GuiLibrariesIn(text.str());
}

}  // namespace window_test

#endif  // NORVANE_TESTS_WINDOW_GUI_LIBRARIES_H_
