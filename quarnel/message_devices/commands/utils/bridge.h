// The relay between one local TCP connection and one open stream on a USB phone: the calling
// thread carries phone -> socket, an "adb-bridge-writer" thread socket -> phone. Flow control
// is one message deep both ways: one WRTE of ours unacknowledged at a time, and the phone's
// WRTE acknowledged only once its payload was written to the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "message_devices/adb_session.h"

namespace quarnel {

// Enough for any real use; every relay costs two threads.
inline constexpr size_t kMaxRelays = 64;

// The relays of one device: a cap on how many run at once, and what teardown needs to end
// them (their local sockets) and to wait for them. Shared by the device and every thread
// that relays.
class RelayTracker {
 public:
  explicit RelayTracker(size_t cap = kMaxRelays) : cap_(cap) {}

  // A place for one more relay: false at the cap or once teardown has begun.
  bool try_acquire();
  void release();
  size_t live() const;
  size_t cap() const { return cap_; }
  // Why try_acquire said no, for the log.
  std::string refusal() const;

  // Local sockets of running relays; teardown shuts them down so that a relay blocked on a
  // client that does not read ends too.
  void add_socket(int fd);
  void remove_socket(int fd);

  // Teardown: refuses new relays from now on.
  void close();
  // Whether teardown has begun: a socket registered before the answer is true will be shut
  // down by it, one registered after is shut down at once.
  bool closed() const;
  // Teardown: shuts down every registered socket, then waits at most `limit` for every relay
  // to end. False when some are still running.
  bool end_all(std::chrono::milliseconds limit);

 private:
  const size_t cap_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t live_ = 0;        // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
  std::set<int> sockets_;  // guarded by mutex_
};

// A place taken from a tracker, given back when the object goes (the very last thing a relay
// thread does: nothing of the device or the library may be touched after it).
class RelaySlot {
 public:
  explicit RelaySlot(std::shared_ptr<RelayTracker> tracker) : tracker_(std::move(tracker)) {}
  RelaySlot(RelaySlot&&) noexcept = default;
  RelaySlot& operator=(RelaySlot&&) = delete;
  ~RelaySlot() {
    if (tracker_) tracker_->release();
  }

 private:
  std::shared_ptr<RelayTracker> tracker_;
};

// Registers a socket with a tracker for the life of the object.
class TrackedSocket {
 public:
  TrackedSocket(RelayTracker& tracker, int fd) : tracker_(tracker), fd_(fd) {
    tracker_.add_socket(fd_);
  }
  ~TrackedSocket() { tracker_.remove_socket(fd_); }
  TrackedSocket(const TrackedSocket&) = delete;
  TrackedSocket& operator=(const TrackedSocket&) = delete;

 private:
  RelayTracker& tracker_;
  int fd_;
};

// Relays until either side ends, then releases the session (CLSE unless closed, then
// Unregister). `socket` is borrowed: the caller closes it afterwards. Failures are logged,
// never returned.
void bridge_relay(ADBSession session, int socket);

}  // namespace quarnel
