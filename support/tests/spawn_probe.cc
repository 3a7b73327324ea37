// Started by support_test with chosen signal actions. Ignores SIGPIPE and SIGXFSZ for itself, as
// GTK and GIO ignore SIGPIPE for the window, then starts a shell through SpawnAttributes that
// prints the "SigIgn:" line it began with; exits with the shell's status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/spawn_attributes.h"

extern char** environ;

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  support::SpawnAttributes attributes;
  if (attributes.error() != 0) return 100;
  char sh[] = "sh", c[] = "-c", script[] = "grep '^SigIgn:' /proc/$$/status";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, attributes.get(), argv, environ) != 0) return 101;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 102;
  return WEXITSTATUS(status);
}
