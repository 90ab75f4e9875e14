// Faults in a started child, seen by the Windows handler: the structured
// exception codes and an exit code that carries the whole fault address are
// this backend's alone (POSIX keeps 8 bits of a status, and its handler is run
// in forked children by lib/core/crash_handler_test.cc). What crash.h promises
// on every platform is tested in lib/platform/crash_contract_test.cc.
#include "lib/platform/crash.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/platform/process.h"

namespace platform {
namespace {

const char* g_out_path = nullptr;
int g_entries = 0;

void Note(const FaultInfo& fault) {
  if (FILE* f = std::fopen(g_out_path, "a")) {
    std::fprintf(f, "%08X %08X %d\n", unsigned(fault.code), unsigned(fault.address),
                 fault.frame != 0 ? 1 : 0);
    std::fclose(f);
  }
}

int ExitWithAddress(const FaultInfo& fault) {
  Note(fault);
  ExitAfterCrash(uint64_t(fault.address) | 0x08000000u);
}

// Faults again on its first entry; the second entry must still come here.
int FaultsItself(const FaultInfo& fault) {
  Note(fault);
  if (++g_entries == 1) *static_cast<volatile int*>(nullptr) = 1;
  ExitAfterCrash(0x0ABC0000u + g_entries);
}

// The faulting child: started with NORVANE_CRASH_MODE and NORVANE_CRASH_OUT.
TEST(Win32CrashHelper, FaultsOnPurpose) {
  const char* mode = std::getenv("NORVANE_CRASH_MODE");
  g_out_path = std::getenv("NORVANE_CRASH_OUT");
  if (mode == nullptr || g_out_path == nullptr) GTEST_SKIP() << "only runs as a started child";
  std::string m = mode;
  ASSERT_TRUE(InstallCrashHandler(m == "nested" ? FaultsItself : ExitWithAddress));
  if (m == "jump") {  // executes at an address where nothing is mapped
    auto target = reinterpret_cast<void (*)()>(uintptr_t{0x00003450});
    target();
  } else if (m == "divide") {
    volatile int zero = 0;
    volatile int result = 10 / zero;
    (void)result;
  } else {
    *static_cast<volatile int*>(nullptr) = 1;
  }
  ExitProcess(1);
}

class Win32Crash : public ::testing::Test {
 protected:
  // Runs the helper in `mode`; returns its exit code and the lines it noted.
  static uint32_t RunChild(const char* mode, std::string* noted) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string out = std::string(dir) + "norvane_crash_" + mode + "_" +
                      std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(out.c_str());
    SetEnvironmentVariableA("NORVANE_CRASH_MODE", mode);
    SetEnvironmentVariableA("NORVANE_CRASH_OUT", out.c_str());
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string filter = "--gtest_filter=Win32CrashHelper.FaultsOnPurpose";
    int error = 0;
    long pid = StartProcess({"\"" + std::string(self) + "\" " + filter, {self, filter}}, &error);
    SetEnvironmentVariableA("NORVANE_CRASH_MODE", nullptr);
    SetEnvironmentVariableA("NORVANE_CRASH_OUT", nullptr);
    EXPECT_GT(pid, 0) << error;
    int32_t code = WaitForProcess(pid, 30000);
    noted->clear();
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char line[128];
      while (std::fgets(line, sizeof line, f)) *noted += line;
      std::fclose(f);
    }
    DeleteFileA(out.c_str());
    return uint32_t(code);
  }
};

TEST_F(Win32Crash, ExitCodeIsTheFaultAddressWithBit27) {
  std::string noted;
  EXPECT_EQ(RunChild("jump", &noted), 0x08003450u);
  EXPECT_EQ(noted, "C0000005 00003450 1\n") << "code, address, a frame pointer";
}

TEST_F(Win32Crash, FaultCodesAreTheSystemsOwn) {
  std::string noted;
  uint32_t code = RunChild("divide", &noted);
  EXPECT_EQ(code & 0x08000000u, 0x08000000u);
  EXPECT_EQ(noted.substr(0, 9), "C0000094 ");
  code = RunChild("write", &noted);
  EXPECT_EQ(code & 0x08000000u, 0x08000000u);
  EXPECT_EQ(noted.substr(0, 9), "C0000005 ");
}

TEST_F(Win32Crash, AFaultInsideTheCallbackEntersItAgain) {
  std::string noted;
  EXPECT_EQ(RunChild("nested", &noted), 0x0ABC0002u);
  ASSERT_EQ(std::count(noted.begin(), noted.end(), '\n'), 2) << noted;
  EXPECT_EQ(noted.substr(0, 9), "C0000005 ");
  EXPECT_EQ(noted.substr(noted.find('\n') + 1, 9), "C0000005 ");
}

}  // namespace
}  // namespace platform
