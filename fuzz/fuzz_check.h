// The one way a fuzz target reports a broken property: abort, which the fuzzer
// records as a finding with its input and the corpus replay as a failed test.
// Header-only; any thread of a target may call it.
#ifndef NORVANE_FUZZ_FUZZ_CHECK_H_
#define NORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz

#endif  // NORVANE_FUZZ_FUZZ_CHECK_H_
