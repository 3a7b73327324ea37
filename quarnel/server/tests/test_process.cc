/*
 * Starts child programs for tests and reads their standard output line by line within deadlines.
 * Subprocess spawns the program with stdout on a pipe and keeps partial reads in pending_, so
 * read_line can return whole lines. wait_for_line and run_command are built on read_line and share
 * one deadline across their reads. reaped_ records that waitpid has collected the child, so
 * terminate and the destructor do not signal or wait for it again.
 */
#include "test_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarnel::testing {

namespace {

// Builds NAME=value entries by dropping each inherited entry whose name (the text before the first
// '=') is overridden in `env`, then appending every `env` pair. For example, with PATH=/bin
// inherited and env {PATH: /x}, only PATH=/x remains.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, but the dup2 action still installs the write
  // end as the child's fd 1, because dup2's copy has no close-on-exec flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto entries = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A poll that times out or fails goes back round the loop, where the recomputed time left ends
    // it at the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // End of file or a read error gives none. Bytes after the last newline stay in pending_ and
    // are never returned as a line.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> Subprocess::wait_for_line(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    // rfind at position 0 matches only at the start, so this is a prefix test; an empty prefix
    // accepts the first line.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    // Checks with WNOHANG every 5 ms; a zero timeout still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Subprocess::terminate() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::milliseconds(2000))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(2000));
  }
}

RunResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env,
                      std::chrono::milliseconds timeout) {
  Subprocess child(std::move(argv), std::move(env));
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = child.read_line(left);
    if (!line) break;
    result.output += *line + "\n";
  }
  // The wait gets what is left of the same deadline, but at least 1 ms; if the child is not
  // reaped, status is -1.
  auto status = child.wait(std::chrono::milliseconds(
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count())));
  result.status = status.value_or(-1);
  return result;
}

uint16_t free_port() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    uint16_t port = ntohs(sa.sin_port);
    if (port < 5555 || port > 5585) return port;
  }
}

std::string make_temp_dir(const std::string& tag) {
  // mkdtemp replaces the trailing six X characters in place, so `pattern` becomes the created
  // folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / ("quarnel-" + tag + "-XXXXXX"));
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::string source_dir() {
  const char* dir = std::getenv("SWEEPIO_SOURCE_DIR");
  return dir ? dir : ".";
}

std::string python() {
  const char* p = std::getenv("SWEEPIO_PYTHON");
  // An unset or empty variable falls back to the default, whereas source_dir uses an empty value
  // as it is.
  return p && *p ? p : "/usr/bin/python3";
}

}  // namespace quarnel::testing
