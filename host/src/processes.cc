#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/os_error.h"

namespace host {

namespace {

// The command name and state of a process from /proc/<pid>/stat; false when it is gone.
struct ProcState {
  std::string comm;
  char state = '?';
  long ppid = 0;
};

bool read_proc_state(long pid, ProcState& out) {
  // Plain reads: a process that ends while it is read fails the read (ESRCH), which a file
  // stream would turn into an exception.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return false;
  std::string stat(buffer, static_cast<std::size_t>(got));
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
  auto name_start = stat.find('(');
  auto name_end = stat.rfind(')');
  if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start ||
      name_end + 4 > stat.size())
    return false;
  out.comm = stat.substr(name_start + 1, name_end - name_start - 1);
  out.state = stat[name_end + 2];
  out.ppid = std::strtol(stat.c_str() + name_end + 4, nullptr, 10);
  return true;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The sending end of the running EndSignals' socket pair, for the handler; -1 when none runs.
std::atomic<int> g_wake{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs on whichever thread takes the signal: the signal thread, or a thread begun before the
// mask was set. Only async-signal-safe work: one byte to the signal thread, never waiting.
void hand_on(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  int fd = g_wake.load();
  if (fd >= 0) (void)::send(fd, &number, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved;
}

}  // namespace

std::vector<long> webkit_network_processes() {
  std::vector<long> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const long self = static_cast<long>(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    ProcState p;
    // "WebKitNetworkProcess", cut to the kernel's 15 characters.
    if (read_proc_state(pid, p) && p.ppid == self && p.comm.rfind("WebKitNetwork", 0) == 0 &&
        p.state != 'Z')
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool has_ended(long pid) {
  ProcState p;
  return !read_proc_state(pid, p) || p.state == 'Z' || p.state == 'X';
}

Result<std::unique_ptr<EndSignals>> EndSignals::start(std::function<void(int)> on_signal) {
  std::unique_ptr<EndSignals> self(new EndSignals());
  self->on_signal_ = std::move(on_signal);
  self->owner_ = ::pthread_self();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, self->wake_) != 0)
    return unexpected("cannot receive signals: " + support::os_error_text(errno));
  int none = -1;
  if (!g_wake.compare_exchange_strong(none, self->wake_[1]))
    return unexpected(std::string("cannot receive signals: they are received already"));

  sigemptyset(&self->signals_);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &self->former_actions_[i]);
    sigaddset(&blocked, kSignals[i]);
    if (self->former_actions_[i].sa_handler != SIG_IGN) sigaddset(&self->signals_, kSignals[i]);
  }
  struct sigaction action = {};
  action.sa_handler = hand_on;
  action.sa_mask = self->signals_;
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    if (sigismember(&self->signals_, signal)) ::sigaction(signal, &action, nullptr);
  }
  // The ignored ones too: WebKit's helpers give every signal its default action, and only the
  // block then keeps a hang-up from ending them.
  ::pthread_sigmask(SIG_BLOCK, &blocked, &self->former_mask_);
  self->masked_ = true;
  try {
    self->thread_ = std::thread([raw = self.get()] { raw->receive(); });
  } catch (const std::system_error& e) {
    return unexpected("cannot receive signals: " + std::string(e.what()));  // undone on the way out
  }
  return self;
}

void EndSignals::receive() {
  ::pthread_setname_np(::pthread_self(), "sweepio-signals");
  // ThreadSanitizer (GCC 12's) makes a thread's signal state at the thread's first blocking call,
  // and a signal that arrives while it does so is lost: a SIGTERM sent at once after `start`
  // was. So that call comes before the signals are let in; elsewhere it returns at once.
  pollfd first = {wake_[0], POLLIN, 0};
  (void)::poll(&first, 1, 0);
  // The thread that takes the signals when no thread begun before the mask does.
  ::pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
  for (;;) {
    // The wait is a poll: ThreadSanitizer runs a handler for a signal that arrives during a
    // poll at once, and during a plain read only once the read has returned.
    pollfd wake = {wake_[0], POLLIN, 0};
    if (::poll(&wake, 1, -1) < 0 && errno == EINTR) continue;
    unsigned char number = 0;
    ssize_t got = ::recv(wake_[0], &number, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got != 1 || number == 0) return;
    if (on_signal_) on_signal_(number);
  }
}

void EndSignals::stop() {
  if (!thread_.joinable()) return;
  unsigned char stop = 0;
  while (::send(wake_[1], &stop, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  thread_.join();
}

EndSignals::~EndSignals() {
  stop();
  if (masked_) {
    // The mask first: a signal still pending here reaches the handler, not a former default.
    if (::pthread_equal(owner_, ::pthread_self()))
      ::pthread_sigmask(SIG_SETMASK, &former_mask_, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (sigismember(&signals_, kSignals[i]))
        ::sigaction(kSignals[i], &former_actions_[i], nullptr);
    }
  }
  int mine = wake_[1];
  if (mine >= 0) g_wake.compare_exchange_strong(mine, -1);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace host
