// The signals that end the program, received on the host's own thread; the helpers' mask.
#include "processes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/patience.h"
#include "testkit/threads.h"

extern char** environ;

namespace host {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the callback saw: each signal, and the name of the thread it ran on.
struct Seen {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> signals;
  std::vector<std::string> threads;

  std::function<void(int)> callback() {
    return [this](int signal) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex);
        signals.push_back(signal);
        threads.emplace_back(name);
      }
      arrived.notify_all();
    };
  }
  bool wait_for(int signal) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, testkit::long_wait(), [&] {
      return std::find(signals.begin(), signals.end(), signal) != signals.end();
    });
  }
  std::vector<int> taken() {
    std::lock_guard lock(mutex);
    return signals;
  }
};

// The "SigBlk" mask of /proc/<path>/status, as a number.
unsigned long long blocked_mask(const std::string& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~0ULL;
}

unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

// Each test leaves the actions and this thread's mask as it found them.
class EndSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i)
      ::sigaction(kEndSignals[i], nullptr, &actions_[i]);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i)
      ::sigaction(kEndSignals[i], &actions_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  struct sigaction actions_[3];
  sigset_t mask_;
};

TEST_F(EndSignalsTest, EachSignalToTheProcessReachesTheSignalThread) {
  Seen seen;
  auto signals = EndSignals::start(seen.callback());
  ASSERT_TRUE(signals) << signals.error();
  for (int signal : kEndSignals) {
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_TRUE(seen.wait_for(signal)) << strsignal(signal);
  }
  EXPECT_EQ(seen.taken(), (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  for (const auto& name : seen.threads) EXPECT_EQ(name, "sweepio-signals");
}

// A signal may come as soon as the window has started receiving them: the first SIGTERM of a
// test once went missing under ThreadSanitizer when it came at once. Many rounds, each signal
// at once.
TEST_F(EndSignalsTest, ASignalAtOnceAfterTheStartIsNotLost) {
  constexpr int kRounds = 1000;
  int lost = 0;
  for (int round = 0; round < kRounds && lost == 0; ++round) {
    Seen seen;
    auto signals = EndSignals::start(seen.callback());
    ASSERT_TRUE(signals) << signals.error();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    if (!seen.wait_for(SIGTERM)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "a SIGTERM sent at once after the start was lost";
}

// A thread begun before the mask (the program's task pool) may take the signal; the default
// action would end the process there. It hands the signal on instead.
TEST_F(EndSignalsTest, AThreadBegunBeforeHandsTheSignalOn) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<pid_t> tid{0};
  std::thread earlier([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  });
  ASSERT_TRUE(testkit::eventually([&] { return tid.load() != 0; }));
  EXPECT_EQ(
      blocked_mask("/proc/self/task/" + std::to_string(tid.load()) + "/status") & bit(SIGTERM), 0u);

  Seen seen;
  auto signals = EndSignals::start(seen.callback());
  ASSERT_TRUE(signals) << signals.error();
  for (int signal : kEndSignals) {
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid.load(), signal), 0);
    EXPECT_TRUE(seen.wait_for(signal)) << strsignal(signal);
  }
  for (const auto& name : seen.threads) EXPECT_EQ(name, "sweepio-signals");
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  earlier.join();
}

// WebKit's helpers and the threads started after `start` keep the signals blocked: a signal to
// the whole group leaves them to the program's close.
TEST_F(EndSignalsTest, ThreadsAndProcessesStartedAfterInheritTheBlockedMask) {
  Seen seen;
  auto signals = EndSignals::start(seen.callback());
  ASSERT_TRUE(signals) << signals.error();
  const unsigned long long three = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);

  unsigned long long thread_mask = 0;
  std::thread later([&] { thread_mask = blocked_mask("/proc/thread-self/status"); });
  later.join();
  EXPECT_EQ(thread_mask & three, three);

  namespace fs = std::filesystem;
  fs::path out = fs::temp_directory_path() / ("sweepio-mask-" + std::to_string(::getpid()));
  std::string script = "exec grep SigBlk /proc/self/status > '" + out.string() + "'";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(blocked_mask(out.string()) & three, three);
  fs::remove(out);
}

