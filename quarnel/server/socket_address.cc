/*
 * Formats and parses "a.b.c.d:port" addresses and finds the default server address, with
 * ANDROID_ADB_SERVER_PORT able to override the port. Both parsers share one strict decimal reader,
 * so signs, blanks and out-of-range values are refused the same way whether they come from text or
 * from the environment.
 */
#include "quarnel/server/socket_address.h"

#include <charconv>
#include <cstdlib>

namespace quarnel {

std::string Ipv4SocketAddress::to_string() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

namespace {

// Decimal digits only, no sign, no blanks, value <= max.
bool parse_decimal(std::string_view text, unsigned max, unsigned& out) {
  // Five digits is the most any value up to 65535 needs, so longer text is refused before
  // conversion and a long run of digits can never overflow `unsigned`.
  if (text.empty() || text.size() > 5) return false;
  // Each character must be a digit, so "+80", "-1" and " 80" all fail here.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

}  // namespace

Result<Ipv4SocketAddress> parse_socket_address(std::string_view text) {
  const auto bad = [] { return fail(ADBError::addr_parse("invalid socket address syntax")); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  Ipv4SocketAddress address;
  std::string_view host = text.substr(0, colon);
  // Each pass takes the text up to the next dot. Traced: "1.2.3" runs out of dots at the third
  // part and fails; "1.2.3.4.5" still holds a dot at the fourth part and fails.
  for (int i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if ((i < 3 && dot == std::string_view::npos) || (i == 3 && host.find('.') != host.npos))
      return bad();
    unsigned octet = 0;
    // A leading zero is refused, so "010" fails while "0" passes.
    if (!parse_decimal(part, 255, octet) || (part.size() > 1 && part[0] == '0')) return bad();
    address.ip[i] = static_cast<uint8_t>(octet);
    if (i < 3) host.remove_prefix(dot + 1);
  }
  unsigned port = 0;
  // Any port from 0 to 65535 is taken here; default_server_address alone refuses 0.
  if (!parse_decimal(text.substr(colon + 1), 65535, port)) return bad();
  address.port = static_cast<uint16_t>(port);
  return address;
}

Result<Ipv4SocketAddress> default_server_address() {
  Ipv4SocketAddress address;  // 127.0.0.1:5037
  const char* value = std::getenv("ANDROID_ADB_SERVER_PORT");
  if (value == nullptr) return address;
  unsigned port = 0;
  // For example "5038" gives port 5038, while "0", "65536", "" and " 5037" each fail.
  if (!parse_decimal(value, 65535, port) || port == 0)
    return fail(ADBError::addr_parse("ANDROID_ADB_SERVER_PORT is not a port number (1-65535)"));
  address.port = static_cast<uint16_t>(port);
  return address;
}

}  // namespace quarnel
