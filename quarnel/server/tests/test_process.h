// Child processes for the server tests (fake peers, the real adb), with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::testing {

class Subprocess {
 public:
  // Starts `argv` with stdout on a pipe we read (stderr inherited), `env` added to ours.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Subprocess();  // kills (SIGKILL) and reaps the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // The next stdout line, or none after `timeout` or at the end of the output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for a line starting with `prefix`, dropping others; none after `timeout`.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
  // Exit status of a finished child (waits at most `timeout`), none when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM, then SIGKILL after 2 s

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// Runs a command to its end (at most `timeout`), returning its exit status and stdout.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env,
                      std::chrono::milliseconds timeout);

// A free loopback TCP port, never one of 5555-5585 (the adb server probes those).
uint16_t free_port();
// A new empty folder under the test's temp dir; removed by the caller's fixture if wanted.
std::string make_temp_dir(const std::string& tag);
std::string source_dir();
std::string python();

}  // namespace quarnel::testing
