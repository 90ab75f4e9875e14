// The judgement the fault cases rely on: a suite whose judge passes
// everything would pass whatever the launcher did.
#include <gtest/gtest.h>

#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

TEST(JudgeTest, FindsWhatAFaultMayLeave) {
  const Tree before = {{"a.dat", "old a"}, {"b.dat", "old b"}};
  // c.dat is in the release alone, so a tree part-way through an update may lack it: the first two
  // cases do and expect no finding.
  const Tree release = {{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}};
  struct Case {
    const char* what;
    Tree now;
    bool temporariesAllowed;
    const char* finds;  // null: nothing is wrong
  };
  // Each file is judged by itself and passes with its whole old or whole new bytes, so a new a.dat
  // beside an old b.dat is fine, while "new", a cut-off "new a", equals neither and must be
  // reported.
  const Case cases[] = {
      {"untouched", before, false, nullptr},
      {"old and new files mixed, logs", {{"a.dat", "new a"}, {"b.dat", "old b"},
                                          {"updater.log", "x"}}, false, nullptr},
      {"half-written file", {{"a.dat", "new"}, {"b.dat", "old b"}}, false, "a.dat"},
      {"staging file left", {{"a.dat", "old a"}, {"b.dat", "old b"}, {"a.dat.~nv0", "n"}}, false,
       "stray temporary file a.dat.~nv0"},
      {"staging file while a run may be resumed",
       {{"a.dat", "old a"}, {"b.dat", "old b"}, {"t_p.gar.~nvpart", "n"}}, true, nullptr},
      {"file of no release", {{"a.dat", "old a"}, {"b.dat", "old b"}, {"x", ""}}, false, "x"},
      {"file gone", {{"a.dat", "old a"}}, false, "file gone b.dat"},
  };
  for (const Case& c : cases) {
    const std::string found = judge(before, c.now, release, c.temporariesAllowed);
    // Null has to branch off here, as find below would read it as a C string.
    if (c.finds == nullptr) {
      EXPECT_EQ(found, "") << c.what;
    } else {
      EXPECT_NE(found.find(c.finds), std::string::npos) << c.what << ": " << found;
    }
  }
  EXPECT_EQ(judgeComplete(release, release), "");
  // The absence of c.dat that judge accepts above must be named here, where the whole release is
  // due.
  EXPECT_NE(judgeComplete({{"a.dat", "new a"}, {"b.dat", "new b"}}, release).find("c.dat"),
            std::string::npos);
}

}  // namespace
}  // namespace faults
