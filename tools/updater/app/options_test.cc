/*
 * Feeds whole command lines to readOptions and checks which are refused, which values each mode
 * stores and which tokens remain as file names. The cases share one fixture with a single
 * RunContext, so a test that reads several lines calls releaseOptions between them. The last test
 * carries the stored -maxrate text on through maxRateOption and compares the rate and the error
 * text.
 */
#include "tools/updater/app/options.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/core/command_line.h"
#include "lib/core/text.h"
#include "tools/updater/run/run_state.h"

namespace {

// The two wrappers hide the global functions of the same name and pass them the fixture's run_,
// hence the leading :: in their bodies.
class ReadOptionsTest : public ::testing::Test {
 protected:
  bool readOptions(const char* line) { return ::readOptions(run_, line); }
  void releaseOptions() { ::releaseOptions(run_); }

  RunContext run_;
  // Stays valid across releaseOptions, which assigns a fresh Options into the same object and does
  // not replace it.
  const Options& options = run_.options;
  bool& windowMode = run_.windowMode;
};

TEST_F(ReadOptionsTest, CommandLinesThatSelectNoModeOrLackAnOptionAreRefused) {
  // The rows cover a missing own path, missing values and missing modes. "-Execute" shows that
  // option names are case-sensitive, and "-language -edition E" that the next option's name is not
  // taken as a value.
  const char* refused[] = {
      "",
      "updater.exe",
      "updater.exe -language en -edition E",
      "updater.exe -language en -edition E -endowment X",
      "updater.exe -language en -edition E -endowment X -Execute game.exe",
      "updater.exe -language -edition E -endowment X -check",
      "updater.exe -language en -edition E -endowment X -execute",
      "updater.exe -language en -edition E -endowment X -release -old_version v -old_hashes h",
      "-language en -edition E -endowment X -check",  // no own path
      "\"unterminated -language en -edition E -endowment X -check",
  };
  for (const char* line : refused) {
    releaseOptions();
    // The incomplete -release row is refused only in window mode, since the release values are
    // read only there.
    windowMode = true;
    EXPECT_FALSE(readOptions(line)) << line;
  }
}

TEST_F(ReadOptionsTest, WindowModeReadsExecuteDeleteAndOptionalValues) {
  ASSERT_TRUE(readOptions(
      "\"C:\\My Game\\updater.exe\" -language de -edition E -endowment X -execute game.exe "
      "-delete old.tmp -test -local v.txt -nohash -verify -updater up.exe -res 1 "
      "-logcategory c -initialmode m"));
  EXPECT_EQ(options.ownPath, "C:\\My Game\\updater.exe");
  EXPECT_EQ(options.language, "de");
  EXPECT_EQ(options.execute, "game.exe");
  EXPECT_EQ(options.deleteFile, "old.tmp");
  EXPECT_TRUE(options.test);
  EXPECT_TRUE(options.localFlag);
  EXPECT_EQ(options.local, "v.txt");
  EXPECT_TRUE(options.nohash);
  EXPECT_TRUE(options.verify);
  EXPECT_EQ(options.updater, "up.exe");
  EXPECT_TRUE(windowMode);
  // The dropped values are marked used, so no file name is left over.
  std::string rest;
  // Every value on the line belongs to an option that was read, the three dropped ones included,
  // so a further getFilename finds nothing.
  EXPECT_EQ(run_.commandLine->getFilename(&rest), 0);
}

TEST_F(ReadOptionsTest, CheckModeReadsNoExecuteOrDelete) {
  // Both -delete and -execute carry values here, yet neither is stored: -check is tested before
  // -execute, and -delete belongs to the window mode that -check turns off.
  ASSERT_TRUE(readOptions("u -language en -edition E -endowment X -check -delete f -execute g"));
  EXPECT_TRUE(options.check);
  EXPECT_FALSE(options.verify);
  EXPECT_FALSE(windowMode);
  EXPECT_FALSE(options.execute);
  EXPECT_FALSE(options.deleteFile);
}

TEST_F(ReadOptionsTest, HashModeStopsReadingAndLeavesOtherTokensAsFiles) {
  // Since -hash ends the reading at once, -language never claims "en", which therefore comes back
  // as a file between a.txt and b.txt. The own path "u" is missing from the list because
  // readOptions has already taken it.
  ASSERT_TRUE(readOptions("u -hash a.txt -language en b.txt"));
  EXPECT_TRUE(options.hash);
  EXPECT_FALSE(options.language);
  std::string file;
  std::vector<std::string> files;
  while (run_.commandLine->getFilename(&file)) files.push_back(file);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "en", "b.txt"}));
}

