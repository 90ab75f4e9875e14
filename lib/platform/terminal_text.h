// Text of the window-less GUI backends: UTF-16 window and box texts made into
// one line of UTF-8 for a terminal or a stream. Pure functions; any thread.
#ifndef NORVANE_LIB_PLATFORM_TERMINAL_TEXT_H_
#define NORVANE_LIB_PLATFORM_TERMINAL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What a line feed of the text becomes.
enum class LineFeeds {
  kJoin,  // the separator between two lines; empty lines are left out
  kEach,  // the separator, for every line feed
};

// UTF-16 to UTF-8 on one line: line feeds become `separator` as `line_feeds`
// says; control characters and lone surrogates are dropped, since they would
// move the cursor or break the line. Stops after `max_columns` characters
// (those of the separator counted); `columns`, when given, receives how many
// were written.
std::string TerminalText(std::u16string_view text, const char* separator, LineFeeds line_feeds,
                         size_t max_columns = SIZE_MAX, size_t* columns = nullptr);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_TERMINAL_TEXT_H_
