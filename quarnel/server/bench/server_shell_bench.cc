// Our server device against the adb program, side by side, through one real adb server and one
// fake phone: 200 short shell commands, and the output throughput of one 50 MB command.
//
//   cmake --build build --target quarnel_server_shell_bench &&
//   build/quarnel/server/bench/quarnel_server_shell_bench
//
// The fake phone is a Python process, so both sides share its speed limit; the ratio is
// what matters.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adb_peer.h"
#include "quarnel/server_device/adb_server_device.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kShortCommands = 200;
constexpr size_t kBigOutput = 50u * 1024 * 1024;

class CountingSink final : public quarnel::ByteSink {
 public:
  quarnel::IoResult write_all(std::span<const uint8_t> data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// Runs the adb program with stdout to /dev/null; its exit status.
int run_adb_quietly(const quarnel::testing::RealAdbServer& server, const std::string& serial,
                    const std::string& command) {
  std::string home = "HOME=" + server.home();
  std::vector<std::string> args = {"adb",   "-P",   std::to_string(server.port()), "-s", serial,
                                   "shell", command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HOME=", 0) != 0) envp.push_back(*e);
  envp.push_back(home.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "adb", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (!std::getenv("SWEEPIO_SOURCE_DIR")) setenv("SWEEPIO_SOURCE_DIR", SWEEPIO_SOURCE_DIR, 1);
  unsetenv("TERM");
  quarnel::testing::RealAdbServer server;
  quarnel::testing::FakePhone phone(R"({"commands": {"big": {"stdout_bytes": )" +
                                    std::to_string(kBigOutput) + R"(, "chunks": 100}}})");
  if (!quarnel::testing::attach(server, phone, "device")) {
    std::fprintf(stderr, "the fake phone did not come up behind the server\n");
    return 1;
  }
  quarnel::ADBServerDevice device(phone.serial(), server.address());

  // Warm-up: the feature cache and the server's first transport.
  CountingSink warm;
  if (!device.shell_command("echo warm", &warm, nullptr)) return 1;
  run_adb_quietly(server, phone.serial(), "echo warm");

  auto start = Clock::now();
  for (int i = 0; i < kShortCommands; ++i) {
    CountingSink out;
    auto code = device.shell_command("echo hi", &out, nullptr);
    if (!code || out.bytes != 3) {
      std::fprintf(stderr, "our command %d failed\n", i);
      return 1;
    }
  }
  double ours_short = seconds_since(start);

  start = Clock::now();
  for (int i = 0; i < kShortCommands; ++i) {
    if (run_adb_quietly(server, phone.serial(), "echo hi") != 0) {
      std::fprintf(stderr, "adb command %d failed\n", i);
      return 1;
    }
  }
  double adb_short = seconds_since(start);

  // Alternating rounds; the best of each side, since the machine is shared.
  constexpr int kRounds = 3;
  double ours_big = 1e9, adb_big = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    CountingSink big;
    start = Clock::now();
    auto code = device.shell_command("big", &big, nullptr);
    ours_big = std::min(ours_big, seconds_since(start));
    if (!code || big.bytes != kBigOutput) {
      std::fprintf(stderr, "our big command gave %zu bytes\n", big.bytes);
      return 1;
    }
    start = Clock::now();
    if (run_adb_quietly(server, phone.serial(), "big") != 0) return 1;
    adb_big = std::min(adb_big, seconds_since(start));
  }

  const double mb = static_cast<double>(kBigOutput) / (1024 * 1024);
  std::printf(
      "%d short commands: ours %.3f s (%.2f ms each), adb %.3f s (%.2f ms each), "
      "ratio ours/adb %.3f\n",
      kShortCommands, ours_short, ours_short * 1000 / kShortCommands, adb_short,
      adb_short * 1000 / kShortCommands, ours_short / adb_short);
  std::printf(
      "50 MB output (best of 3): ours %.3f s (%.1f MB/s), adb %.3f s (%.1f MB/s), "
      "time ratio ours/adb %.3f\n",
      ours_big, mb / ours_big, adb_big, mb / adb_big, ours_big / adb_big);
  return 0;
}
