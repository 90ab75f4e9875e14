// A supervised child for the watchdog tests. It runs the script named by
// "--script FILE" (one command per line) and records what it receives on its
// standard input in the file named by "--out FILE":
//
//   send TEXT      write TEXT to stdout (escapes: \n \r \\ \xHH), no LF added
//   flood N TEXT   send TEXT N times without reading anything
//   count N TEXT   the same with each "#" in TEXT replaced by 0, 1, ... N-1
//   expect [N]     read one line (N lines) from stdin and append it to the
//                  out file ("EOF" when the input has ended, "EOF after N
//                  bytes" when it ended inside a line)
//   args           append every argument as "arg:<text>" to the out file
//   sleep MS       pause
//   waitfor FILE   pause until FILE exists (a minute at most)
//   closeout       close stdout and stderr
//   closein        close stdin
//   exit CODE      end with CODE
//
// The tokens the server puts before its arguments are ignored.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string out_path;

void Record(const std::string& text) {
  std::ofstream out(out_path, std::ios::app | std::ios::binary);
  out << text << '\n';
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size() + 1) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<size_t>(n);
  }
}

// Reads stdin in large pieces, as a real game's buffered input does, so a
// reply of megabytes is taken at the pace of the pipe.
char input[64 * 1024];
size_t input_begin = 0, input_end = 0;

// False at the end of the input; a line the end cut short is in *line then.
bool ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    if (input_begin == input_end) {
      ssize_t n = read(0, input, sizeof input);
      if (n <= 0) return false;
      input_begin = 0;
      input_end = static_cast<size_t>(n);
    }
    const char* start = input + input_begin;
    const void* lf = std::memchr(start, '\n', input_end - input_begin);
    const size_t take = lf ? static_cast<const char*>(lf) - start : input_end - input_begin;
    line->append(start, take);
    input_begin += take;
    if (lf) {
      ++input_begin;
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--script") script = argv[i + 1];
    if (std::string(argv[i]) == "--out") out_path = argv[i + 1];
  }
  std::ifstream in(script);
  if (!in) return 91;
  std::string command;
  while (std::getline(in, command)) {
    const size_t blank = command.find(' ');
    const std::string verb = command.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : command.substr(blank + 1);
    if (verb == "send") {
      Send(Unescape(rest));
    } else if (verb == "flood") {
      const size_t space = rest.find(' ');
      const long count = std::stol(rest.substr(0, space));
      const std::string bytes = Unescape(rest.substr(space + 1));
      for (long i = 0; i < count; ++i) Send(bytes);
    } else if (verb == "count") {
      const size_t space = rest.find(' ');
      const long count = std::stol(rest.substr(0, space));
      const std::string text = Unescape(rest.substr(space + 1));
      for (long i = 0; i < count; ++i) {
        std::string bytes;
        for (char c : text) bytes += c == '#' ? std::to_string(i) : std::string(1, c);
        Send(bytes);
      }
    } else if (verb == "expect") {
      const long count = rest.empty() ? 1 : std::stol(rest);
      for (long i = 0; i < count; ++i) {
        std::string line;
        if (ReadLine(&line)) {
          Record(line);
        } else {
          Record(line.empty() ? "EOF" : "EOF after " + std::to_string(line.size()) + " bytes");
          break;
        }
      }
    } else if (verb == "args") {
      for (int i = 1; i < argc; ++i) Record(std::string("arg:") + argv[i]);
    } else if (verb == "waitfor") {
      // Up to a minute, so a test that never makes the file still ends.
      for (int i = 0; i < 6000 && access(rest.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (verb == "closein") {
      close(0);
    } else if (verb == "closeout") {
      close(1);
      close(2);
    } else if (verb == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}
