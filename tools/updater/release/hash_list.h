// The hash list of a release: one "hash name\r\n" line per file, in release
// order. The list that one release writes is read back by the next one to tell
// changed files from unchanged ones.
//
// Pure functions over caller-owned text; any thread.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_HASH_LIST_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_HASH_LIST_H_

#include <cstddef>
#include <string>
#include <string_view>

// Lines are read as a C line reader with a 2048-byte buffer reads them: at
// most this many characters each, a longer line going on as the next line.
inline constexpr size_t kHashListLineLimit = 2047;

// Cuts the next line from `text` at `*position`, with its line feed and
// within kHashListLineLimit, and advances `*position`. False at the end.
bool nextHashListLine(std::string_view text, size_t* position, std::string_view* line);

// The first two tokens of a line, split at blanks, CR and LF (further tokens
// are ignored). Returns how many of the two were found: 0, 1 or 2.
int splitHashListLine(std::string_view line, std::string_view* hash, std::string_view* name);

// One line of a hash list as written.
std::string hashListLine(std::string_view hash, std::string_view name);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_HASH_LIST_H_