// `nohup` starts the program with SIGHUP ignored, a shell's background job with SIGINT ignored.
TEST_F(EndSignalsTest, ASignalIgnoredAtTheStartStaysIgnored) {
  for (int ignored : kEndSignals) {
    SCOPED_TRACE(strsignal(ignored));
    ::signal(ignored, SIG_IGN);
    Seen seen;
    {
      auto signals = EndSignals::start(seen.callback());
      ASSERT_TRUE(signals) << signals.error();
      EXPECT_FALSE(sigismember(&(*signals)->signals(), ignored));
      struct sigaction now;
      ::sigaction(ignored, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_IGN);
      // Blocked all the same: WebKit's helpers give every signal its default action.
      EXPECT_NE(blocked_mask("/proc/thread-self/status") & bit(ignored), 0u);

      // Once the next signal has arrived, the ignored one, sent first, has not.
      int other = ignored == SIGTERM ? SIGINT : SIGTERM;
      ASSERT_EQ(::kill(::getpid(), ignored), 0);
      ASSERT_EQ(::kill(::getpid(), other), 0);
      EXPECT_TRUE(seen.wait_for(other));
      EXPECT_EQ(seen.taken(), std::vector<int>{other});
    }
    TearDown();
  }
}

TEST_F(EndSignalsTest, StopEndsTheThreadAndTheEndGivesEverythingBack) {
  struct sigaction former;
  ::sigaction(SIGTERM, nullptr, &former);
  {
    Seen seen;
    auto signals = EndSignals::start(seen.callback());
    ASSERT_TRUE(signals) << signals.error();
    EXPECT_TRUE(testkit::eventually([] { return testkit::has_thread("sweepio-signals"); }));
    // One at a time: a second would take the first one's signals.
    EXPECT_FALSE(EndSignals::start(seen.callback()));

    (*signals)->stop();
    // The join returns once the thread has run its last; the kernel may list it a moment
    // longer while it reaps it. A thread that stop() left running stays listed for ever.
    EXPECT_TRUE(testkit::eventually([] { return !testkit::has_thread("sweepio-signals"); },
                                    testkit::at_once()))
        << "the signal thread outlived stop()";
    (*signals)->stop();
    // A signal after the stop is taken and dropped: the process goes on.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.taken(), std::vector<int>{});
  }
  struct sigaction now;
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, former.sa_handler);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));

  // And a new one may start.
  Seen again;
  auto signals = EndSignals::start(again.callback());
  ASSERT_TRUE(signals) << signals.error();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(again.wait_for(SIGHUP));
}

// The close waits for the network process alone: it writes the storage, while the web
// process may linger on after this process (under a test driver, up to 2 s).
TEST(WebKitHelpers, OnlyTheNetworkProcessIsWaitedFor) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("sweepio-helpers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<pid_t> children;
  for (const char* name : {"WebKitNetworkProcess", "WebKitWebProcess", "WebKitGPUProcess"}) {
    fs::copy_file("/bin/sleep", dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);
    std::string path = (dir / name).string();
    char* argv[] = {path.data(), const_cast<char*>("60"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  // The kernel names each child once it has begun the program.
  ASSERT_TRUE(testkit::eventually([&] {
    return webkit_network_processes() == std::vector<long>{static_cast<long>(children[0])};
  }));
  for (pid_t pid : children) EXPECT_FALSE(has_ended(pid));

  ::kill(children[0], SIGKILL);
  // A zombie has ended, though its parent has not reaped it yet.
  EXPECT_TRUE(testkit::eventually([&] { return has_ended(children[0]); }));
  EXPECT_EQ(webkit_network_processes(), std::vector<long>{});
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(has_ended(children[0]));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace host
