/*
 * Reads and verifies timestamps, rebuilds the text that their signature covers, and converts
 * between UTC text and seconds. verifyTimestamp lets parseTimestamp check the shape of the bytes
 * and find where the signature line starts, then checks the signature over the bytes before it.
 * timestampSignedPart writes those four lines from the same word constants the parser compares
 * with, so a change to one of them changes both directions. Each function works on its arguments
 * alone, apart from utcNow, which reads the clock.
 */
#include "tools/updater/formats/timestamp.h"

#include <chrono>

namespace {

constexpr std::string_view kMagicLine = "NorvaneTimestamp 1";
constexpr std::string_view kVersionWord = "version ";
constexpr std::string_view kPreviousWord = "previous ";
constexpr std::string_view kExpiresWord = "expires ";
constexpr std::string_view kNoPrevious = "-";
constexpr int kLines = 5;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFirstYear = 1970;
constexpr int64_t kLastYear = 9999;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (valid for every year of the range above).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year and needs no case of its own.
  year -= month <= 2;
  const int64_t era = year / 400;
  const int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April (m
  // = 1), 61 for May (m = 2).
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the number of days in 400 years; 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + dayOfEra - 719468;
}

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t daysInMonth(int64_t year, int64_t month) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; parseUtcTime checks that before it calls.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// `count` decimal digits at `at`, or -1.
int64_t digitsAt(std::string_view text, size_t at, size_t count) {
  // The caller makes sure that `at + count` lies inside the text. Signs and spaces are refused
  // too, and -1 then fails the caller's range checks.
  int64_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string twoDigits(int64_t value) {
  // Holds for 0 to 99 only; larger values would give characters that are not digits.
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

bool parseUtcTime(std::string_view text, int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  const int64_t year = digitsAt(text, 0, 4);
  const int64_t month = digitsAt(text, 5, 2);
  const int64_t day = digitsAt(text, 8, 2);
  const int64_t hour = digitsAt(text, 11, 2);
  const int64_t minute = digitsAt(text, 14, 2);
  const int64_t second = digitsAt(text, 17, 2);
  // The order matters: daysInMonth may be called only once the month is known to be in range.
  if (year < kFirstYear || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return false;
  }
  *seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

std::string utcTimeText(int64_t seconds) {
  // The upper bound is 10000-01-01T00:00:00Z, itself excluded, because a fifth year digit would
  // not fit the form.
  if (seconds < 0 || seconds >= daysFromCivil(kLastYear + 1, 1, 1) * kSecondsPerDay) return {};
  const int64_t days = seconds / kSecondsPerDay;
  const int64_t inDay = seconds % kSecondsPerDay;
  // The inverse of daysFromCivil.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Undoes the month formula: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 / 153 = 1
  // (April).
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2);
  return twoDigits(year / 100) + twoDigits(year % 100) + "-" + twoDigits(month) + "-" +
         twoDigits(day) + "T" + twoDigits(inDay / 3600) + ":" + twoDigits(inDay / 60 % 60) + ":" +
         twoDigits(inDay % 60) + "Z";
}

std::string timestampSignedPart(const Timestamp& timestamp) {
  std::string text;
  text += kMagicLine;
  text += "\n";
  text += kVersionWord;
  text += timestamp.versionSha256;
  text += "\n";
  text += kPreviousWord;
  // parseTimestamp turns the "-" back into an empty string.
  text += timestamp.previousSha256.empty() ? std::string(kNoPrevious) : timestamp.previousSha256;
  text += "\n";
  text += kExpiresWord;
  text += utcTimeText(timestamp.expires);
  text += "\n";
  return text;
}


int64_t utcNow() {
  // The system clock counts from 1970-01-01T00:00:00Z without leap seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimestampVerdict parseTimestamp(std::string_view bytes, Timestamp* out, size_t* signedLength,
                                std::array<uint8_t, 64>* signature) {
  // The final LF checked here guarantees that each find() in the loop below succeeds.
  if (bytes.size() > kMaxTimestampBytes || bytes.empty() || bytes.back() != '\n') {
    return TimestampVerdict::kFormat;
  }
  std::string_view lines[kLines];
  size_t signatureAt = 0;
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    if (at >= bytes.size()) return TimestampVerdict::kFormat;
    const size_t end = bytes.find('\n', at);
    lines[i] = bytes.substr(at, end - at);
    for (char c : lines[i]) {
      // Refuses CR, tab and non-ASCII bytes, whether char is signed or not.
      if (c < ' ' || c > '~') return TimestampVerdict::kFormat;
    }
    if (i == kLines - 1) signatureAt = at;
    at = end + 1;
  }
  if (at != bytes.size()) return TimestampVerdict::kFormat;  // a line after the signature

  // Filled locally, so that *out and *signedLength stay untouched when a line is refused.
  Timestamp timestamp;
  if (lines[0] != kMagicLine || !lines[1].starts_with(kVersionWord) ||
      !lines[2].starts_with(kPreviousWord) || !lines[3].starts_with(kExpiresWord)) {
    return TimestampVerdict::kFormat;
  }
  timestamp.versionSha256 = lines[1].substr(kVersionWord.size());
  const std::string_view previous = lines[2].substr(kPreviousWord.size());
  if (previous != kNoPrevious) timestamp.previousSha256 = previous;
  if (!isLowerHex64(timestamp.versionSha256) ||
      (previous != kNoPrevious && !isLowerHex64(previous)) ||
      !parseUtcTime(lines[3].substr(kExpiresWord.size()), &timestamp.expires) ||
      !parseSignatureLine(lines[4], signature)) {
    return TimestampVerdict::kFormat;
  }
  *signedLength = signatureAt;
  *out = std::move(timestamp);
  return TimestampVerdict::kValid;
}

TimestampVerdict verifyTimestamp(std::string_view bytes, const ManifestPublicKey& key,
                                 Timestamp* out) {
  Timestamp timestamp;
  size_t signedLength = 0;
  std::array<uint8_t, 64> signature{};
  const TimestampVerdict verdict = parseTimestamp(bytes, &timestamp, &signedLength, &signature);
  if (verdict != TimestampVerdict::kValid) return verdict;
  // The signature is checked over the received bytes, not over text rebuilt from the parsed
  // fields.
  if (!signatureHolds(bytes.substr(0, signedLength), signature, key)) {
    return TimestampVerdict::kSignature;
  }
  *out = std::move(timestamp);
  return TimestampVerdict::kValid;
}

std::string timestampUrlOf(std::string_view versionUrl) {
  return siblingUrlOf(versionUrl, ".timestamp");
}
