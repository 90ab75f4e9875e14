// The demo game. Started by the launcher as a supervised child, it talks the
// launcher's line protocol over its standard output (commands) and standard
// input (responses):
//
//   game -> launcher   <GetParameter;versionhash
//   launcher -> game   <OK;<hash>
//   game -> launcher   <LogToConsole;<text>     (the launcher prints the text)
//
// It reads its release name from the installed data file "release.txt",
// which is stored scrambled like every installed data file, writes what it
// shows to "game-screen.txt" as well, and ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/updater/formats/scramble.h"

namespace {

// Fields of the protocol escape five characters as a backslash and two digits.
std::string EscapeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\10"; break;
      case '&': out += "\\38"; break;
      case ';': out += "\\59"; break;
      case '=': out += "\\61"; break;
      case '\\': out += "\\92"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ReadRelease() {
  std::ifstream in("release.txt", std::ios::binary);
  if (!in) return "(no release.txt)";
  std::string data((std::istreambuf_iterator<char>(in)), {});
  scramble(data.data(), data.size(), "release.txt");
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << "<GetParameter;versionhash\n" << std::flush;
  std::string response;
  std::getline(std::cin, response);
  if (!response.empty() && response.back() == '\r') response.pop_back();
  std::string hash = "(unknown)";
  if (response.rfind("<OK;", 0) == 0) hash = response.substr(4);
  else if (response == "<OK") hash = "(empty)";

  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + argv[i];

  const std::string screen = "Demo game running " + ReadRelease() + ", version hash " + hash;
  std::cout << "<LogToConsole;" << EscapeField(screen) << "\n" << std::flush;
  std::getline(std::cin, response);  // the launcher's <OK for the console line

  std::ofstream out("game-screen.txt", std::ios::binary);
  out << screen << "\n" << "arguments: " << arguments << "\n";
  return 0;
}
