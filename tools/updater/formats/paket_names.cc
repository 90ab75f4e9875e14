/*
 * Accepts or refuses names byte by byte and sorts them by extension. Both extension predicates get
 * the folded text from one helper, which writes into a buffer on the predicate's own stack, so no
 * state is shared.
 */
#include "tools/updater/formats/paket_names.h"

bool isSafeInstallName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      // Where char is signed, a byte from 0x80 up would be negative and fall below 0x20; unsigned,
      // it passes.
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F || b == '\\' || b == ':') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The last four bytes of a name ending in a four-byte extension, in lower
// case; empty otherwise.
std::string_view foldedExtension(std::string_view name, char (&ext)[4]) {
  const size_t dot = name.rfind('.');
  // The dot counts: "a.dll" has size 5 and its dot at 1, giving 4.
  if (dot == std::string_view::npos || name.size() - dot != 4) return {};
  for (int i = 0; i < 4; ++i) {
    const char c = name[dot + i];
    ext[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(ext, 4);
}

}  // namespace

bool isPlainInstallName(std::string_view name) {
  char ext[4];
  const std::string_view folded = foldedExtension(name, ext);
  return folded == ".exe" || folded == ".dll";
}

bool isExecutableInstallName(std::string_view name) {
  char ext[4];
  return foldedExtension(name, ext) == ".exe";
}
