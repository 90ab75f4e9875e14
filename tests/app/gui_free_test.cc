// The launcher's binaries link no GUI library, and a program that runs the
// exported check has none mapped afterwards: the toolkit is loaded only by a
// window that is shown (tests/window/gui_loading_test.cc).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "tests/window/gui_libraries.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/formats/manifest.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

TEST(GuiFreeTest, LinkedLibrariesHoldNoGuiLibrary) {
  for (const char* binary : {NORVANE_BUILT_UPDATER, NORVANE_BUILT_CHECK_LIBRARY}) {
    SCOPED_TRACE(binary);
    const std::string libraries = Output(std::string("ldd '") + binary + "'");
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << "ldd gave no list: " << libraries;
    EXPECT_EQ(window_test::GuiLibrariesIn(libraries), Names{}) << libraries;
  }
}

namespace {

// The first line of a key fixture.
std::string keyFixture(const char* name) {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/keys/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// What a strict build needs beside a -local version file: its manifest,
// signed with the test key. False when the build holds another key.
bool writeLocalManifest(const std::string& path, const std::string& text) {
  if (std::string_view(build_config::kManifestKey) == "legacy") return true;
  if (keyFixture("test_manifest_public_key.txt") != build_config::kManifestKey) return false;
  ManifestPublicKey seed{}, key{};
  ManifestSecretKey secret{};
  Manifest manifest;
  manifest.versionSha256 = sha256HexOf(text.data(), text.size());
  std::string out;
  if (!parseManifestKeyText(keyFixture("test_manifest_private_key.txt"), &seed) ||
      !manifestKeyPairFromSeed(std::string(seed.begin(), seed.end()), &key, &secret) ||
      !writeManifest(manifest, secret, &out)) {
    return false;
  }
  std::ofstream(path + ".manifest", std::ios::binary) << out;
  return true;
}

}  // namespace

TEST(GuiFreeTest, ExportedCheckLeavesNoGuiLibraryMapped) {
  ASSERT_EQ(window_test::MappedGuiLibraries(), Names{});
  const fs::path dir =
      fs::temp_directory_path() / ("norvane_gui_free_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // A current installation that lists nothing: the check answers at once.
  const std::string version = "MagicVersionFile\r\n0 host/updater.exe\r\n1\r\n\r\nx\r\n\r\n";
  std::ofstream("version.txt", std::ios::binary) << version;
  if (!writeLocalManifest("version.txt", version)) {
    fs::current_path(previous);
    fs::remove_all(dir);
    GTEST_SKIP() << "the launcher is built with a manifest key other than the test key";
  }

  void* library = dlopen(NORVANE_BUILT_CHECK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Check = bool (*)(std::string&, const char*);
  auto check = reinterpret_cast<Check>(
      dlsym(library, "_Z12CheckVersionRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKc"));
  ASSERT_NE(check, nullptr);
  std::string result;
  EXPECT_TRUE(check(result,
                    "updater.exe -language en -edition E -endowment X -check -local version.txt"
                    " -nohash"));
  EXPECT_EQ(result.size(), 32u);
  EXPECT_EQ(window_test::MappedGuiLibraries(), Names{});

  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
