// The close's process work: WebKit's helper processes as /proc shows them, and the signals that
// ask the program to end, received on a thread of the host's own.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/result.h"

namespace host {

// WebKit's network processes that this process started: they commit the page's storage.
std::vector<long> webkit_network_processes();

// True once process `pid` has ended (gone, or a zombie its parent has not reaped yet).
bool has_ended(long pid);

// SIGTERM, SIGINT and SIGHUP, received on the thread "sweepio-signals".
//
// Ctrl+C in a terminal, a terminal's hang-up and a session's end signal the whole process
// group, WebKit's helpers with it, and a helper that ends from the signal loses what it has not
// yet written. So `start` blocks the three on the calling thread: the helpers it starts later
// inherit the blocked mask, as do the threads it starts. They end when this process lets them.
// Processes the program starts for itself unblock the signals in the child.
//
// A signal ignored when the process started (`nohup`, a shell's background job) stays ignored:
// it is not received, and it stays blocked for the helpers, which reset every signal's action.
// A thread started before `start` (a caller's pool) still takes the signals: it hands each on
// to the signal thread.
//
// One at a time in a process.
class EndSignals {
 public:
  // On the thread that starts WebKit's helpers, before it starts any. `on_signal` runs on the
  // signal thread, once for each signal received. Error: no pipe or thread to be had.
  static Result<std::unique_ptr<EndSignals>> start(std::function<void(int signal)> on_signal);
  // Stops the thread, gives the signals back their former actions, and gives the starting
  // thread its former mask when that thread is the one destroying.
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // Stops and joins the thread (at once when called again). Signals after it change nothing.
  void stop();
  // The signals received: the three, less those that were ignored at the start.
  const sigset_t& signals() const { return signals_; }

 private:
  EndSignals() = default;
  void receive();

  std::function<void(int)> on_signal_;
  sigset_t signals_{};
  sigset_t former_mask_{};
  pthread_t owner_{};
  struct sigaction former_actions_[3] = {};
  bool masked_ = false;     // the actions and the starting thread's mask are this object's
  int wake_[2] = {-1, -1};  // the handler sends each signal's number; 0 stops the thread
  std::thread thread_;
};

}  // namespace host
