/*
 * Wraps POSIX TCP sockets that only ever use the loopback addresses. Socket owns one descriptor
 * and closes it on destruction or move assignment. A connect is split into three calls: a
 * non-blocking socket, the connect started, and a poll bounded by a deadline, after which the
 * socket blocks again. send_all and recv_some retry reads and writes that a signal interrupted.
 */
#include "message_devices/commands/utils/local_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarnel {
namespace {

// Must run right after the failing call, before anything else can overwrite errno.
IoError last_error() { return IoError::from_errno(errno); }

// Zeroing leaves the fields not set below at zero; the returned length matches the family, as bind
// and connect need.
socklen_t fill(LoopbackAddress address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(address.port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

}  // namespace

// Without the self check, the descriptor would be closed and then taken back as if it were still
// open.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Setting -1 makes a second close, or the destructor after it, do nothing.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string LoopbackAddress::text() const {
  return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

IoExpected<Socket> listen_loopback(LoopbackAddress address) {
  Socket s(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return support::unexpected(last_error());
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPV6_V6ONLY the socket carries IPv6 traffic only.
  if (address.v6) ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage storage;
  socklen_t length = fill(address, storage);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return support::unexpected(last_error());
  if (::listen(s.fd(), 128) != 0) return support::unexpected(last_error());
  return s;
}

// Gives the port actually bound, which differs from the one asked for when that was 0.
IoExpected<LoopbackAddress> local_address(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return support::unexpected(last_error());
  if (storage.ss_family == AF_INET6)
    return LoopbackAddress{true, ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)};
  return LoopbackAddress{false, ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)};
}

IoExpected<Socket> stream_socket(LoopbackAddress address) {
  Socket s(
      ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return support::unexpected(last_error());
  return s;
}

IoExpected<void> start_connect(const Socket& socket, LoopbackAddress address) {
  sockaddr_storage storage;
  socklen_t length = fill(address, storage);
  // A non-blocking connect normally reports EINPROGRESS; on loopback it may also finish at once
  // and return 0.
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0 &&
      errno != EINPROGRESS)
    return support::unexpected(last_error());
  return {};
}

IoExpected<void> finish_connect(const Socket& socket, std::chrono::milliseconds timeout) {
  pollfd p{socket.fd(), POLLOUT, 0};
  // A fixed deadline keeps retries after EINTR inside the timeout: with 500 ms and an interruption
  // at 200 ms, the next poll waits about 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative count is clamped to 0, since poll would take -1 as waiting forever.
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) return support::unexpected(IoError::from_errno(ETIMEDOUT));
    if (errno != EINTR) return support::unexpected(last_error());
  }
  int error = 0;
  socklen_t error_length = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length);
  if (error != 0) return support::unexpected(IoError::from_errno(error));
  // A socket shut down before its connect began wakes the wait without an error of its own.
  sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return support::unexpected(last_error());
  // Blocking again, so that later send_all and recv_some calls wait rather than fail with EAGAIN.
  int flags = ::fcntl(socket.fd(), F_GETFL);
  ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

IoExpected<Socket> connect_loopback(LoopbackAddress address, std::chrono::milliseconds timeout) {
  auto s = stream_socket(address);
  if (!s) return s;
  if (auto r = start_connect(*s, address); !r) return support::unexpected(r.error());
  if (auto r = finish_connect(*s, timeout); !r) return support::unexpected(r.error());
  return s;
}

IoExpected<void> send_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; after a partial send the loop resumes
    // at the first unsent byte.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(last_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

IoExpected<size_t> recv_some(int fd, std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means the peer ended its sending side.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return support::unexpected(last_error());
  }
}

}  // namespace quarnel
