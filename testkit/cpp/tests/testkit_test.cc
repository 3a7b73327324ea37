/*
 * Exercises the test kit: Child's line reads, deadlines and termination, run_command's status and
 * output, a child that dies with its killed parent, free ports and temporary directories, and a
 * log capture that detaches when it goes out of scope.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/log.h"
#include "testkit/files.h"
#include "testkit/log_capture.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;

// Gone or a zombie: either way no longer running.
bool dead(pid_t pid) {
  // A missing stat file means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // The state letter comes after the last ')' and one space, because the command name in
  // parentheses may itself hold ')' or spaces; "123 (sleep) Z ..." gives 'Z'.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Child, ReadsLinesWithDeadlinesAndStops) {
  // The child then stays silent six times as long as the check below allows a read.
  const auto silence = std::chrono::duration_cast<std::chrono::seconds>(testkit::at_once(60s));
  testkit::Child child(
      {"sh", "-c",
       "echo one; echo two; echo \"$GREETING\"; exec sleep " + std::to_string(silence.count())},
      {.env = {{"GREETING", "hello"}}});
  EXPECT_EQ(child.read_line(testkit::long_wait()), "one");
  EXPECT_EQ(child.wait_for_line("hel", testkit::long_wait()), "hello");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(child.read_line(100ms), std::nullopt);  // silent child: the deadline holds
  EXPECT_LT(std::chrono::steady_clock::now() - before, testkit::at_once(10s));  // not its silence
  // By now exec has replaced the shell with sleep, so the process stays alive.
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_FALSE(child.running());
}

TEST(Child, RunCommandGivesStatusAndOutput) {
  auto ok = testkit::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, {},
                                 testkit::long_wait());
  ASSERT_TRUE(WIFEXITED(ok.status));
  EXPECT_EQ(WEXITSTATUS(ok.status), 3);
  EXPECT_EQ(ok.output, "out\n");
  // resolve throws before any fork when the name is found nowhere on PATH.
  EXPECT_THROW(testkit::Child({"no-such-program-here"}), std::runtime_error);
}

TEST(Child, DiesWithTheTestThatStartedIt) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The forked process plays the test; the outer process only reads the peer's pid and checks the
  // outcome.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test that starts a peer and then is killed outright, as ctest does at a time-out.
    ::close(pipe_fds[0]);
    testkit::Child peer({"sleep", "60"}, {.out = testkit::Child::Output::Null});
    const pid_t pid = peer.pid();
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t peer = -1;
  // Blocks until the middle process has started the peer and sent its pid.
  ASSERT_EQ(::read(pipe_fds[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
  ::close(pipe_fds[0]);
  ASSERT_FALSE(dead(peer));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  // The kernel sends the peer SIGKILL when its parent dies. Whatever adopts it may not have reaped
  // it yet, which is why dead also accepts a zombie.
  EXPECT_TRUE(testkit::eventually([&] { return dead(peer); })) << "the peer outlived its test";
  // Cleans up after a failed expectation, so no sleep outlives this run.
  if (!dead(peer)) ::kill(peer, SIGKILL);
}

TEST(Files, FreePortsAndTempDirs) {
  for (int i = 0; i < 20; ++i) {
    const auto port = testkit::free_port();
    EXPECT_TRUE(port < 5555 || port > 5585) << port;
  }
  std::string path;
  {
    testkit::TempDir dir("testkit-test");
    path = dir.path();
    dir.write("a.txt", "content");
    EXPECT_EQ(dir.read("a.txt"), "content");
  }
  // TempDir removes its directory, including the file written above, when it is destroyed.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Logs, CaptureSeesRecordsOnlyWhileAlive) {
  auto log = support::named_logger("testkit::test");
  {
    testkit::LogCapture capture("testkit::test");
    log->debug("one {}", 1);
    log->warn("two");
    EXPECT_EQ(capture.count(spdlog::level::debug, "one 1"), 1u);
    EXPECT_EQ(capture.count(spdlog::level::warn), 1u);
    EXPECT_EQ(capture.text(), "debug one 1\nwarning two\n");
    capture.clear();
    EXPECT_EQ(capture.text(), "");
  }
  // Once the capture ends, the logger logs nothing, not even critical records, and holds no sinks.
  EXPECT_FALSE(log->should_log(spdlog::level::critical));
  EXPECT_TRUE(log->sinks().empty());
}

}  // namespace
