// CommandLine: the quote-aware command-line parser shared by start-up and the
// watchdog server.
//
// A token is cut at blanks and tabs; a token that begins with a double quote
// runs to a blank or tab preceded by a double quote (or to the end), and loses
// its first and last character when it is at least two long. Lookups mark the
// tokens they take as used, so the order of lookups decides which token
// answers which question.
//
// Owned by its creator; not thread-safe.
#ifndef NORVANE_LIB_CORE_COMMAND_LINE_H_
#define NORVANE_LIB_CORE_COMMAND_LINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/array.h"
#include "lib/core/string.h"

class CommandLine {
 public:
  // Parses `text` (null or empty: no tokens) and writes it to the main log.
  explicit CommandLine(const char* text);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The shared tokenizer. Works in place like strtok: pass the text on the
  // first call and null afterwards; `cursor` remembers where to go on.
  static char* nextToken(char* text, const char* delimiters, char** cursor);

  // Each returns the token number (1-based) or 0 with lastError() set.
  int32_t hasFlag(const char* name);
  int32_t getValue(const char* name, std::string* out);
  int32_t getFilename(std::string* out);

  const char* lastError() const { return last_error_; }
  int32_t tokenCount() const { return token_count_; }  // tokens + 1
  const Du3::String& token(int32_t number) const { return tokens_[number]; }
  bool used(int32_t number) const;

 private:
  int32_t Find(const char* name) const;

  int32_t token_count_ = 1;
  Du3::TArray<Du3::String> tokens_;
  std::unique_ptr<char[]> text_;
  std::unique_ptr<uint8_t[]> used_;
  const char* last_error_ = nullptr;
};

// Appends the process's own arguments (everything after the program path),
// each after one blank, quoted when it holds a blank.
void appendOwnArguments(std::string* target);

#endif  // NORVANE_LIB_CORE_COMMAND_LINE_H_
