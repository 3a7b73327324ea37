/*
 * Maps errno values onto ErrnoKind and formats each value's system message with the code appended.
 */
#include "support/os_error.h"

#include <cerrno>
#include <system_error>

namespace support {

ErrnoKind errno_kind(int code) {
  switch (code) {
    // EPERM and EACCES both map to PermissionDenied; any code not listed, including 0, is
    // Uncategorized.
    case EPERM:
    case EACCES: return ErrnoKind::PermissionDenied;
    case ENOENT: return ErrnoKind::NotFound;
    case EINTR: return ErrnoKind::Interrupted;
    case EAGAIN: return ErrnoKind::WouldBlock;
    case ENOMEM: return ErrnoKind::OutOfMemory;
    case EEXIST: return ErrnoKind::AlreadyExists;
    case EINVAL: return ErrnoKind::InvalidInput;
    case EPIPE: return ErrnoKind::BrokenPipe;
    case ENOSYS: return ErrnoKind::Unsupported;
    case EADDRINUSE: return ErrnoKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrnoKind::AddrNotAvailable;
    case ENETDOWN: return ErrnoKind::NetworkDown;
    case ENETUNREACH: return ErrnoKind::NetworkUnreachable;
    case ECONNABORTED: return ErrnoKind::ConnectionAborted;
    case ECONNRESET: return ErrnoKind::ConnectionReset;
    case ENOTCONN: return ErrnoKind::NotConnected;
    case ETIMEDOUT: return ErrnoKind::TimedOut;
    case ECONNREFUSED: return ErrnoKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrnoKind::HostUnreachable;
    default: return ErrnoKind::Uncategorized;
  }
}

// The text comes from the standard library's system category, so it follows the platform's own
// wording.
std::string os_error_message(int code) { return std::system_category().message(code); }

// The code is appended in decimal, in parentheses after the message.
std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace support
