// Port forwarding on a USB phone: loopback listeners whose connections become streams to a
// service on the phone, each relayed by a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "message_devices/commands/utils/bridge.h"
#include "message_devices/commands/utils/local_socket.h"
#include "quarnel/adb_error.h"
#include "quarnel/adb_message_device.h"
#include "utils/endpoints.h"

namespace quarnel {

// The listeners of one forwarded port (127.0.0.1 first, [::1] second where it could be
// bound). Destroying it stops and joins its listener threads; connections accepted earlier
// go on until their streams end.
class ForwardListener {
 public:
  struct Listener {
    LoopbackAddress address;
    std::shared_ptr<Socket> socket;  // shared with the thread: stays open until both let go
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> panicked;
  };

  ForwardListener() : stop_requested_(std::make_shared<std::atomic<bool>>(false)) {}
  ~ForwardListener() { stop(); }
  ForwardListener(const ForwardListener&) = delete;
  ForwardListener& operator=(const ForwardListener&) = delete;

  const std::shared_ptr<std::atomic<bool>>& stop_requested() const { return stop_requested_; }
  std::vector<Listener>& listeners() { return listeners_; }
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::vector<Listener> listeners_;
};

// What a device keeps for forwarding: its listeners by local port and its live relays.
struct Forwarding {
  std::mutex mutex;
  std::map<uint16_t, std::unique_ptr<ForwardListener>> listeners;  // guarded by mutex
  std::shared_ptr<RelayTracker> relays = std::make_shared<RelayTracker>();
};

std::shared_ptr<Forwarding> make_forwarding();

// Teardown, first step: every listener stopped, no relay started from now on.
void stop_forwarding(Forwarding& forwarding);
// Teardown, after the reader stopped: relays still running are ended and waited for briefly.
void end_relays(Forwarding& forwarding);

inline constexpr std::chrono::milliseconds kRelayEndWait{2000};
// How long a forwarded connection waits for the phone to accept its stream: a phone that
// never answers must not keep the relay's place (and the local client) for ever.
inline constexpr Timeout kForwardOpenTimeout{10000};

}  // namespace quarnel
