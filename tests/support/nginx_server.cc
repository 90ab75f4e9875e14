/*
 * Runs a real nginx on a random loopback address to serve a test's directory. Start writes a
 * configuration into a new temporary directory, launches nginx on it and waits until it accepts
 * connections, moving to another address when that fails. The port stays the one given to the
 * constructor. Logs go to the same directory, from which AccessLog and ErrorLog read them back.
 */
#include "tests/support/nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace test_support {

namespace {

constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 5000;

std::string Config(const std::string& dir, const std::string& root, const std::string& address,
                   int port) {
  std::ostringstream c;
  // The master runs as root here; its workers would otherwise become nobody
  // and could not read a test's 0700 directories.
  if (geteuid() == 0) c << "user root;\n";
  // With the daemon off, the launched process stays the server itself, so process_ can watch and
  // stop it. Pid file, logs and temp paths all lie in dir, which keeps instances apart. The log
  // fields are split by tabs because $request contains spaces. Paths are written unquoted, so dir
  // and root must hold no spaces or semicolons.
  c << "worker_processes 1;\n"
    << "daemon off;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log info;\n"
    << "events { worker_connections 512; }\n"
    << "http {\n"
    << "  log_format norvane '$request\\t$http_host\\t$status\\t$body_bytes_sent';\n"
    << "  access_log " << dir << "/access.log norvane;\n"
    << "  client_body_temp_path " << dir << "/body;\n"
    << "  proxy_temp_path " << dir << "/proxy;\n"
    << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
    << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
    << "  scgi_temp_path " << dir << "/scgi;\n"
    << "  types { text/plain txt; text/html html; }\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n"
    << "  server {\n"
    << "    listen " << address << ":" << port << ";\n"
    << "    server_name _;\n"
    << "    root " << root << ";\n"
    << "    location / { }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

NginxServer::NginxServer(std::string root, int port) : root_(std::move(root)), port_(port) {}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::hostPort() const {
  return port_ == 80 ? address_ : address_ + ":" + std::to_string(port_);
}

bool NginxServer::Start(std::string* error) {
  Stop();
  if (FindExecutable("nginx").empty()) {
    if (error) *error = "nginx is not installed (scripts/setup.sh installs nginx-light)";
    return false;
  }
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string address = RandomLoopbackAddress();
    if (!CanBind(address, port_)) {
      last = address + ":" + std::to_string(port_) + " is taken";
      continue;
    }
    // A new directory for each attempt, so a failed attempt's logs do not mix with the next one's.
    dir_ = std::make_unique<TempDir>("norvane-nginx");
    dir_path_ = dir_->str();
    dir_->WriteFile("nginx.conf", Config(dir_path_, root_, address, port_));
    if (!process_.Start({"nginx", "-p", dir_path_, "-e", dir_path_ + "/error.log", "-c",
                         dir_path_ + "/nginx.conf"},
                        dir_path_ + "/stderr.log", error)) {
      return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // Ends early when nginx exits, for example because another process took the port after
    // CanBind. The short wait of 20 ms lets both conditions be checked often. address_ changes
    // only on success.
    while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
      if (WaitForListening(address, port_, 20)) {
        address_ = address;
        return true;
      }
    }
    // Read the logs now: the next attempt replaces the directory.
    last = "nginx did not come up on " + address + ":" + std::to_string(port_) + ": " +
           ReadFileBytes(dir_path_ + "/stderr.log") + ErrorLog();
    process_.Stop();
  }
  if (error) *error = last;
  return false;
}

// Leaves dir_ in place, so the logs can still be read after a stop.
void NginxServer::Stop() { process_.Stop(); }

bool NginxServer::running() { return process_.Running(); }

std::vector<AccessEntry> NginxServer::AccessLog(size_t at_least, int wait_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<AccessEntry> entries;
  for (;;) {
    // The whole file is read again on each round, so earlier entries must go first or they would
    // be counted twice.
    entries.clear();
    std::istringstream in(ReadFileBytes(dir_path_ + "/access.log"));
    for (std::string line; std::getline(in, line);) {
      AccessEntry e;
      std::istringstream fields(line);
      std::string status, bytes;
      std::getline(fields, e.request, '\t');
      std::getline(fields, e.host, '\t');
      std::getline(fields, status, '\t');
      std::getline(fields, bytes, '\t');
      e.status = std::atoi(status.c_str());
      e.bytes = std::atoll(bytes.c_str());
      entries.push_back(e);
    }
    // nginx logs a request when it finishes, which may be after the client has its answer; hence
    // the wait for at_least entries. At the deadline the result may hold fewer. With wait_ms 0 the
    // file is read once.
    if (entries.size() >= at_least || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return entries;
}

std::string NginxServer::ErrorLog() const { return ReadFileBytes(dir_path_ + "/error.log"); }

}  // namespace test_support
