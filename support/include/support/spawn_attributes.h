// posix_spawn attributes for the programs this one starts (the adb server, the store-link
// opener): the child begins with no signal blocked and with every signal at its default action
// that was not ignored when this process began, whatever the starting thread blocks and the
// libraries ignore since. The window blocks the signals that end a program and receives them on
// a thread of its own, and GTK and GIO ignore SIGPIPE for the program: a program it starts must
// still end on a signal, and on a write to a closed pipe. A signal this process began with
// ignored (`nohup`) stays ignored for the child.
#pragma once

#include <spawn.h>

namespace support {

class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // 0, or the errno value that kept the attributes from being made; use them only on 0.
  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

}  // namespace support
