/*
 * Pins down the exact bytes of the protocol text, in both directions. The field tests cover
 * escaping and unescaping alone, then splitting and joining, and the last ones whole lines.
 * Expected texts are C++ literals, so "\\59" in the source stands for the three characters \59 on
 * the wire.
 */
#include "lib/watchdog/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace Du3 {
namespace {

// Builds the string from pointer and length, which lets the tests pass zero bytes.
String S(std::string_view text) { return String(static_cast<int32_t>(text.size()), text.data()); }
std::string Std(const String& s) { return std::string(s.view()); }

TArray<String> List(std::initializer_list<std::string_view> items) {
  TArray<String> list(1, 1);
  for (std::string_view item : items) list.Append(S(item));
  return list;
}

std::vector<std::string> Items(const TArray<String>& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Quantity(); ++i) out.push_back(Std(list[i]));
  return out;
}

TEST(ProtocolFieldTest, EscapesExactlyTheFiveCharacters) {
  EXPECT_EQ(Std(EscapeField(S("a\n&;=\\b"))), "a\\10\\38\\59\\61\\92b");
  EXPECT_EQ(Std(EscapeField(S("plain\r\t<>"))), "plain\r\t<>") << "CR and the lead bytes pass";
  EXPECT_EQ(Std(EscapeField(S(""))), "");
}

// On failure the text decoded so far is checked too, since DecodeLine keeps it.
TEST(ProtocolFieldTest, UnescapeAcceptsOnlyTheFiveForms) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;  // what is decoded (up to the bad sequence on failure)
  } cases[] = {
      {"a\\59b", true, "a;b"},
      {"\\10\\38\\59\\61\\92", true, "\n&;=\\"},
      {"no escapes", true, "no escapes"},
      {"", true, ""},
      {"a\\5", false, "a"},        // one digit only
      {"a\\", false, "a"},         // nothing after the backslash
      {"a\\07x", false, "a"},      // two digits, but not one of the five numbers
      {"a\\5x", false, "a"},       // not a digit
      {"a\\9\\2", false, "a"},     // a backslash is no digit
      {"ok\\59\\60", false, "ok;"},  // the part before the bad sequence is kept
      {"\\\\", false, ""},
  };
  for (const Case& c : cases) {
    // The old content must be replaced in every case, also when decoding fails or yields nothing.
    String out = S("stale");
    EXPECT_EQ(UnescapeField(S(c.in), out), c.ok) << c.in;
    EXPECT_EQ(Std(out), c.out) << c.in;
  }
}

// Runs all 256 byte values through both directions. The escaped form must hold no raw ";" or line
// feed, because either would cut the line when it is split or received.
TEST(ProtocolFieldTest, EveryByteSurvivesEscapeAndUnescape) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const String escaped = EscapeField(S(all));
  EXPECT_EQ(std::string(escaped.view()).find(';'), std::string::npos);
  EXPECT_EQ(std::string(escaped.view()).find('\n'), std::string::npos);
  String back;
  ASSERT_TRUE(UnescapeField(escaped, back));
  EXPECT_EQ(Std(back), all);
}

TEST(ProtocolFieldTest, SplitCutsAtEverySemicolon) {
  EXPECT_EQ(Items(SplitFields(S(""))), std::vector<std::string>{""});
  EXPECT_EQ(Items(SplitFields(S("a"))), std::vector<std::string>{"a"});
  // Three semicolons make four fields; the empty ones in the middle and at the end are kept.
  EXPECT_EQ(Items(SplitFields(S("a;;b;"))), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Items(SplitFields(S(";"))), (std::vector<std::string>{"", ""}));
}

TEST(ProtocolFieldTest, JoinEscapesEachEntry) {
  EXPECT_EQ(Std(JoinFields(List({}))), "");
  // An empty list and a list of one empty entry thus look the same once joined.
  EXPECT_EQ(Std(JoinFields(List({""}))), "") << "one empty entry joins to nothing";
  EXPECT_EQ(Std(JoinFields(List({"a;b", "", "c"}))), "a\\59b;;c");
}

TEST(ProtocolFieldTest, DecodeLineProcessesEveryFieldAndReportsFailure) {
  TArray<String> fields;
  EXPECT_TRUE(DecodeLine(S("SetParameter;k;a\\59b"), fields));
  EXPECT_EQ(Items(fields), (std::vector<std::string>{"SetParameter", "k", "a;b"}));
  // "x\5" lacks its second digit, so its field keeps just "x" and the whole call returns false.
  EXPECT_FALSE(DecodeLine(S("OK;x\\5;y\\61"), fields));
  EXPECT_EQ(Items(fields), (std::vector<std::string>{"OK", "x", "y="}))
      << "fields after a bad one are still decoded";
}

TEST(ProtocolFieldTest, ResponseAndRequestLines) {
  EXPECT_EQ(Std(ResponseLine(true, S(""))), "<OK\n");
  EXPECT_EQ(Std(ResponseLine(true, S("en"))), "<OK;en\n");
  EXPECT_EQ(Std(ResponseLine(false, S(""))), "<ERROR;\n");
  // The error form ends in a semicolon of its own, so the text follows after two.
  EXPECT_EQ(Std(ResponseLine(false, S("unknown command"))), "<ERROR;;unknown command\n");
  // The semicolon belongs to the command name and is escaped, which keeps the name a single field.
  EXPECT_EQ(Std(RequestPayload(S("Ping;1"), List({}))), "Ping\\591\n");
  EXPECT_EQ(Std(RequestPayload(S("Ping"), List({""}))), "Ping\n");
  EXPECT_EQ(Std(RequestPayload(S("Ping"), List({"a", "b=c"}))), "Ping;a;b\\61c\n");
}

}  // namespace
}  // namespace Du3
