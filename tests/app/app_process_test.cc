// Runs the real binaries as child processes in a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Starts the updater and a small guard-holding helper as separate processes and judges them by
// exit status, captured stdout and the log files they leave. The fixture gives each test a fresh
// directory, which is the children's working directory and, through the environment, their runtime
// directory. Spawn starts a child without waiting, so tests can overlap two processes; Wait then
// collects the result. Where processes overlap, a test first polls the earlier one's output file,
// because the later one must not start before the guard is held.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  // Blocks until the child ends and reaps it, so call it once per child. A death by signal maps
  // above 128 as in a shell: SIGKILL (9) gives 137.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The child inherits the working directory, so this process moves to dir for the spawn and back
// afterwards. That setting is process-wide, so no other thread may rely on it meanwhile. A
// relative program path would resolve against dir, and PATH is not searched.
Child Spawn(const std::vector<std::string>& args, const fs::path& dir,
            const std::string& stdout_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay alive until the spawn returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  Child child;
  posix_spawn(&child.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  fs::current_path(old);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// A path from the environment (CTest sets it), else the one this test was
// built with, so that the binary also runs by hand.
std::string PathSetting(const char* name, const char* built) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value != nullptr && *value != '\0' ? value : built;
}

// A missing file reads as empty, which lets the polling loops below start before the child has
// created its output.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = PathSetting("NORVANE_UPDATER", NORVANE_BUILT_UPDATER);
    holder_ = PathSetting("NORVANE_INSTANCE_HOLDER", NORVANE_BUILT_INSTANCE_HOLDER);
    ASSERT_TRUE(fs::exists(updater_)) << updater_;
    ASSERT_TRUE(fs::exists(holder_)) << holder_;
    dir_ = fs::temp_directory_path() /
           ("norvane_app_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same pid may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A lock directory of our own, so that parallel tests never meet.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string updater_, holder_;
  fs::path dir_;
};

TEST_F(AppProcessTest, CommandLinesWithoutAModeEndWithExit4) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-language", "en"},
      {"-language", "en", "-edition", "E", "-endowment", "X"},
      {"-language", "en", "-edition", "E", "-endowment", "X", "-Check"},
      {"-language", "en", "-edition", "E", "-endowment", "X", "-execute"},
      {"\"unterminated", "-check"},
      {std::string(100000, 'x'), "-language"},
      {"\x01\x02\xff\xfe", "-\x80", "-"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {updater_};
    args.insert(args.end(), extra.begin(), extra.end());
    // Waiting here keeps the runs one after another, as they share dir_ and its log.
    EXPECT_EQ(Spawn(args, dir_).Wait(), 4);
  }
  // The update log has the command line of the run (and of that run only).
  EXPECT_EQ(Spawn({updater_, "-language", "en", "-execute"}, dir_).Wait(), 4);
  const std::string log = ReadAll(dir_ / "updater.log");
  ASSERT_GE(log.size(), 24u);
  // The first 18 characters are skipped unchecked; 18 plus the 6 of "init\r\n" makes the 24
  // required above.
  EXPECT_EQ(log.substr(18, 6), "init\r\n");
  // The first line end after "init" must also be the last two bytes, so exactly one line follows.
  EXPECT_EQ(log.find("\r\n", 24), log.size() - 2) << log;  // "init" and the command line only
  EXPECT_NE(ReadAll(dir_ / "updater.log").find("-execute"), std::string::npos);
}

TEST_F(AppProcessTest, MainLogRecordsTheParsedCommandLine) {
  EXPECT_EQ(Spawn({updater_, "-language", "my lang"}, dir_).Wait(), 4);
  const std::string log = ReadAll(dir_ / "watchdog.log");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(0, 2), "\xFF\xFE");
  std::string ascii;
  // After the two-byte mark, keeps the low byte of each two-byte unit, enough to search for ASCII
  // text.
  for (size_t i = 2; i < log.size(); i += 2) ascii.push_back(log[i]);
  EXPECT_NE(ascii.find("||command line "), std::string::npos);
  // The argument was passed unquoted as one argv entry; the log shows it in quotes because it has
  // a space.
  EXPECT_NE(ascii.find("-language \"my lang\"\r\n"), std::string::npos);
}

TEST_F(AppProcessTest, SingleInstanceGuardBetweenTwoProcesses) {
  // The first holds the guard for 1.5 s; a second that retries every 100 ms
  // for 11 attempts gives up, one that retries every second gets it.
  Child first = Spawn({holder_, "1500"}, dir_, (dir_ / "first.out").string());
  // Waits at most 100 times 20 ms, about 2 s; on a timeout the assertion below fails.
  for (int i = 0; i < 100 && ReadAll(dir_ / "first.out").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ReadAll(dir_ / "first.out"), "held\n");
  Child impatient = Spawn({holder_, "0", "100"}, dir_, (dir_ / "impatient.out").string());
  EXPECT_EQ(impatient.Wait(), 1);
  EXPECT_EQ(ReadAll(dir_ / "impatient.out"), "refused\n");
  EXPECT_NE(ReadAll(dir_ / "updater.log").find("Another Updater is still running. Exiting..."),
            std::string::npos);
  Child patient = Spawn({holder_, "0"}, dir_, (dir_ / "patient.out").string());
  EXPECT_EQ(patient.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(AppProcessTest, GuardIsFreedWhenItsHolderIsKilled) {
  Child first = Spawn({holder_, "60000"}, dir_, (dir_ / "first.out").string());
  for (int i = 0; i < 100 && ReadAll(dir_ / "first.out").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The 60 s hold far outlasts the test, so only the holder's death can free the guard.
  kill(first.pid, SIGKILL);
  // Reaping makes sure the holder is gone before the next process tries.
  first.Wait();
  EXPECT_EQ(Spawn({holder_, "0", "10"}, dir_).Wait(), 0);
}

}  // namespace
