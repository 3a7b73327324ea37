/*
 * Builds usbmuxd addresses, each a TCP socket address, a Unix socket path, or an Invalid value
 * that keeps the text that failed to parse. It also renders them as debug text. default_addr
 * parses the environment variable when it is set and non-empty, and otherwise uses the default
 * Unix path.
 */
#include <cstdlib>

#include "mobrix/usbmuxd.h"

namespace mobrix {

UsbmuxdAddr UsbmuxdAddr::tcp(SocketAddress address) {
  UsbmuxdAddr a;
  a.kind_ = Kind::TcpSocket;
  a.tcp_ = address;
  return a;
}

UsbmuxdAddr UsbmuxdAddr::unix_socket(std::string path) {
  UsbmuxdAddr a;
  a.kind_ = Kind::UnixSocket;
  a.text_ = std::move(path);
  return a;
}

UsbmuxdAddr UsbmuxdAddr::parse(std::string_view text) {
  // A bare "UNIX:" with no path skips this branch. It is not a socket address either, so it ends
  // as Invalid.
  if (text.starts_with("UNIX:") && text.size() > 5) return unix_socket(std::string(text.substr(5)));
  if (auto sa = SocketAddress::parse(text)) return tcp(*sa);
  UsbmuxdAddr a;
  a.kind_ = Kind::Invalid;
  a.text_ = std::string(text);
  return a;
}

UsbmuxdAddr UsbmuxdAddr::default_addr() {
  // A variable that is set but empty is treated as unset.
  if (const char* value = std::getenv(std::string(kEnvironmentVariable).c_str()); value && *value)
    return parse(value);
  return unix_socket(std::string(kDefaultUnixPath));
}

std::string UsbmuxdAddr::debug_text() const {
  switch (kind_) {
    case Kind::TcpSocket: return "TcpSocket(" + tcp_.to_string() + ")";
    case Kind::UnixSocket: return "UnixSocket(" + debug_quoted(text_) + ")";
    case Kind::Invalid: return "Invalid(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace mobrix
