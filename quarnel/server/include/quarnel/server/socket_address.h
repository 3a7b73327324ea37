// IPv4 socket addresses of ADB servers, and the address every ADB client uses by default.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "quarnel/adb_error.h"

namespace quarnel {

struct Ipv4SocketAddress {
  std::array<uint8_t, 4> ip{127, 0, 0, 1};
  uint16_t port = 5037;

  // 127.x.x.x: a server on this machine.
  bool is_loopback() const { return ip[0] == 127; }
  // 0.0.0.0: connecting to it reaches this machine too.
  bool is_unspecified() const { return ip == std::array<uint8_t, 4>{0, 0, 0, 0}; }
  // "a.b.c.d:port".
  std::string to_string() const;

  friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

inline constexpr uint16_t kDefaultAdbServerPort = 5037;

// Parses "a.b.c.d:port" (decimal octets and port); `AddrParseError` otherwise.
Result<Ipv4SocketAddress> parse_socket_address(std::string_view text);

// 127.0.0.1 with the port of ANDROID_ADB_SERVER_PORT when that variable is set (as every ADB
// client honours it), else 5037. A set value that is not a port number in 1..65535 fails with
// `AddrParseError` naming the variable, rather than silently reaching another server.
Result<Ipv4SocketAddress> default_server_address();

}  // namespace quarnel
