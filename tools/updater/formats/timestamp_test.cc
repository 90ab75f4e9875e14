// The timestamp format, its time form and its signature: the round trip, every
// way a timestamp is refused, and the calendar arithmetic at its edges.
#include "tools/updater/formats/timestamp.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/signer/manifest_writer.h"
#include "tools/signer/timestamp_writer.h"

namespace {

// Two different digests of valid form, 64 lowercase hex digits each, so that a mix-up of the
// version and previous fields would show.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "1";

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override { makeManifestKeyPair(&key_, &secret_); }

  std::string write(const Timestamp& timestamp) {
    // A refusal by the writer is recorded here as a failure. EXPECT is used since gtest's ASSERT
    // macros need a function that returns void.
    std::string text;
    EXPECT_TRUE(writeTimestamp(timestamp, secret_, &text));
    return text;
  }
  TimestampVerdict verify(const std::string& text, Timestamp* out = nullptr) {
    Timestamp ignored;
    return verifyTimestamp(text, key_, out ? out : &ignored);
  }
  // A well-formed timestamp of these lines, signed with the test's key.
  std::string signedLines(const std::string& lines) {
    // The signature is made over the lines as given, malformed or not, so a refusal of such a text
    // is owed to its format and not to a wrong signature.
    return lines + signatureLineOf(lines, secret_);
  }
  ManifestPublicKey key_{};
  ManifestSecretKey secret_{};
};

TEST_F(TimestampTest, WrittenTimestampVerifiesAndReadsBack) {
  Timestamp t;
  t.versionSha256 = kDigestA;
  t.previousSha256 = kDigestB;
  ASSERT_TRUE(parseUtcTime("2027-01-05T00:00:00Z", &t.expires));
  const std::string text = write(t);
  const std::string expectedStart = "NorvaneTimestamp 1\nversion " + kDigestA + "\nprevious " +
                                    kDigestB + "\nexpires 2027-01-05T00:00:00Z\nsignature ";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  // 64 signature bytes make 22 Base64 groups of 4 characters, padding included: 88, plus the final
  // LF.
  EXPECT_EQ(text.size(), expectedStart.size() + 88 + 1);
  Timestamp read;
  ASSERT_EQ(verify(text, &read), TimestampVerdict::kValid);
  EXPECT_EQ(read.versionSha256, kDigestA);
  EXPECT_EQ(read.previousSha256, kDigestB);
  EXPECT_EQ(read.expires, t.expires);

  // A first release has no previous version file.
  t.previousSha256.clear();
  const std::string first = write(t);
  EXPECT_NE(first.find("\nprevious -\n"), std::string::npos);
  // `read` still holds kDigestB from the first round, so the empty field below also shows that the
  // old value was replaced.
  ASSERT_EQ(verify(first, &read), TimestampVerdict::kValid);
  EXPECT_TRUE(read.previousSha256.empty());
}

TEST_F(TimestampTest, AnyChangedByteOrForeignKeyIsRefused) {
  Timestamp t{kDigestA, kDigestB, 1800000000};
  const std::string text = write(t);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // Picks a letter that differs from the byte in place, so each pass really changes the text;
    // LFs, spaces and the signature itself get their turn too.
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    // The verdict depends on the byte: a changed digest digit that is still hex leaves the format
    // intact and fails at the signature, while a changed keyword fails as kFormat.
    EXPECT_NE(verify(changed), TimestampVerdict::kValid) << "byte " << i;
  }
  ManifestPublicKey other{};
  ManifestSecretKey otherSecret{};
  makeManifestKeyPair(&other, &otherSecret);
  Timestamp read;
  // The text is well formed, so only the key can be the reason for the refusal.
  EXPECT_EQ(verifyTimestamp(text, other, &read), TimestampVerdict::kSignature);
  EXPECT_TRUE(read.versionSha256.empty());  // untouched on refusal
}

TEST_F(TimestampTest, MalformedTimestampsAreRefusedBeforeTheSignature) {
  const std::string head = "NorvaneTimestamp 1\nversion " + kDigestA + "\n";
  const std::string prev = "previous " + kDigestB + "\n";
  const std::string expires = "expires 2027-01-05T00:00:00Z\n";
  // Each case departs from a valid timestamp in one respect, apart from the empty text, and `what`
  // names it in the failure message.
  const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"CR LF line ends", [&] {
         // Signed with LF line ends first and converted afterwards; the CR then fails the parser's
         // check for printable characters.
         std::string s = signedLines(head + prev + expires);
         std::string crlf;
         for (char c : s) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
      {"other magic", signedLines("NorvaneTimestamp 2\nversion " + kDigestA + "\n" + prev + expires)},
      {"upper-case digest", signedLines("NorvaneTimestamp 1\nversion " + std::string(64, 'A') +
                                        "\n" + prev + expires)},
      {"short previous digest", signedLines(head + "previous " + kDigestB.substr(1) + "\n" + expires)},
      {"previous missing", signedLines(head + expires)},
      {"lines out of order", signedLines(head + expires + prev)},
      {"line repeated", signedLines(head + prev + prev + expires)},
      {"time with an offset", signedLines(head + prev + "expires 2027-01-05T00:00:00+00:00\n")},
      {"time with a fraction", signedLines(head + prev + "expires 2027-01-05T00:00:00.5Z\n")},
      {"lower-case z", signedLines(head + prev + "expires 2027-01-05T00:00:00z\n")},
      {"no signature", head + prev + expires},
      {"short signature", head + prev + expires + "signature AAAA\n"},
      {"no final LF", [&] {
         std::string s = signedLines(head + prev + expires);
         // Removes just the LF, so the signature line is complete but unterminated.
         s.pop_back();
         return s;
       }()},
      {"a line after the signature", signedLines(head + prev + expires) + "\n"},
      {"a control character", signedLines(head + prev + "expires 2027-01-05T00:00:00Z\t\n")},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    Timestamp t;
    size_t signedLength = 0;
    std::array<uint8_t, 64> signature{};
    // Both entry points are asked: parseTimestamp must refuse the text by itself, and
    // verifyTimestamp must pass that verdict on instead of reporting kSignature.
    EXPECT_EQ(parseTimestamp(c.text, &t, &signedLength, &signature), TimestampVerdict::kFormat)
        << c.what;
    EXPECT_EQ(verify(c.text), TimestampVerdict::kFormat) << c.what;
  }
}

