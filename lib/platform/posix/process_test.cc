// What only the POSIX backend does with children: exit codes of a signal's
// end, the program lookup through the current directory and PATH, and a
// broken pipe that must not raise SIGPIPE in the launcher. The interface's
// contract is tested for both backends in lib/platform/process_contract_test.cc.
#include "lib/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/platform/process_test_support.h"

namespace platform {
namespace {

using backend_test::ReadAll;
using backend_test::StartOrFail;
using backend_test::WaitExit;

ProcessCommand Shell(const std::string& script) {
  return {"/bin/sh -c script", {"/bin/sh", "-c", script}};
}

TEST(SupervisedChildTest, ASignalsEndIs128PlusItsNumber) {
  for (const auto& [script, expected] : {std::pair{"kill -9 $$", 128 + SIGKILL},
                                         std::pair{"kill -TERM $$", 128 + SIGTERM}}) {
    auto child = StartOrFail(Shell(script));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitExit(child.get()), expected) << script;
    int32_t again = 0;
    EXPECT_TRUE(child->ExitCode(&again));
    EXPECT_EQ(again, expected) << "the code is kept once known";
  }
}

TEST(SupervisedChildTest, WriteToAnEndedChildFailsWithoutSignallingUs) {
  auto child = StartOrFail(Shell("exit 0"));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitExit(child.get()), 0);
  // Would end this test process with SIGPIPE if the guard did not hold.
  EXPECT_EQ(child->Write("late\n", 5, 100), WriteResult::kFailed);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_lookup_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    WriteScript(dir_ / "probe", "echo cwd");
    WriteScript(dir_ / "bin" / "probe", "echo path");
    WriteScript(dir_ / "bin" / "onlypath", "echo path");
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static void WriteScript(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }
  std::string Run(const std::string& program) {
    auto child = StartOrFail({program, {program}});
    if (!child) return "";
    std::string out = ReadAll(child.get());
    WaitExit(child.get());
    return out;
  }

  std::filesystem::path dir_, old_cwd_;
  std::string old_path_;
};

TEST_F(LookupTest, CurrentDirectoryComesBeforePath) {
  EXPECT_EQ(Run("probe"), "cwd\n");
  EXPECT_EQ(Run("onlypath"), "path\n");
  EXPECT_EQ(Run("bin/probe"), "path\n") << "a name with a slash is run as given";
}

TEST_F(LookupTest, MissingOrNotExecutableProgramFailsToStart) {
  std::ofstream("plain") << "not a program";
  for (const char* program : {"no_such_program_here", "./no_such_program", "plain", ""}) {
    StartFailure failure = StartFailure::kNone;
    int error = 0;
    auto child = SupervisedChild::Start({program, {program}}, &failure, &error);
    EXPECT_EQ(child, nullptr) << program;
    EXPECT_EQ(failure, StartFailure::kProcess) << program;
    EXPECT_NE(error, 0) << program;
  }
}

}  // namespace
}  // namespace platform
