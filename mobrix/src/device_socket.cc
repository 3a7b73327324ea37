/*
 * Implements the DeviceSocket contract over asio's generic stream socket, for both TCP and
 * Unix-domain streams, and opens that socket to usbmuxd. connect_socket turns a UsbmuxdAddr into
 * an endpoint, creates the descriptor itself, connects on the awaiting coroutine's executor and
 * returns the connection as a StreamDeviceSocket. read_exact builds full-buffer reads on top of
 * any DeviceSocket's read_some. Each asio operation is awaited with kNoThrow, so failures come
 * back as IoError values rather than as exceptions.
 */
#include "device_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace mobrix {
namespace {
// as_tuple makes each awaited operation yield its error code as the first tuple element instead of
// throwing it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<IoResult<void>> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  // An empty buffer returns success at once without touching the socket.
  while (done < buffer.size()) {
    auto n = co_await socket.read_some(buffer.subspan(done));
    if (!n) co_return support::unexpected(n.error());
    // A zero-byte read means the peer ended the stream before the buffer was full, and this is
    // reported as an error.
    if (*n == 0) co_return support::unexpected(IoError::early_eof());
    done += *n;
  }
  co_return IoResult<void>{};
}

StreamDeviceSocket::StreamDeviceSocket(asio::generic::stream_protocol::socket socket)
    : socket_(std::move(socket)) {}

StreamDeviceSocket::~StreamDeviceSocket() = default;

asio::awaitable<IoResult<std::size_t>> StreamDeviceSocket::read_some(
    std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  // asio reports an orderly close as the eof error; it is turned into a 0-byte read to match the
  // DeviceSocket contract.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return support::unexpected(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> StreamDeviceSocket::write_all(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) co_return support::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> StreamDeviceSocket::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> StreamDeviceSocket::shutdown() {
  std::error_code ec;
  // Only the sending direction is closed, so replies already on their way can still be read.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return support::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

std::string StreamDeviceSocket::debug_text() const {
  std::error_code ec;
  if (!socket_.is_open()) return "StreamDeviceSocket { closed }";
  int family = socket_.local_endpoint(ec).protocol().family();
  return std::string("StreamDeviceSocket { ") + (family == AF_UNIX ? "unix" : "tcp") + " }";
}

asio::generic::stream_protocol::socket StreamDeviceSocket::release() { return std::move(socket_); }

asio::awaitable<IoResult<std::unique_ptr<DeviceSocket>>> connect_socket(const UsbmuxdAddr& addr) {
  auto executor = co_await asio::this_coro::executor;
  asio::generic::stream_protocol::socket socket(executor);
  asio::generic::stream_protocol::endpoint endpoint;
  switch (addr.kind()) {
    case UsbmuxdAddr::Kind::TcpSocket: {
      const SocketAddress& sa = addr.socket_address();
      asio::ip::address ip;
      if (sa.ip.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(sa.ip.bytes.begin(), sa.ip.bytes.end(), b.begin());
        ip = asio::ip::address_v6(b);
      } else {
        ip = asio::ip::address_v4({sa.ip.bytes[0], sa.ip.bytes[1], sa.ip.bytes[2], sa.ip.bytes[3]});
      }
      endpoint = asio::ip::tcp::endpoint(ip, sa.port);
      break;
    }
    case UsbmuxdAddr::Kind::UnixSocket:
      // sun_path must hold the path plus its terminating NUL, so a path of exactly
      // sizeof(sun_path) bytes is refused.
      if (addr.path().empty() || addr.path().size() >= sizeof(sockaddr_un{}.sun_path))
        co_return support::unexpected(IoError::with_message(
            IoErrorKind::InvalidInput, "usbmuxd socket path is empty or too long"));
      endpoint = asio::local::stream_protocol::endpoint(addr.path());
      break;
    case UsbmuxdAddr::Kind::Invalid:
      co_return support::unexpected(IoError::with_message(
          IoErrorKind::InvalidInput,
          "USBMUXD_SOCKET_ADDRESS must be \"UNIX:/path\" or \"host:port\", not " +
              debug_quoted(addr.path())));
  }
  // Opened here rather than by asio, which leaves the descriptor open across exec: a program
  // the application starts must not inherit a live device connection.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                    endpoint.protocol().protocol());
  if (fd < 0) co_return support::unexpected(IoError::os(errno));
  std::error_code assigned;
  socket.assign(endpoint.protocol(), fd, assigned);
  // The socket object does not own fd after a failed assign, so the descriptor is closed by hand.
  if (assigned) {
    ::close(fd);
    co_return support::unexpected(IoError::from_error_code(assigned));
  }
  auto [ec] = co_await socket.async_connect(endpoint, kNoThrow);
  // On a failed connect, the socket is destroyed with this coroutine frame, which closes the
  // descriptor.
  if (ec) co_return support::unexpected(IoError::from_error_code(ec));
  if (addr.kind() == UsbmuxdAddr::Kind::TcpSocket) {
    // Requests go out whole; without this a reply could wait on Nagle's delay.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return std::unique_ptr<DeviceSocket>(std::make_unique<StreamDeviceSocket>(std::move(socket)));
}

}  // namespace mobrix