// The 4 KiB cap holds whatever the content; the longest valid timestamp is
// far below it, so anything larger is refused unread.
TEST_F(TimestampTest, OversizedTimestampIsRefused) {
  const std::string valid = write(Timestamp{kDigestA, kDigestB, 1800000000});
  EXPECT_LT(valid.size(), 400u);
  std::string padded = valid;
  // Fills up to exactly one byte over the cap, and in front, so that the final LF stays in place.
  padded.insert(0, kMaxTimestampBytes + 1 - valid.size(), 'x');
  EXPECT_EQ(verify(padded), TimestampVerdict::kFormat);
  // 16 MiB of empty lines: the length alone has to decide.
  EXPECT_EQ(verify(std::string(16 << 20, '\n')), TimestampVerdict::kFormat);
}

TEST(UtcTimeTest, TextsAndSecondsAgree) {
  // The pairs cover zero, the leap day of a century year divisible by 400, the first second beyond
  // a signed 32-bit count, the March after a century year without a leap day, and the last second
  // of the range.
  const struct {
    const char* text;
    int64_t seconds;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2027-01-05T00:00:00Z", 1799107200},
      {"2038-01-19T03:14:08Z", int64_t{1} << 31},
      {"2100-03-01T00:00:00Z", 4107542400},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : kCases) {
    // Starts at -1, so that the expected 0 of the first case proves that the value was written.
    int64_t seconds = -1;
    EXPECT_TRUE(parseUtcTime(c.text, &seconds)) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    EXPECT_EQ(utcTimeText(c.seconds), c.text);
  }
  // Among these are 2100-02-29, since 2100 is no leap year, a second 60, a sign in place of a year
  // digit, and two texts of 19 characters that fail on length alone.
  for (const char* bad : {"1969-12-31T23:59:59Z", "2027-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
                          "2027-13-01T00:00:00Z", "2027-00-10T00:00:00Z", "2027-01-32T00:00:00Z",
                          "2027-01-05T24:00:00Z", "2027-01-05T00:60:00Z", "2027-01-05T00:00:60Z",
                          "2027-01-05 00:00:00Z", "+027-01-05T00:00:00Z", "2027-1-05T00:00:00Z",
                          "2027-01-05T00:00:00"}) {
    int64_t seconds = 0;
    EXPECT_FALSE(parseUtcTime(bad, &seconds)) << bad;
  }
  EXPECT_EQ(utcTimeText(-1), "");
  // One second after 9999-12-31T23:59:59Z, the last value that has a text.
  EXPECT_EQ(utcTimeText(253402300800), "");
  // The clock is read as Unix time.
  EXPECT_GT(utcNow(), 1700000000);
}

TEST_F(TimestampTest, WriterRefusesWhatNoReaderWouldAccept) {
  std::string text;
  EXPECT_FALSE(writeTimestamp(Timestamp{"", kDigestB, 0}, secret_, &text));
  // "-" is the form in the file; in the struct an empty string stands for no previous version, so
  // the writer takes "-" for a bad digest.
  EXPECT_FALSE(writeTimestamp(Timestamp{kDigestA, "-", 0}, secret_, &text));
  EXPECT_FALSE(writeTimestamp(Timestamp{kDigestA, kDigestB, -1}, secret_, &text));
  EXPECT_FALSE(writeTimestamp(Timestamp{kDigestA, kDigestB, 253402300800}, secret_, &text));
  // Checked once after four refusals: none of them may leave partial text behind.
  EXPECT_TRUE(text.empty());
}

TEST(TimestampUrlTest, SuffixGoesBeforeTheQuery) {
  // The query has to stay last, or the suffix would become part of its value.
  EXPECT_EQ(timestampUrlOf("h:80/qx58/versions/v.bin?12ab"), "h:80/qx58/versions/v.bin.timestamp?12ab");
  EXPECT_EQ(timestampUrlOf("h/v.enc"), "h/v.enc.timestamp");
}

}  // namespace
