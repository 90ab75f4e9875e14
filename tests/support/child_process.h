// A child process started by a fixture and stopped by its pid: never by
// name, so that servers of other tests and people stay untouched.
//
// Owned by one fixture; Start/Stop/Running from the owning thread only.
#ifndef NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up in PATH, then /usr/sbin and /usr/bin) with
  // stdout and stderr appended to `output_file`. False when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& output_file,
             std::string* error);
  // True while the child has not ended (reaps it when it has).
  bool Running();
  // Sends `signal` (SIGTERM by default), waits up to `grace_ms`, then SIGKILL.
  void Stop(int signal = 15, int grace_ms = 3000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Full path of an executable found in PATH, /usr/sbin or /usr/bin; "" if none.
std::string FindExecutable(const std::string& name);

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
