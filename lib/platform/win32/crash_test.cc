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

TEST(Win32CrashServices, DebuggerAndExitStatus) {
  EXPECT_FALSE(DebuggerAttached()) << "the tests run without a debugger";
  EXPECT_EQ(CrashExitStatus(0x08401234), 0x08401234);
  EXPECT_EQ(CrashExitStatus(0x1000000008401234ull), 0x08401234);
  EXPECT_EQ(CrashExitStatus(0), 0xFF);
  EXPECT_TRUE(TracerPidSet("TracerPid:\t12\n"));
  EXPECT_FALSE(TracerPidSet("TracerPid:\t0\n"));
}

TEST(Win32CrashServices, ReadMemoryNeverFaults) {
  const char text[] = "frame words";
  char copy[sizeof text] = {};
  EXPECT_TRUE(ReadMemory(reinterpret_cast<uintptr_t>(text), copy, sizeof text));
  EXPECT_STREQ(copy, text);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  char* block = static_cast<char*>(
      VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  DWORD old;
  char* second = block + info.dwPageSize;
  ASSERT_TRUE(VirtualProtect(second, info.dwPageSize, PAGE_NOACCESS, &old));
  uint32_t word = 0;
  EXPECT_FALSE(ReadMemory(reinterpret_cast<uintptr_t>(second), &word, sizeof word));
  EXPECT_FALSE(ReadMemory(reinterpret_cast<uintptr_t>(second) - 2, &word, sizeof word));
  EXPECT_TRUE(ReadMemory(reinterpret_cast<uintptr_t>(second) - 4, &word, sizeof word));
  VirtualFree(block, 0, MEM_RELEASE);
  EXPECT_FALSE(ReadMemory(0, &word, sizeof word));
  EXPECT_FALSE(ReadMemory(~uintptr_t{0} - 1, &word, sizeof word));
}

}  // namespace
}  // namespace platform
