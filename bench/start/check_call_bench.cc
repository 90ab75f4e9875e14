// The exported check's own start and end: CheckVersion from libupdater.so on
// a tiny current installation in the current directory (its updater.exe and
// version.txt, as start_ratios.sh lays them out), called again and again in
// this process once a first call has built the hash cache. Give it an older
// build's library to compare.
//
//   check_call_bench LIBRARY [rounds]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Check = bool (*)(std::string&, const char*);

double MedianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_call_bench LIBRARY [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto check = reinterpret_cast<Check>(
      dlsym(library, "_Z12CheckVersionRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKc"));
  if (check == nullptr) {
    std::fprintf(stderr, "no CheckVersion in %s\n", argv[1]);
    return 1;
  }
  const char* line = "updater.exe -language en -edition E -endowment X -check -local version.txt";
  std::string result;
  if (!check(result, line)) {
    std::fprintf(stderr, "the installation is not current\n");
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    check(result, line);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("CheckVersion of a tiny current installation: %.0f us (median of %d calls)\n",
              MedianUs(times), rounds);
  return 0;
}
