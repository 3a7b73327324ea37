/*
 * Converts IP and socket addresses between text and raw network-order bytes using the system's
 * inet_pton and inet_ntop. An IPv6 host is written in brackets so its colons stay apart from the
 * port separator, and SocketAddress::parse expects that same form back.
 */
#include "mobrix/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace mobrix {

IpAddress IpAddress::v4_from(const std::uint8_t* four) {
  IpAddress a;
  std::memcpy(a.bytes.data(), four, 4);
  return a;
}

IpAddress IpAddress::v6_from(const std::uint8_t* sixteen) {
  IpAddress a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), sixteen, 16);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Input longer than the largest textual address is rejected before it is copied into the
  // NUL-terminated string that inet_pton needs.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  std::string host = ip.to_string();
  if (ip.v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon splits host from port. "[::1]:443" gives host "::1" and port 443. "::1:443"
  // gives an unbracketed "::1", which is rejected because an IPv6 host must be bracketed and an
  // IPv4 host must not be.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip || ip->v6 != bracketed) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(value)};
}

}  // namespace mobrix