TEST_F(ReadOptionsTest, ReleaseValuesGetATrailingSeparator) {
  ASSERT_TRUE(readOptions(
      "u -language en -edition E -endowment X -release -old_version o -old_hashes \"\" "
      "-new_version n -new_hashes nh -source src -target out/ -tag T -url http://h/p/"));
  EXPECT_TRUE(options.release);
  // An empty -old_hashes satisfies the required option; leaving it out would refuse the line.
  EXPECT_EQ(options.old_hashes, "");
  // "src" gains the platform's separator, expected to be "/" here, while "out/" already ends in
  // one and stays as it is.
  EXPECT_EQ(options.source, "src/");
  EXPECT_EQ(options.target, "out/");
  EXPECT_EQ(options.url, "http://h/p/");

  releaseOptions();
  ASSERT_TRUE(readOptions(
      "u -language en -edition E -endowment X -release -old_version o -old_hashes h "
      "-new_version n -new_hashes nh -source \"\" -target dir\\ -tag T -url U"));
  EXPECT_EQ(options.source, "/");  // refused later by the release builder
  // A backslash counts as a separator too, so no second one is added.
  EXPECT_EQ(options.target, "dir\\");
}

TEST_F(ReadOptionsTest, ReleaseThreadsAndChunksAreOptionalAndTakenAnywhere) {
  const std::string values =
      " -old_version o -old_hashes h -new_version n -new_hashes nh -source s -target t -tag T"
      " -url U";
  ASSERT_TRUE(readOptions(("u -language en -edition E -endowment X -release" + values).c_str()));
  EXPECT_FALSE(options.threads.has_value());
  EXPECT_FALSE(options.chunks);
  // The same two options are placed before the required ones and after them; -url must still read
  // "U" when -threads follows it.
  for (const std::string& line :
       {"u -threads 3 -chunks -language en -edition E -endowment X -release" + values,
        "u -language en -edition E -endowment X -release" + values + " -threads 3 -chunks"}) {
    releaseOptions();
    ASSERT_TRUE(readOptions(line.c_str())) << line;
    EXPECT_EQ(options.threads, "3") << line;
    EXPECT_TRUE(options.chunks) << line;
    EXPECT_EQ(options.url, "U") << line;
  }
}

TEST_F(ReadOptionsTest, OnlyTheFirstModeCounts) {
  // Precedence follows the order of the checks in readOptions, not the order on the line: -install
  // stands first, yet -execute wins.
  ASSERT_TRUE(readOptions("u -language en -edition E -endowment X -install -execute g pkt.gar"));
  EXPECT_EQ(options.execute, "g");
  EXPECT_FALSE(options.install);
  releaseOptions();
  // -release comes before -install, and then wants all its values.
  EXPECT_FALSE(readOptions("u -language en -edition E -endowment X -install -release pkt.gar"));
  releaseOptions();
  ASSERT_TRUE(readOptions("u -language en -edition E -endowment X -install pkt.gar"));
  EXPECT_TRUE(options.install);
  std::string archive;
  // Because -install is read as a flag without a value, the archive name stays behind for
  // getFilename.
  EXPECT_TRUE(run_.commandLine->getFilename(&archive));
  EXPECT_EQ(archive, "pkt.gar");
}

// Each row is appended to a complete -execute line, so only the rate differs. The largest cap,
// 10000000 KiB, is 10240000000 bytes and needs more than 32 bits, hence the uint64_t in its row.
// The twenty-digit row would overflow even 64 bits, but its length rules it out before any digit
// is added up.
TEST_F(ReadOptionsTest, MaxRateIsAWindowModeValueOfKibPerSecond) {
  struct Case {
    const char* line;
    bool window;
    uint64_t bytesPerSecond;  // 0 with a text: an option error
    const char* error;
  };
  const char* game = "u -language en -edition E -endowment X -execute g";
  const Case cases[] = {
      {"", true, 0, nullptr},
      {" -maxrate 1024", true, 1024 * 1024, nullptr},
      {" -maxrate 1", true, 1024, nullptr},
      {" -maxrate 10000000", true, uint64_t{10000000} * 1024, nullptr},
      {" -maxrate 00000512", true, 512 * 1024, nullptr},
      {" -maxrate 0", true, 0, "'0'"},
      {" -maxrate 10000001", true, 0, "'10000001'"},
      {" -maxrate 99999999999999999999", true, 0, "'99999999999999999999'"},
      {" -maxrate 1k", true, 0, "'1k'"},
      {" -maxrate +5", true, 0, "'+5'"},
      {" -maxrate 1.5", true, 0, "'1.5'"},
      {" -maxrate", true, 0, "''"},
      {" -maxrate -verify", true, 0, "''"},
      // The check fetches no packets: the option is not its business.
      {" -maxrate abc -check", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    releaseOptions();
    // The -check row turns the window mode off, and releaseOptions does not turn it back on.
    windowMode = true;
    // Reading succeeds even for a malformed rate; only maxRateOption judges the text.
    ASSERT_TRUE(readOptions((std::string(game) + c.line).c_str()));
    EXPECT_EQ(windowMode, c.window);
    // A start value no row expects, which proves that maxRateOption writes 0 itself when the
    // option is absent or refused.
    uint64_t bytesPerSecond = 7;
    const Du3::Status status = maxRateOption(options, &bytesPerSecond);
    EXPECT_EQ(bytesPerSecond, c.bytesPerSecond);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok());
    } else {
      EXPECT_EQ(status.code(), Du3::StatusCode::kInvalidOption);
      EXPECT_EQ(status.text(),
                u"Option Error: -maxrate must be a number of KiB per second from 1 to 10000000 " +
                    Du3::Latin1ToWide(c.error));
    }
  }
}

}  // namespace
