// Bytes per second through a forwarded port: a local client sends 50 MB to the fake phone's
// echo service and reads them back at the same time. Three roads to the same fake phone, in
// one run: our USB device's relay (loopback bulk carriage), our server device's forward through
// Debian's adb server, and `adb forward` of the adb program itself.
// Run: build/quarnel/bench/quarnel_forward_bench [megabytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "adb_peer.h"
#include "message_devices/adb_message_device_internal.h"
#include "quarnel/server_device/adb_server_device.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Seconds for `total` bytes out and back through 127.0.0.1:port; negative on failure.
double echo_seconds(uint16_t port, size_t total) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> chunk(256 * 1024, 'x');
    size_t sent = 0;
    while (sent < total) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> buffer(1 << 20);
  size_t received = 0;
  while (received < total) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return received == total ? seconds : -1;
}

uint16_t port_of(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(4)));
}

int run(size_t megabytes) {
  const size_t total = megabytes * 1000 * 1000;
  testing::FakePhone phone(R"({"commands": {}})");
  testing::RealAdbServer server;
  if (!testing::attach(server, phone, "device")) {
    std::fprintf(stderr, "the fake phone did not attach to the adb server\n");
    return 1;
  }
  double usb = -1, ours = -1, theirs = -1;
  {
    auto link = connect_tcp_bulk_link(phone.port());
    if (!link) return 1;
    auto device =
        open_with_transport(USBTransport::over_link(std::move(*link)), server.home() + "/no-key");
    if (!device) {
      std::fprintf(stderr, "%s\n", device.error().display().c_str());
      return 1;
    }
    auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
    if (endpoint) usb = echo_seconds(port_of(*endpoint), total);
  }
  {
    ADBServerDevice device(phone.serial(), server.address());
    auto endpoint = device.forward("tcp:8000", "tcp:0");
    if (endpoint) ours = echo_seconds(port_of(*endpoint), total);
    if (endpoint) (void)device.forward_remove(*endpoint);
  }
  {
    const uint16_t port = testkit::free_port();
    auto done =
        server.adb({"-s", phone.serial(), "forward", "tcp:" + std::to_string(port), "tcp:8000"});
    if (done.status == 0) theirs = echo_seconds(port, total);
  }
  auto rate = [&](double s) { return s > 0 ? total / s / 1e6 : 0.0; };
  std::printf("%zu MB out and back through a forwarded port\n", megabytes);
  std::printf("  USB device relay (loopback seam):   %8.1f MB/s\n", rate(usb));
  std::printf("  server device forward (adb server): %8.1f MB/s\n", rate(ours));
  std::printf("  adb forward (the adb program):      %8.1f MB/s\n", rate(theirs));
  if (theirs > 0) {
    std::printf("  ratio USB relay / adb forward:      %8.2f\n", rate(usb) / rate(theirs));
    std::printf("  ratio server device / adb forward:  %8.2f\n", rate(ours) / rate(theirs));
  }
  return usb > 0 && ours > 0 && theirs > 0 ? 0 : 1;
}

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) { return quarnel::run(argc > 1 ? std::stoul(argv[1]) : 50); }
