// posix_spawn attributes for the programs this one starts (the adb server, the store-link
// opener): the child begins with no signal blocked, whatever the starting thread blocks. The
// window blocks the signals that end a program and receives them on a thread of its own; a
// program it starts must still end on them.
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
