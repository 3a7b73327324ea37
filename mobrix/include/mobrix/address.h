// IP addresses and socket addresses in the text forms that the device link prints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mobrix {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4

  static IpAddress v4_from(const std::uint8_t* four);
  static IpAddress v6_from(const std::uint8_t* sixteen);
  // An IPv4 dotted quad or an IPv6 text (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  // 192.168.1.5, fe80::1
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // 127.0.0.1:27015, [::1]:27015
  std::string to_string() const;
  // "host:port" with an IP literal host, IPv6 in brackets.
  static std::optional<SocketAddress> parse(std::string_view text);
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace mobrix
