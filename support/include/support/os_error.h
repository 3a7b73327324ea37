// What an errno value means: its kind, by the names the libraries' error texts print, and its
// text "Connection refused (os error 111)".
#pragma once

#include <string>

namespace support {

// clang-format off
#define SUPPORT_ERRNO_KINDS(X) \
  X(NotFound) \
  X(PermissionDenied) \
  X(ConnectionRefused) \
  X(ConnectionReset) \
  X(HostUnreachable) \
  X(NetworkUnreachable) \
  X(ConnectionAborted) \
  X(NotConnected) \
  X(AddrInUse) \
  X(AddrNotAvailable) \
  X(NetworkDown) \
  X(BrokenPipe) \
  X(AlreadyExists) \
  X(WouldBlock) \
  X(InvalidInput) \
  X(TimedOut) \
  X(Interrupted) \
  X(Unsupported) \
  X(OutOfMemory) \
  X(Uncategorized)
// clang-format on

enum class ErrnoKind {
#define SUPPORT_ERRNO_KIND_ENUMERATOR(name) name,
  SUPPORT_ERRNO_KINDS(SUPPORT_ERRNO_KIND_ENUMERATOR)
#undef SUPPORT_ERRNO_KIND_ENUMERATOR
};

// The one errno map; codes it does not name are Uncategorized.
ErrnoKind errno_kind(int code);

// The kind in a library's own enum, matched by name; `fallback` where the enum has no such name.
template <class Kind>
Kind errno_kind_as(int code, Kind fallback) {
  switch (errno_kind(code)) {
#define SUPPORT_ERRNO_KIND_CASE(name)         \
  case ErrnoKind::name:                       \
    if constexpr (requires { Kind::name; }) { \
      return Kind::name;                      \
    } else {                                  \
      return fallback;                        \
    }
    SUPPORT_ERRNO_KINDS(SUPPORT_ERRNO_KIND_CASE)
#undef SUPPORT_ERRNO_KIND_CASE
  }
  return fallback;
}

// The system's message for `code` ("Connection refused").
std::string os_error_message(int code);
// "Connection refused (os error 111)".
std::string os_error_text(int code);

}  // namespace support
