// Child processes for tests (fake peers, the real adb server, usbmuxd), with bounded waits.
//
// A child never outlives the test that started it: the destructor kills and reaps it, and the
// kernel sends it SIGKILL when the test process dies first (crash, ctest time-out), so a dead
// test leaves no peer holding a socket or ctest's pipe. That signal follows the *thread* that
// started the child: start children from a thread that outlives them (the test's own thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

using std::chrono::milliseconds;

class Child {
 public:
  enum class Output { Pipe, Inherit, Null };
  struct Options {
    std::map<std::string, std::string> env = {};  // added to (or replacing in) ours
    Output out = Output::Pipe;                    // stdout: read with read_line()
    Output err = Output::Inherit;
    bool pipe_stdin = false;  // stdin on a pipe, closed by close_stdin()
  };

  // Starts `argv` (argv[0] found on PATH unless it holds a '/'); throws when it cannot.
  explicit Child(std::vector<std::string> argv, Options options);
  explicit Child(std::vector<std::string> argv) : Child(std::move(argv), Options{}) {}
  ~Child();  // SIGKILL and reap if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next stdout line, or none after `timeout` or at the end of the output.
  std::optional<std::string> read_line(milliseconds timeout);
  // Waits for a line starting with `prefix`, dropping others; none after `timeout`.
  std::optional<std::string> wait_for_line(const std::string& prefix, milliseconds timeout);
  // Exit status of a finished child (waits at most `timeout`), none when it still runs.
  std::optional<int> wait(milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL after `grace`; reaps.
  void terminate(milliseconds grace = std::chrono::seconds(2));
  void close_stdin();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// Runs a command to its end (at most `timeout`), returning its exit status and stdout.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env,
                      milliseconds timeout);

// A free loopback TCP port, never one of 5555-5585 (the adb server probes those).
std::uint16_t free_port();

// The source tree (SWEEPIO_SOURCE_DIR, which ctest sets, else the configured tree) and the
// Python that runs the fakes (SWEEPIO_PYTHON, else /usr/bin/python3).
std::string source_dir();
std::string python();
// A fake peer of testkit/ by its path there ("fake_adb_phone.py").
std::string fake_path(const std::string& relative);
// Where the fake iPhone keeps the pairing material it made, for every later start to reuse
// (key generation is most of its start-up): FAKE_IPHONE_PKI_CACHE, else "fake_iphone_pki" in
// the configured build folder, shared by the suites, the benchmarks and runs by hand.
std::string fake_iphone_pki_cache();

}  // namespace testkit
