// Loopback TCP sockets of the forwarding code: listeners on 127.0.0.1 or [::1] (never a
// wildcard address), connects with a time-out, and writes that never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quarnel/adb_error.h"

namespace quarnel {

// An owned socket descriptor (close-on-exec), closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

template <class T>
using IoExpected = support::expected<T, IoError>;

// 127.0.0.1:port or [::1]:port.
struct LoopbackAddress {
  bool v6 = false;
  uint16_t port = 0;
  std::string text() const;
};

// A listener with SO_REUSEADDR, so that listening on a port again right after a removal does
// not fail on the connections that the old listener left in TIME_WAIT.
IoExpected<Socket> listen_loopback(LoopbackAddress address);
IoExpected<LoopbackAddress> local_address(const Socket& socket);
IoExpected<Socket> connect_loopback(LoopbackAddress address, std::chrono::milliseconds timeout);

// The same in steps, for a caller that must be able to end the connect from another thread:
// an unconnected non-blocking socket (which the caller may register first), the connect
// started, then waited for. A shutdown(2) of the socket by another thread ends the wait with
// an error. The socket is blocking again once connected.
IoExpected<Socket> stream_socket(LoopbackAddress address);
IoExpected<void> start_connect(const Socket& socket, LoopbackAddress address);
IoExpected<void> finish_connect(const Socket& socket, std::chrono::milliseconds timeout);

// Every byte, partial and interrupted writes continued; a reset peer is an error, not a signal.
IoExpected<void> send_all(int fd, std::span<const uint8_t> data);
// One read; 0 at the end. Interrupted reads are retried.
IoExpected<size_t> recv_some(int fd, std::span<uint8_t> buffer);

}  // namespace quarnel
