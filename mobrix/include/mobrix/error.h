// The one error type of the iOS device link, and the I/O error that its Socket variant carries.
//
// The application core shows an iOS failure to the user as MobrixError::debug_text(), so that
// text is part of the program's interface: each variant prints as its name, followed by its
// payload's debug text in parentheses when it has one (see debug_text()). Errors are cheap,
// movable values; nothing in the device link throws them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/expected.h"

namespace mobrix {

// What went wrong with an I/O operation, by the names that the error texts print.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O error in one of four forms, each with its own debug text:
//   os(code)             Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
//   simple(kind)         Kind(TimedOut)
//   custom(kind, inner)  Custom { kind: UnexpectedEof, error: "early eof" }
//   with_message(kind,m) Error { kind: InvalidInput, message: "..." }
class IoError {
 public:
  static IoError os(int code);
  static IoError simple(IoErrorKind kind);
  // `inner` is quoted as a text in the debug form.
  static IoError custom(IoErrorKind kind, std::string_view inner);
  // `inner_debug` is another library's error already in its debug form (a TLS error, say).
  static IoError custom_debug(IoErrorKind kind, std::string inner_debug);
  static IoError with_message(IoErrorKind kind, std::string_view message);
  // The stream ended before a whole frame or packet arrived.
  static IoError early_eof();
  // A system or asio error code: system and generic codes become os(), an end of stream
  // becomes early_eof(), anything else a custom error holding the code's message.
  static IoError from_error_code(const std::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const;
  std::string debug_text() const;

 private:
  enum class Form : std::uint8_t { Os, Simple, Custom, Message };
  IoError(Form form, IoErrorKind kind) : form_(form), kind_(kind) {}
  Form form_;
  IoErrorKind kind_;
  int code_ = 0;
  std::string text_;  // Custom: the inner error's debug text; Message: the message
};

// A refusal by usbmuxd, the payload of MobrixError::Kind::Usbmuxd.
class UsbmuxdError {
 public:
  enum class Kind : std::uint8_t {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,
    UnexpectedFieldType,
    UnknownMessageType,
  };
  explicit UsbmuxdError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // the last three variants only
  std::string debug_text() const;

 private:
  Kind kind_;
  std::string text_;
};

// A failure reported by the installation proxy, the payload of Kind::InstallationProxy.
class InstallationProxyError {
 public:
  enum class Kind : std::uint8_t { OperationFailed, MalformedPackageArchive };
  InstallationProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string debug_text() const;

 private:
  Kind kind_;
  std::string text_;
};

class MobrixError {
 public:
  // In declared order; the names are the ones debug_text() prints.
  enum class Kind : std::uint8_t {
    Socket,
    PemParseFailed,
    Tls,
    TlsBuilderFailed,
    Timeout,
    Plist,
    Utf8,
    Utf8Error,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    UnexpectedResponse,
    GetProhibited,
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    Heartbeat,
    CdTunnel,
    Usbmuxd,
    InstallationProxy,
    ApplicationVerificationFailed,
  };
  enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
  enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

  // A variant without payload (Timeout, GetProhibited, DeviceLocked, ...). Asserts that
  // `kind` has none.
  static MobrixError of(Kind kind);
  static MobrixError socket(IoError error);
  // The variants that carry another library's error hold that error's debug text:
  // PemParseFailed, Tls, TlsBuilderFailed, Plist, AddrParseError.
  static MobrixError library(Kind kind, std::string library_debug);
  static MobrixError plist(std::string plist_error_debug) {
    return library(Kind::Plist, std::move(plist_error_debug));
  }
  // Bytes that are not UTF-8: `valid_up_to` good bytes, then a bad sequence of `error_len`
  // bytes (none when the text ends inside a sequence).
  static MobrixError utf8(std::vector<std::uint8_t> bytes, std::size_t valid_up_to,
                          std::optional<std::uint8_t> error_len);
  // The text variants: UnexpectedResponse, UnknownErrorType, InternalError,
  // ApplicationVerificationFailed.
  static MobrixError with_text(Kind kind, std::string text);
  static MobrixError unexpected_response(std::string text) {
    return with_text(Kind::UnexpectedResponse, std::move(text));
  }
  // NotEnoughBytes and FfiBufferTooSmall.
  static MobrixError with_sizes(Kind kind, std::size_t first, std::size_t second);
  static MobrixError heartbeat(HeartbeatError error);
  static MobrixError cd_tunnel(CdTunnelError error);
  static MobrixError usbmuxd(UsbmuxdError error);
  static MobrixError installation_proxy(InstallationProxyError error);

  Kind kind() const { return kind_; }
  // The text payload, or the library error's debug text; empty for other variants.
  const std::string& text() const { return text_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const UsbmuxdError* usbmuxd_error() const { return usbmuxd_ ? &*usbmuxd_ : nullptr; }
  const InstallationProxyError* installation_proxy_error() const {
    return proxy_ ? &*proxy_ : nullptr;
  }

  // One line, no trailing newline: NoEstablishedConnection, Usbmuxd(BadDevice),
  // UnexpectedResponse("missing Value in GetValue response"), NotEnoughBytes(4, 2),
  // Socket(Custom { kind: UnexpectedEof, error: "early eof" }).
  std::string debug_text() const;

 private:
  explicit MobrixError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
  std::optional<UsbmuxdError> usbmuxd_;
  std::optional<InstallationProxyError> proxy_;
  std::size_t first_ = 0, second_ = 0;
  std::uint8_t sub_ = 0;                   // HeartbeatError or CdTunnelError
  std::vector<std::uint8_t> bytes_;        // Utf8
  std::optional<std::uint8_t> error_len_;  // Utf8
};

std::string_view kind_name(MobrixError::Kind kind);

// A text in the quoted debug form: "a\"b\n" with backslash escapes; printable characters,
// non-ASCII letters among them, as they are; others as \u{hex}.
std::string debug_quoted(std::string_view text);

template <class T>
using Result = support::expected<T, MobrixError>;
using support::unexpected;

}  // namespace mobrix
