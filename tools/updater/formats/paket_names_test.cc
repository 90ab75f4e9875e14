/*
 * Runs tables of accepted and refused names through the name check and the plain-file predicate,
 * printing the name on a mismatch.
 */
#include "tools/updater/formats/paket_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PaketNames, SafeFormsOnly) {
  // Dots are refused only as whole components, so "a..b/c" and "...." pass.
  const char* accepted[] = {"a",      "bin/tool.EXE", "data/x/y/z.dat", ".hidden",
                            "a..b/c", "a b/c d",      "\xC4rger.txt",   "x.",
                            "...."};
  for (const char* name : accepted) EXPECT_TRUE(isSafeInstallName(name)) << name;

  // std::string carries the name with a zero byte at its full length of 3; as a C string it would
  // end after "a" and be accepted.
  const std::string refused[] = {"",      "/etc/passwd", "../x",    "a/../../x",
                                 "a/./b", "./a",         ".",       "..",
                                 "a//b",  "a/",          "C:/x",    "c:x",
                                 "a:b",   "a\\b",        "..\\x",   "a\tb",
                                 "a\nb",  "a\x7f",       "a\x01/b", std::string("a\0b", 3)};
  for (const std::string& name : refused) EXPECT_FALSE(isSafeInstallName(name)) << name;
}

TEST(PaketNames, PlainOnlyForExecutablesAndLibraries) {
  EXPECT_TRUE(isPlainInstallName("bin/tool.EXE"));
  EXPECT_TRUE(isPlainInstallName("a.dll"));
  EXPECT_TRUE(isPlainInstallName("x.y.Dll"));
  // From its last dot, ".exe2" has five bytes and "a.ex" three.
  const char* scrambled[] = {"data/readme", "data/a.txt", "exe", "a.exe.bak",
                             "a.ex",        ".exe2",      "dll"};
  for (const char* name : scrambled) EXPECT_FALSE(isPlainInstallName(name)) << name;
}

}  // namespace
