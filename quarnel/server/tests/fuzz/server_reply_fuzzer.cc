// ADB server replies: any bytes after a request give a status, hex lengths and bodies or an
// error; never a crash or an allocation beyond what a hex length can announce.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarnel/server/tcp_server_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // the whole reply waits in the socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  quarnel::TcpServerTransport transport(quarnel::Ipv4SocketAddress{});
  transport.adopt(quarnel::TcpStream(fds[0]));
  auto body = transport.send_request_with_reply(quarnel::ADBHostCommand::version(), true);
  if (body && body->size() > 0xFFFF) __builtin_trap();
  // What follows, read as further replies until the bytes run out or make no sense.
  for (int i = 0; i < 64; ++i) {
    if (!transport.read_status()) break;
    auto length = transport.read_hex_length();
    if (!length) break;
    if (*length > 0xFFFF) __builtin_trap();
  }
  ::close(fds[1]);
  return 0;
}
