// Shell protocol v2 packets from the ADB server: any bytes give standard output, standard
// error and an exit code, or an error; never more output than input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "quarnel/server/tcp_server_transport.h"
#include "quarnel/server_device/adb_server_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // the whole stream waits in the socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  quarnel::TcpStream stream(fds[0]);
  quarnel::BufferSink out, err;
  // Standard error on its own sink, then mixed into standard output, as callers pass them.
  (void)quarnel::ADBServerDevice::shell_v2(stream, &out, (size & 1) ? &err : nullptr);
  if (out.bytes().size() + err.bytes().size() > size) __builtin_trap();
  return 0;
}
