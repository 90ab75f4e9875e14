/*
 * Reports a call from the wrong thread, naming the guarded class, then aborts.
 */
#include "lib/core/thread_checker.h"

#if NORVANE_THREAD_CHECKS
#include <cstdio>
#include <cstdlib>

namespace Du3 {

void ThreadChecker::fail() const {
  std::fprintf(stderr, "%s: called from a thread other than its own\n", what_);
  std::abort();
}

}  // namespace Du3
#endif
