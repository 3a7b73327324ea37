// The endpoint texts of forwarding requests, checked alike by both kinds of device before
// anything is sent. The phone and the ADB server read ';' as the separator of a request's two
// endpoints and NUL as its end, so a text holding either (or any other control byte) could
// name an endpoint of its own: "tcp:9300;localfilesystem:/x" as one `remote` would have the
// server connect the phone to a local socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/adb_error.h"

namespace quarnel {

inline ADBError unsupported_host_endpoint(std::string_view text) {
  return ADBError::request_failed("unsupported host endpoint '" + std::string(text) +
                                  "', expected tcp:<port>");
}

// The option word that the server reads before a forward's local side, and the phone before a
// reverse's remote side ("host:forward:norebind:tcp:0;..."): in that place it is taken as the
// option, not as part of the endpoint, so the endpoint in force is not the text given.
inline constexpr std::string_view kNoRebindOption = "norebind:";

// Refuses an empty text, a text with ';', NUL or another control byte (below 0x20, and 0x7f),
// and one that begins with the option word, which names no endpoint wherever it stands. An
// empty remote would open an empty service on every forwarded connection, which the phone
// refuses each time, while the call itself seemed to succeed.
inline Result<void> check_endpoint_text(std::string_view text) {
  if (text.empty() || text.starts_with(kNoRebindOption))
    return fail(unsupported_host_endpoint(text));
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ';' || byte < 0x20 || byte == 0x7f) return fail(unsupported_host_endpoint(text));
  }
  return {};
}

// "tcp:<port>": the port in plain decimal, 0..65535 (0: any free port), with no sign and no
// leading zero. The text is handed back as the endpoint in force, so it must be the one form
// the server and the phone read as that port: "tcp:00" is port 0 to them, not a port named 00.
inline Result<uint16_t> parse_host_endpoint(std::string_view text) {
  constexpr std::string_view kPrefix = "tcp:";
  if (!text.starts_with(kPrefix)) return fail(unsupported_host_endpoint(text));
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0'))
    return fail(unsupported_host_endpoint(text));
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(unsupported_host_endpoint(text));
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return fail(unsupported_host_endpoint(text));
  return static_cast<uint16_t>(value);
}

// The local side of a forward through an ADB server: a "tcp:" port as above; any other kind of
// endpoint keeps the server's own meaning ("localabstract:x", "localfilesystem:/path", ...).
inline Result<void> check_server_local_endpoint(std::string_view text) {
  if (auto checked = check_endpoint_text(text); !checked) return checked;
  if (text.starts_with("tcp:")) {
    if (auto port = parse_host_endpoint(text); !port) return fail(port.error());
  }
  return {};
}

}  // namespace quarnel
