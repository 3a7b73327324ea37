/*
 * Starts child processes for tests and talks to them through pipes. Child's constructor prepares
 * argv, the merged environment and the pipes before fork, then wires the standard streams in the
 * child and executes the program. read_line buffers stdout in pending_ and hands out one line at a
 * time, and wait_for_line skips lines until one has a given prefix. wait and terminate reap the
 * child and set reaped_, so the destructor only kills and reaps a child that was not yet reaped.
 * run_command uses Child to collect output and status under one deadline, and the free functions
 * at the end give a loopback port and paths from environment variables with build-time fallbacks.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// The result is negative once the deadline has passed, and callers treat zero or less as expired.
milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Copies the parent's environment without any name that env overrides, then appends env's pairs.
// An entry without '=' is compared by its whole text, because find returns npos and substr then
// takes everything.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

// argv[0] as a path to execute: as given when it holds a '/', else the first hit on PATH.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The loop runs while start <= size, so the empty element after a final ':' is still tried. end
  // is clamped to size when no ':' remains.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    // An empty PATH element, as in "/bin::/usr/bin" or at either end, stands for the current
    // directory.
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("cannot start " + program + ": not found on PATH");
}

}  // namespace

Child::Child(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  const std::string program = resolve(argv[0]);
  std::vector<char*> args;
  // args and envp point into the strings of argv and entries, which stay alive until execve in the
  // child.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto entries = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, in[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 puts on 0
  // and 1, because dup2 does not carry the flag to the copy.
  if (options.out == Output::Pipe && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // If the open fails, null is -1 and the dup2 calls on it fail, so that stream stays the test's
  // own.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Taken before fork, so the child compares getppid against the test's pid rather than its own.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Killed with the test, even when the test is killed itself.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test died before the line above
    // Without pipe_stdin the child keeps the test's stdin. An Output value other than Pipe or Null
    // leaves that stream as the test's.
    if (in[0] >= 0) ::dup2(in[0], 0);
    if (options.out == Output::Pipe) ::dup2(out[1], 1);
    if (options.out == Output::Null) ::dup2(null, 1);
    if (options.err == Output::Null) ::dup2(null, 2);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, because the close calls below may change errno before the failure is reported.
  const int fork_errno = errno;
  if (null >= 0) ::close(null);
  // The parent closes the child's ends. With the write end of out closed here, read returns 0 once
  // every holder of the child's stdout has closed it, and read_line reports that as no line.
  if (out[1] >= 0) ::close(out[1]);
  if (in[0] >= 0) ::close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];
  if (pid_ < 0) {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_errno));
  }
}

Child::~Child() {
  // Kills and reaps a child that no wait has collected, so it does not stay behind as a zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

// Returns the next line without its '\n' and reads stdout only when pending_ holds no complete
// line. A line already buffered is returned even after the deadline. End of file or a read error
// gives nullopt, and a last line without '\n' stays in pending_.
std::optional<std::string> Child::read_line(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = left_until(deadline);
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted or failed poll loops back, and the deadline check above then
    // ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Lines without the prefix are consumed and dropped; for example, prefix "hel" skips "two" and
// returns "hello". Each read gets only the time left on the shared deadline.
std::optional<std::string> Child::wait_for_line(const std::string& prefix, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = left_until(deadline);
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

// Polls with WNOHANG every 5 ms until the child is reaped or the deadline passes, and returns the
// raw status for WIFEXITED and WEXITSTATUS. A zero timeout checks exactly once.
std::optional<int> Child::wait(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// If the child has already exited, this reaps it, so later calls see reaped_.
bool Child::running() { return !reaped_ && pid_ > 0 && !wait(milliseconds(0)); }

// Sends SIGTERM first and SIGKILL only after grace runs out. The last wait is bounded at 10 s.
void Child::terminate(milliseconds grace) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(grace)) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

// Closing the write end gives the child end of file on stdin. A second call does nothing more.
void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Gathers stdout line by line, restoring each '\n', until end of file or the deadline. A final
// line without '\n' stays unread in the child's buffer and is not part of the output.
RunResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env,
                      milliseconds timeout) {
  Child child(std::move(argv), {.env = std::move(env)});
  RunResult result;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = left_until(deadline);
    if (left.count() <= 0) break;
    auto line = child.read_line(left);
    if (!line) break;
    result.output += *line + "\n";
  }
  // The status is -1 if the child has not exited by the deadline. The wait always gets at least 1
  // ms, so an exited child is still reaped after the deadline.
  result.status = child.wait(std::max(milliseconds(1), left_until(deadline))).value_or(-1);
  return result;
}

// Binds to port 0 on loopback so the kernel picks a port, reads the port back and closes the
// socket. Any port from 5555 through 5585 is drawn again.
std::uint16_t free_port() {
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    const std::uint16_t port = ntohs(sa.sin_port);
    if (port < 5555 || port > 5585) return port;
  }
}

std::string source_dir() {
  const char* dir = std::getenv("SWEEPIO_SOURCE_DIR");
  // An unset or empty variable falls back to the path fixed at build time; python and
  // fake_iphone_pki_cache below do the same.
  return dir && *dir ? dir : SWEEPIO_SOURCE_DIR_FALLBACK;
}

std::string python() {
  const char* p = std::getenv("SWEEPIO_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

// For example, "a/b.py" gives the source directory followed by "/testkit/a/b.py".
std::string fake_path(const std::string& relative) { return source_dir() + "/testkit/" + relative; }

std::string fake_iphone_pki_cache() {
  const char* dir = std::getenv("FAKE_IPHONE_PKI_CACHE");
  return dir && *dir ? dir : SWEEPIO_BINARY_DIR_FALLBACK "/fake_iphone_pki";
}

}  // namespace testkit
