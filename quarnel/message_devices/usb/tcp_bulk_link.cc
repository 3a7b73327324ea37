// Loopback TCP carriage of the bulk endpoints, for tests and benchmarks against a fake phone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "message_devices/usb/bulk_link.h"

namespace quarnel {
namespace {

// Plays both bulk endpoints over one connected socket, so reads and writes share fd_. Once
// release_interface has run, every transfer fails with UsbError(NoDevice), as with an unplugged
// phone.
class TcpBulkLink final : public BulkLink {
 public:
  // Addresses 0x81 and 0x01 carry the direction bit real descriptors use (0x80 set for IN), both
  // on interface 0 with the given packet size.
  TcpBulkLink(int fd, size_t max_packet_size)
      : fd_(fd), read_{0, 0x81, max_packet_size}, write_{0, 0x01, max_packet_size} {}
  ~TcpBulkLink() override { ::close(fd_); }

  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) override {
    if (released_.load()) return fail(ADBError::usb(UsbErrorKind::NoDevice));
    // Waiting first lets timeout_ms bound the read. recv then returns whatever is buffered,
    // possibly fewer bytes than the buffer holds, just as a short USB transfer would.
    if (auto w = wait(POLLIN, timeout_ms); !w) return fail(w.error());
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return fail(ADBError::usb(UsbErrorKind::NoDevice));
      if (errno == EINTR) continue;
      return fail(ADBError::usb(errno_kind(errno)));
    }
  }

  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    if (released_.load()) return fail(ADBError::usb(UsbErrorKind::NoDevice));
    if (data.empty()) return size_t{0};  // a stream has no packets: nothing to terminate
    if (auto w = wait(POLLOUT, timeout_ms); !w) return fail(w.error());
    for (;;) {
      // MSG_NOSIGNAL makes a closed peer come back as EPIPE rather than a signal. MSG_DONTWAIT
      // turns a full send buffer into EAGAIN, handled below by waiting for POLLOUT again, each
      // wait with the whole timeout_ms.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A partial send is returned as it is, and the caller loops over the rest (bulk_write_all in
      // the transport).
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto w = wait(POLLOUT, timeout_ms); !w) return fail(w.error());
        continue;
      }
      return fail(ADBError::usb(errno_kind(errno)));
    }
  }

  const Endpoint& read_endpoint() const override { return read_; }
  const Endpoint& write_endpoint() const override { return write_; }

  Result<void> release_interface() override {
    // exchange makes a second call do nothing. shutdown, unlike close, wakes a recv or poll
    // blocked on another thread while fd_ stays valid until the destructor closes it.
    if (!released_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  // Errors that mean the peer is gone map to NoDevice, so a dropped fake phone looks like an
  // unplugged one; the rest map to NoMem or Io.
  static UsbErrorKind errno_kind(int e) {
    switch (e) {
      case EPIPE:
      case ECONNRESET:
      case ENOTCONN: return UsbErrorKind::NoDevice;
      case ENOMEM: return UsbErrorKind::NoMem;
      default: return UsbErrorKind::Io;
    }
  }

  Result<void> wait(short events, uint32_t timeout_ms) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(
          &p, 1,
          timeout_ms == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF)));
      if (r > 0) return {};
      if (r == 0) return fail(ADBError::usb(UsbErrorKind::Timeout));
      // On EINTR the poll starts over with the full timeout.
      if (errno != EINTR) return fail(ADBError::usb(UsbErrorKind::Io));
    }
  }

  int fd_;
  Endpoint read_;
  Endpoint write_;
  std::atomic<bool> released_{false};
};

}  // namespace

// Connects only to 127.0.0.1. TCP_NODELAY keeps small writes such as 24-byte headers from being
// held back by Nagle's algorithm. A packet size of 0 becomes 1, so both endpoints always report a
// nonzero size.
Result<std::unique_ptr<BulkLink>> connect_tcp_bulk_link(uint16_t port, size_t max_packet_size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ADBError::io(IoError::from_errno(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close, which may change it.
    int e = errno;
    ::close(fd);
    return fail(ADBError::io(IoError::from_errno(e)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<BulkLink>(new TcpBulkLink(fd, max_packet_size == 0 ? 1 : max_packet_size));
}

}  // namespace quarnel
