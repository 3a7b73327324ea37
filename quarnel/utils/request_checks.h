// Checks of a caller's text before it goes to a phone or an ADB server, shared by both kinds of
// device. Whatever reads it there reads a C string (a service name, a sync path, a server
// request) and stops at the first NUL, so a text holding one would name another file or
// service than the one given. And a phone reads no message past the payload it offered: it
// drops the whole link instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/adb_error.h"
#include "support/quote.h"

namespace quarnel {

// `what` ("phone path", "local path", "service request", ...) holding a NUL byte: refused with
// `IOError` (InvalidInput), the text shown quoted (cut to its first 100 bytes).
inline Result<void> check_no_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  constexpr size_t kShown = 100;
  std::string shown = support::debug_quoted(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return fail(
      ADBError::io(IoErrorKind::InvalidInput, std::string(what) + " holds a NUL byte: " + shown));
}

// `what` of `bytes` bytes that cannot go in one message to a phone that reads `max_payload`;
// `reader` names that phone when its payload is assumed rather than offered.
inline ADBError longer_than_phone_reads(std::string_view what, size_t bytes, uint32_t max_payload,
                                        std::string_view reader = "the phone") {
  return ADBError::io(IoErrorKind::InvalidInput,
                      std::string(what) + " of " + std::to_string(bytes) +
                          " bytes is longer than the " + std::to_string(max_payload) + " bytes " +
                          std::string(reader) + " reads in one message");
}

// A text the phone opens as a service (with its NUL, one OPEN message) refused when it cannot
// fit the phone's `max_payload`.
inline Result<void> check_fits_open(std::string_view what, std::string_view text,
                                    uint32_t max_payload) {
  if (text.size() + 1 <= max_payload) return {};
  return fail(longer_than_phone_reads(what, text.size() + 1, max_payload));
}

// An empty command opens the phone's interactive shell, which waits for commands that a
// one-shot command never sends.
inline Result<void> check_shell_command(std::string_view command) {
  if (!command.empty()) return {};
  return fail(ADBError::io(IoErrorKind::InvalidInput,
                           "empty shell command: the phone would open an interactive shell"));
}

}  // namespace quarnel
