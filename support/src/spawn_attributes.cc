#include "support/spawn_attributes.h"

#include <signal.h>

namespace support {

SpawnAttributes::SpawnAttributes() {
  error_ = ::posix_spawnattr_init(&attributes_);
  if (error_ != 0) return;
  sigset_t none;
  sigemptyset(&none);
  if ((error_ = ::posix_spawnattr_setsigmask(&attributes_, &none)) == 0)
    error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  if (error_ != 0) ::posix_spawnattr_destroy(&attributes_);
}

SpawnAttributes::~SpawnAttributes() {
  if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
}

}  // namespace support
