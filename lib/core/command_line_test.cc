/*
 * Checks the command-line parser in two directions. The tokenizer and the lookups are tried on
 * fixed texts, and the two argument builders are checked by the text they produce, one of them by
 * cutting that text up again. The lookup tests depend on the order of their calls, because a token
 * taken by one call is gone for the next.
 */
#include "lib/core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/system.h"

namespace {

// nextToken works inside its buffer, so it gets a private copy, and each token is copied out
// before the next call.
std::vector<std::string> Tokens(const std::string& text) {
  std::string copy = text;
  std::vector<std::string> out;
  char* cursor = nullptr;
  for (char* t = CommandLine::nextToken(copy.data(), " \t", &cursor); t;
       t = CommandLine::nextToken(nullptr, " \t", &cursor)) {
    out.emplace_back(t);
  }
  return out;
}

TEST(CommandLineTest, Tokenizer) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"\"C:\\Program Files\\game.exe\" -x", {"C:\\Program Files\\game.exe", "-x"}},
      {"\"\"", {""}},
      {"\"unclosed quote", {"unclosed quot"}},  // runs to the end, loses its last character
      {"a\"b c", {"a\"b", "c"}},                // quotes elsewhere are ordinary
      {"\"", {"\""}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Tokens(text), expected) << text;
}

TEST(CommandLineTest, LookupsMarkTokensUsed) {
  // Token numbers: prog 1, -language 2, en 3, -check 4, -x 5, -5 6, -last 7. A successful getValue
  // returns the number of the option, not that of its value.
  CommandLine line("prog -language en -check -x -5 -last");
  std::string value;
  EXPECT_EQ(line.getFilename(&value), 1);
  EXPECT_EQ(value, "prog");
  EXPECT_EQ(line.getValue("language", &value), 2);
  EXPECT_EQ(value, "en");
  EXPECT_EQ(line.getValue("language", &value), 0);  // taken already
  EXPECT_STREQ(line.lastError(), "option not found");
  EXPECT_EQ(line.getValue("check", &value), 0);  // value begins with '-'
  EXPECT_STREQ(line.lastError(), "option requires an argument");
  EXPECT_EQ(line.hasFlag("check"), 4);  // the failed getValue marked nothing
  EXPECT_EQ(line.getValue("x", &value), 0);  // a negative number is an option
  EXPECT_EQ(line.getValue("last", &value), 0);  // no token after it
  EXPECT_STREQ(line.lastError(), "option requires an argument");
  EXPECT_EQ(line.hasFlag("Check"), 0);  // names are case-sensitive
  // The tokens still unused (-x, -5 and -last) begin with '-', and en went with its option, so no
  // file name is left.
  EXPECT_EQ(line.getFilename(&value), 0);
  EXPECT_STREQ(line.lastError(), "filename not found");
}

TEST(CommandLineTest, RepeatedOptionLeavesSecondValueAsFilename) {
  CommandLine line("prog -edition A -edition B");
  std::string value;
  // Takes prog out of the way; otherwise the later call would return token 1 instead of B.
  line.getFilename(&value);
  EXPECT_EQ(line.getValue("edition", &value), 2);
  EXPECT_EQ(value, "A");
  EXPECT_EQ(line.getFilename(&value), 5);
  EXPECT_EQ(value, "B");
}

TEST(CommandLineTest, EmptyTextHasNoTokens) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    CommandLine line(text);
    std::string value;
    EXPECT_EQ(line.tokenCount(), 1);
    EXPECT_EQ(line.getFilename(&value), 0);
    EXPECT_EQ(line.hasFlag("hash"), 0);
  }
}

TEST(CommandLineTest, RebuiltArgumentsTokenizeBackToArgv) {
  const std::vector<std::vector<const char*>> cases = {
      {"/opt/game/updater.exe", "-old_hashes", "", "-source", "my dir/", "tab\there"},
      {"prog"},
      {"prog", "", ""},
  };
  // The empty arguments and the one holding a tab come back only if the joined text quotes them.
  for (const auto& argv : cases) {
    const std::string text = platform::JoinArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> expected(argv.begin(), argv.end());
    EXPECT_EQ(Tokens(text), expected) << text;
  }
}

TEST(CommandLineTest, OwnArgumentsAreRequoted) {
  const char* argv[] = {"/x/updater.exe", "-execute", "my game.exe", "a\tb", "-empty", ""};
  platform::SetArguments(6, argv);
  std::string target = "game.exe";
  appendOwnArguments(&target);
  // A tab alone is no reason to quote; an empty argument keeps its place.
  EXPECT_EQ(target, "game.exe -execute \"my game.exe\" a\tb -empty \"\"");
  // Clears the arguments set above, and shows that nothing is appended when there are none.
  platform::SetArguments(0, nullptr);
  std::string none;
  appendOwnArguments(&none);
  EXPECT_EQ(none, "");
}

TEST(CommandLineTest, LongBinaryJunkIsSafe) {
  std::string junk;
  // The bytes run through 1 to 255 and never 0, so c_str() hands over the full text; the largest
  // product, about 1.58 billion, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) junk.push_back(static_cast<char>(1 + (i * 7919) % 255));
  CommandLine line(junk.c_str());
  std::string value;
  // Ends because each success uses up one more token.
  while (line.getFilename(&value)) {
  }
  EXPECT_GT(line.tokenCount(), 1);
}

}  // namespace
