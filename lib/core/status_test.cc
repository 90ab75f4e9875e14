#include "lib/core/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

using Du3::Status;
using Du3::StatusCode;
using Du3::StatusOr;

TEST(StatusTest, OkHoldsNothingAndFailuresKeepCodeAndText) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), StatusCode::kOk);
  EXPECT_TRUE(ok.text().empty());
  EXPECT_EQ(sizeof(Status), sizeof(void*));

  const Status failed(StatusCode::kIoError, u"File Error: could not open file 'a'");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), StatusCode::kIoError);
  EXPECT_EQ(failed.text(), u"File Error: could not open file 'a'");

  // A failure stays a failure even when it was given no proper code or text.
  const Status odd(StatusCode::kOk, u"");
  EXPECT_FALSE(odd.ok());
  EXPECT_NE(odd.code(), StatusCode::kOk);
}

TEST(StatusTest, CopiesAreIndependentAndMovesLeaveOk) {
  Status first(StatusCode::kRefused, u"one");
  Status copy = first;
  copy.append(u" two");
  EXPECT_EQ(first.text(), u"one");
  EXPECT_EQ(copy.text(), u"one two");

  Status assigned;
  assigned = first;
  first = Status();
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(assigned.text(), u"one");
  Status& alias = assigned;  // through a reference: compilers warn on a plain self-assignment
  assigned = alias;  // self-assignment keeps the failure
  EXPECT_EQ(assigned.text(), u"one");

  Status moved = std::move(assigned);
  EXPECT_EQ(moved.code(), StatusCode::kRefused);
  EXPECT_TRUE(assigned.ok());  // NOLINT(bugprone-use-after-move): a moved-from Status is ok
}

TEST(StatusTest, AppendExtendsFailuresOnly) {
  Status ok;
  ok.append(u"\nArchive: p.gar");
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.text().empty());

  Status failed(StatusCode::kBadInput, u"Bad Archive Header", Status::Join::kAppend);
  failed.append(u"\nArchive: ").append(u"p.gar");
  EXPECT_EQ(failed.text(), u"Bad Archive Header\nArchive: p.gar");
  EXPECT_EQ(failed.join(), Status::Join::kAppend);  // the join does not change
}

TEST(StatusTest, ApplyToReplacesOrAppendsByTheFailuresJoin) {
  struct Case {
    const char* what;
    Status status;
    std::u16string expected;
  };
  const Case cases[] = {
      {"ok leaves the text", Status(), u"before"},
      {"replace", Status(StatusCode::kNoData, u"Nothing to save.\n"), u"Nothing to save.\n"},
      {"append", Status(StatusCode::kIoError, u"\nArchive: x", Status::Join::kAppend),
       u"before\nArchive: x"},
      {"empty append", Status(StatusCode::kIoError, u"", Status::Join::kAppend), u"before"},
      {"empty replace", Status(StatusCode::kIoError, u""), u""},
  };
  for (const Case& c : cases) {
    std::u16string text = u"before";
    c.status.applyTo(&text);
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

// A value or a failure, never both; a failure made from an ok Status stays a
// failure; the value moves out whole (a move-only value too).
TEST(StatusOrTest, HoldsAValueOrAFailure) {
  StatusOr<std::string> value(std::string("packet"));
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(*value, "packet");
  EXPECT_EQ(value->size(), 6u);
  value.value() += ".gar";
  EXPECT_EQ(std::move(value).value(), "packet.gar");

  const StatusOr<int> failed(Status(StatusCode::kRefused, u"Update Error:\nhash differs"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), StatusCode::kRefused);
  EXPECT_EQ(failed.status().text(), u"Update Error:\nhash differs");

  const StatusOr<int> odd{Status()};
  EXPECT_FALSE(odd.ok());
  EXPECT_NE(odd.status().code(), StatusCode::kOk);

  StatusOr<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  // A null pointer is a value, not a failure.
  const StatusOr<const char*> none(nullptr);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST(StatusOrDeathTest, TheValueOfAFailureIsABug) {
  const StatusOr<int> failed(Status(StatusCode::kIoError, u"x"));
  EXPECT_DEATH((void)failed.value(), "");
}

}  // namespace
