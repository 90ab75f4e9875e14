// Feeds any bytes to the packet installer as a descrambled packet, in an
// empty scratch installation directory that is cleared after every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/run/run_state.h"

using fuzz::check;

namespace fs = std::filesystem;

namespace {
const fs::path& scratch() {
  static const fs::path dir = [] {
    static const fs::path root = fs::temp_directory_path() /
                                 ("norvane_fuzz_unpack_" + std::to_string(std::random_device()()));
    const fs::path d = root / "install";
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::current_path(fs::temp_directory_path(), ec);
      fs::remove_all(root, ec);
    });
    fs::current_path(d);
    setArchiveLimitForTesting(size_t{16} << 20);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  std::vector<uint8_t> bytes(data, data + size);
  static const RunContext run;  // window mode without a display: boxes go to the update log
  const Du3::Status status = unpackPaket(run, bytes.data(), bytes.size(), nullptr);
  check(status.ok() == status.text().empty());
  // Nothing may appear beside the installation directory.
  size_t beside = 0;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) beside += e.path() != dir;
  check(beside == 0);
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  return 0;
}
