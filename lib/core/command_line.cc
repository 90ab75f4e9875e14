/*
 * Splits a command line into tokens and lets callers claim them by option name or as filenames.
 * The constructor cuts up a private copy of the text; the lookups then scan the tokens from slot 1
 * and mark what they take in used_, so that a later lookup passes over it. A failed lookup marks
 * nothing and leaves its reason in last_error_. appendOwnArguments runs the same splitter over the
 * process's own command line.
 */
#include "lib/core/command_line.h"

#include <cstring>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"

namespace {
constexpr char kDelimiters[] = " \t";
constexpr char kOptionNotFound[] = "option not found";
constexpr char kOptionRequiresArgument[] = "option requires an argument";
constexpr char kFilenameNotFound[] = "filename not found";

bool IsDelimiter(char c, const char* delimiters) { return c && std::strchr(delimiters, c); }
}  // namespace

// Works like strtok with the position held by the caller: pass the text once, then null with the
// same cursor. It writes terminators into the text, so the buffer must be writable and outlive the
// tokens. A token that opens with a quote ends at a delimiter preceded by a quote, so "a b" -x
// gives a b, then -x.
char* CommandLine::nextToken(char* text, const char* delimiters, char** cursor) {
  char* p = text ? text : *cursor;
  if (!p) return nullptr;
  while (IsDelimiter(*p, delimiters)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  char* end;
  if (*start == '"') {
    end = start + 1;
    while (*end && !(IsDelimiter(*end, delimiters) && end[-1] == '"')) ++end;
  } else {
    end = start;
    while (*end && !IsDelimiter(*end, delimiters)) ++end;
  }
  *cursor = *end ? end + 1 : end;
  *end = '\0';
  if (*start == '"' && end - start >= 2) {
    end[-1] = '\0';
    ++start;
  }
  return start;
}

CommandLine::CommandLine(const char* text) : tokens_(1, 1) {
  Du3::LogInfo("command line %s", text ? text : "");
  const size_t length = text ? std::strlen(text) : 0;
  text_ = std::make_unique<char[]>(length + 1);
  if (length) std::memcpy(text_.get(), text, length);
  text_[length] = '\0';
  // Slot 0 holds a copy of the start of the text; it is never looked up.
  tokens_.SetElement(0, Du3::String(text_.get()));
  char* cursor = nullptr;
  for (char* token = nextToken(text_.get(), kDelimiters, &cursor); token;
       token = nextToken(nullptr, kDelimiters, &cursor)) {
    tokens_.SetElement(token_count_++, Du3::String(token));
  }
  used_ = std::make_unique<uint8_t[]>(static_cast<size_t>(token_count_));
}

bool CommandLine::used(int32_t number) const {
  return number > 0 && number < token_count_ && used_[number] != 0;
}

// Returns 0 for not found, which cannot clash with a match because the scan starts at 1. With -a 1
// -a 2, a second getValue call for a finds the second pair.
int32_t CommandLine::Find(const char* name) const {
  for (int32_t i = 1; i < token_count_; ++i) {
    const Du3::String& token = tokens_[i];
    if (!used_[i] && token.length() >= 1 && token.c_str()[0] == '-' &&
        std::strcmp(token.c_str() + 1, name) == 0) {
      return i;
    }
  }
  return 0;
}

int32_t CommandLine::hasFlag(const char* name) {
  const int32_t i = Find(name);
  if (!i) {
    last_error_ = kOptionNotFound;
    return 0;
  }
  used_[i] = 1;
  return i;
}

int32_t CommandLine::getValue(const char* name, std::string* out) {
  const int32_t i = Find(name);
  if (!i) {
    last_error_ = kOptionNotFound;
    return 0;
  }
  const int32_t v = i + 1;
  // The bounds test must come first, as v may lie one past the end of used_. A token with a
  // leading dash is refused as a value, so -language -check fails and leaves -check to be found.
  if (v >= token_count_ || used_[v] || tokens_[v].c_str()[0] == '-') {
    last_error_ = kOptionRequiresArgument;
    return 0;
  }
  out->assign(tokens_[v].c_str(), static_cast<size_t>(tokens_[v].length()));
  used_[i] = used_[v] = 1;
  return i;
}

// Read options that take values before calling this: with -language en file.txt, en would
// otherwise be returned as the filename.
int32_t CommandLine::getFilename(std::string* out) {
  for (int32_t i = 1; i < token_count_; ++i) {
    if (!used_[i] && tokens_[i].c_str()[0] != '-') {
      out->assign(tokens_[i].c_str(), static_cast<size_t>(tokens_[i].length()));
      used_[i] = 1;
      return i;
    }
  }
  last_error_ = kFilenameNotFound;
  return 0;
}

void appendOwnArguments(std::string* target) {
  std::string text = Du3::NarrowLowBytes(platform::CommandLineText());
  char* cursor = nullptr;
  char* token = CommandLine::nextToken(text.data(), kDelimiters, &cursor);
  if (!token) return;  // not even a program path
  while ((token = CommandLine::nextToken(nullptr, kDelimiters, &cursor)) != nullptr) {
    target->push_back(' ');
    // An empty argument is passed on as "" so that it keeps its place.
    if (!*token || std::strchr(token, ' ')) {
      *target += '"';
      *target += token;
      *target += '"';
    } else {
      *target += token;
    }
  }
}
