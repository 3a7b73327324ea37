#include "support/spawn_attributes.h"

#include <signal.h>

namespace support {
namespace {

// Every signal that was not ignored when this process began. Read before main, so before any
// library has ignored one for the program (gtk_init and GIO's sockets ignore SIGPIPE).
sigset_t not_ignored_at_start() {
  sigset_t set;
  sigfillset(&set);  // glibc leaves out the signals it keeps for itself
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      sigdelset(&set, signal);
  }
  sigdelset(&set, SIGKILL);  // their action cannot change
  sigdelset(&set, SIGSTOP);
  return set;
}

const sigset_t kDefaultInChild = not_ignored_at_start();

}  // namespace

SpawnAttributes::SpawnAttributes() {
  error_ = ::posix_spawnattr_init(&attributes_);
  if (error_ != 0) return;
  sigset_t none;
  sigemptyset(&none);
  if ((error_ = ::posix_spawnattr_setsigmask(&attributes_, &none)) == 0 &&
      (error_ = ::posix_spawnattr_setsigdefault(&attributes_, &kDefaultInChild)) == 0)
    error_ =
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error_ != 0) ::posix_spawnattr_destroy(&attributes_);
}

SpawnAttributes::~SpawnAttributes() {
  if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
}

}  // namespace support
