/*
 * Builds and renders the library's error values. IoError records an operating-system code, a bare
 * kind, a pre-formatted custom text or a plain message, as selected by its Form. MobrixError is
 * tagged by Kind, and each factory fills the fields for its payload; factories that take a kind
 * assert in debug builds that the kind fits that payload. The debug_text methods turn these into
 * nested strings such as Socket(Kind(WouldBlock)), with names taken from tables indexed by enum
 * value.
 */
#include "mobrix/error.h"

#include <cassert>

#include "support/os_error.h"
#include "support/quote.h"

namespace mobrix {

std::string debug_quoted(std::string_view text) { return support::debug_quoted(text); }

std::string_view io_error_kind_name(IoErrorKind kind) {
  // The list is indexed directly by the enum's value, so it must keep the exact order of
  // IoErrorKind's enumerators; a new kind needs its name inserted at the matching position.
  static constexpr std::string_view kNames[] = {
      "NotFound",
      "PermissionDenied",
      "ConnectionRefused",
      "ConnectionReset",
      "HostUnreachable",
      "NetworkUnreachable",
      "ConnectionAborted",
      "NotConnected",
      "AddrInUse",
      "AddrNotAvailable",
      "NetworkDown",
      "BrokenPipe",
      "AlreadyExists",
      "WouldBlock",
      "InvalidInput",
      "InvalidData",
      "TimedOut",
      "WriteZero",
      "Interrupted",
      "Unsupported",
      "UnexpectedEof",
      "OutOfMemory",
      "Other",
      "Uncategorized",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

IoError IoError::os(int code) {
  // The kind comes from the errno mapping, with Uncategorized for codes the mapping does not know.
  // The code and the system's message are kept for debug_text and raw_os_error.
  IoError e(Form::Os, support::errno_kind_as(code, IoErrorKind::Uncategorized));
  e.code_ = code;
  e.text_ = support::os_error_message(code);
  return e;
}

IoError IoError::simple(IoErrorKind kind) { return IoError(Form::Simple, kind); }

// The inner text is quoted once here, which is why debug_text prints a Custom text exactly as
// stored.
IoError IoError::custom(IoErrorKind kind, std::string_view inner) {
  return custom_debug(kind, debug_quoted(inner));
}

IoError IoError::custom_debug(IoErrorKind kind, std::string inner_debug) {
  IoError e(Form::Custom, kind);
  e.text_ = std::move(inner_debug);
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string_view message) {
  IoError e(Form::Message, kind);
  e.text_ = std::string(message);
  return e;
}

IoError IoError::early_eof() { return custom(IoErrorKind::UnexpectedEof, "early eof"); }

IoError IoError::from_error_code(const std::error_code& ec) {
  std::string_view category = ec.category().name();
  // asio reports system errors in its own category ("asio.system"), with errno values.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      category == "asio.system")
    return os(ec.value());
  // asio reports an orderly end of stream as misc_errors::eof (value 2, category "asio.misc").
  if (category == "asio.misc" && ec.value() == 2) return early_eof();
  // Any other category becomes kind Other, carrying the error code's message as custom text.
  return custom(IoErrorKind::Other, ec.message());
}

std::optional<int> IoError::raw_os_error() const {
  // Only errors created by os carry an OS code; every other form returns nothing.
  if (form_ == Form::Os) return code_;
  return std::nullopt;
}

std::string IoError::debug_text() const {
  std::string kind(io_error_kind_name(kind_));
  switch (form_) {
    case Form::Os:
      return "Os { code: " + std::to_string(code_) + ", kind: " + kind +
             ", message: " + debug_quoted(text_) + " }";
    case Form::Simple: return "Kind(" + kind + ")";
    case Form::Custom: return "Custom { kind: " + kind + ", error: " + text_ + " }";
    case Form::Message: return "Error { kind: " + kind + ", message: " + debug_quoted(text_) + " }";
  }
  // Reached only for a form value outside the four enumerators.
  return kind;
}

std::string UsbmuxdError::debug_text() const {
  switch (kind_) {
    case Kind::ConnectionRefused: return "ConnectionRefused";
    case Kind::BadCommand: return "BadCommand";
    case Kind::BadDevice: return "BadDevice";
    case Kind::BadVersion: return "BadVersion";
    case Kind::MissingField: return "MissingField(" + debug_quoted(text_) + ")";
    case Kind::UnexpectedFieldType: return "UnexpectedFieldType(" + debug_quoted(text_) + ")";
    case Kind::UnknownMessageType: return "UnknownMessageType(" + debug_quoted(text_) + ")";
  }
  // An out-of-range kind renders as an empty string.
  return {};
}

std::string InstallationProxyError::debug_text() const {
  // Any kind other than OperationFailed is rendered as MalformedPackageArchive.
  return std::string(kind_ == Kind::OperationFailed ? "OperationFailed"
                                                    : "MalformedPackageArchive") +
         "(" + debug_quoted(text_) + ")";
}

std::string_view kind_name(MobrixError::Kind kind) {
  static constexpr std::string_view kNames[] = {
      "Socket",
      "PemParseFailed",
      "Tls",
      "TlsBuilderFailed",
      "Timeout",
      "Plist",
      "Utf8",
      "Utf8Error",
      "AddrParseError",
      "NotEnoughBytes",
      "IntegerOverflow",
      "UnexpectedResponse",
      "GetProhibited",
      "UnknownErrorType",
      "InternalError",
      "SessionInactive",
      "InvalidHostID",
      "NoEstablishedConnection",
      "NotFound",
      "ServiceNotFound",
      "DeviceNotFound",
      "DeviceLocked",
      "DeveloperModeNotEnabled",
      "UnsupportedWatchKey",
      "MalformedCommand",
      "CanceledByUser",
      "BadBuildManifest",
      "ImageNotMounted",
      "FfiInvalidArg",
      "FfiInvalidString",
      "FfiBufferTooSmall",
      "Heartbeat",
      "CdTunnel",
      "Usbmuxd",
      "InstallationProxy",
      "ApplicationVerificationFailed",
  };
  // The same order rule applies as for the IoErrorKind table: the index is the enum value, so this
  // list must match MobrixError::Kind entry for entry.
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {
using K = MobrixError::Kind;
// Lists the kinds that MobrixError::of may build. It is marked maybe_unused because its only call
// is inside assert, which disappears when NDEBUG is defined.
[[maybe_unused]] bool has_no_payload(K k) {
  switch (k) {
    case K::Timeout:
    case K::Utf8Error:
    case K::IntegerOverflow:
    case K::GetProhibited:
    case K::SessionInactive:
    case K::InvalidHostID:
    case K::NoEstablishedConnection:
    case K::NotFound:
    case K::ServiceNotFound:
    case K::DeviceNotFound:
    case K::DeviceLocked:
    case K::DeveloperModeNotEnabled:
    case K::UnsupportedWatchKey:
    case K::MalformedCommand:
    case K::CanceledByUser:
    case K::BadBuildManifest:
    case K::ImageNotMounted:
    case K::FfiInvalidArg:
    case K::FfiInvalidString: return true;
    default: return false;
  }
}
}  // namespace

MobrixError MobrixError::of(Kind kind) {
  // Kinds that carry data must go through their own factory; this check exists only in builds
  // without NDEBUG.
  assert(has_no_payload(kind));
  return MobrixError(kind);
}

MobrixError MobrixError::socket(IoError error) {
  MobrixError e(Kind::Socket);
  e.io_ = std::move(error);
  return e;
}

MobrixError MobrixError::library(Kind kind, std::string library_debug) {
  assert(kind == Kind::PemParseFailed || kind == Kind::Tls || kind == Kind::TlsBuilderFailed ||
         kind == Kind::Plist || kind == Kind::AddrParseError);
  MobrixError e(kind);
  e.text_ = std::move(library_debug);
  return e;
}

// first_ is shared between kinds: here it holds valid_up_to, and for NotEnoughBytes and
// FfiBufferTooSmall it holds the first size.
MobrixError MobrixError::utf8(std::vector<std::uint8_t> bytes, std::size_t valid_up_to,
                              std::optional<std::uint8_t> error_len) {
  MobrixError e(Kind::Utf8);
  e.bytes_ = std::move(bytes);
  e.first_ = valid_up_to;
  e.error_len_ = error_len;
  return e;
}

MobrixError MobrixError::with_text(Kind kind, std::string text) {
  assert(kind == Kind::UnexpectedResponse || kind == Kind::UnknownErrorType ||
         kind == Kind::InternalError || kind == Kind::ApplicationVerificationFailed);
  MobrixError e(kind);
  e.text_ = std::move(text);
  return e;
}

MobrixError MobrixError::with_sizes(Kind kind, std::size_t first, std::size_t second) {
  assert(kind == Kind::NotEnoughBytes || kind == Kind::FfiBufferTooSmall);
  MobrixError e(kind);
  e.first_ = first;
  e.second_ = second;
  return e;
}

MobrixError MobrixError::heartbeat(HeartbeatError error) {
  MobrixError e(Kind::Heartbeat);
  // Only the enumerator's numeric value is stored, in sub_; debug_text reads 0 as SleepyTime and
  // any other value as Timeout.
  e.sub_ = static_cast<std::uint8_t>(error);
  return e;
}

MobrixError MobrixError::cd_tunnel(CdTunnelError error) {
  MobrixError e(Kind::CdTunnel);
  // Stored the same way as for heartbeat errors. debug_text indexes a three-name table with sub_,
  // so only the values 0 to 2 render.
  e.sub_ = static_cast<std::uint8_t>(error);
  return e;
}

MobrixError MobrixError::usbmuxd(UsbmuxdError error) {
  MobrixError e(Kind::Usbmuxd);
  e.usbmuxd_ = std::move(error);
  return e;
}

MobrixError MobrixError::installation_proxy(InstallationProxyError error) {
  MobrixError e(Kind::InstallationProxy);
  e.proxy_ = std::move(error);
  return e;
}

std::string MobrixError::debug_text() const {
  std::string name(kind_name(kind_));
  auto wrap = [&](const std::string& payload) { return name + "(" + payload + ")"; };
  switch (kind_) {
    case Kind::Socket: return wrap(io_->debug_text());
    case Kind::PemParseFailed:
    case Kind::Tls:
    case Kind::TlsBuilderFailed:
    case Kind::Plist:
    case Kind::AddrParseError: return wrap(text_);
    case Kind::Utf8: {
      // Bytes are listed in decimal. For example, bytes {104, 255} with valid_up_to 1 and
      // error_len 1 render as Utf8(FromUtf8Error { bytes: [104, 255], error: Utf8Error {
      // valid_up_to: 1, error_len: Some(1) } }).
      std::string bytes = "[";
      for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i) bytes += ", ";
        bytes += std::to_string(bytes_[i]);
      }
      bytes += "]";
      std::string len = error_len_ ? "Some(" + std::to_string(*error_len_) + ")" : "None";
      return wrap("FromUtf8Error { bytes: " + bytes + ", error: Utf8Error { valid_up_to: " +
                  std::to_string(first_) + ", error_len: " + len + " } }");
    }
    case Kind::UnexpectedResponse:
    case Kind::UnknownErrorType:
    case Kind::InternalError:
    case Kind::ApplicationVerificationFailed: return wrap(debug_quoted(text_));
    case Kind::NotEnoughBytes:
    case Kind::FfiBufferTooSmall:
      // The first size is printed, then the second: with_sizes(NotEnoughBytes, 4, 2) renders as
      // NotEnoughBytes(4, 2).
      return wrap(std::to_string(first_) + ", " + std::to_string(second_));
    case Kind::Heartbeat: return wrap(sub_ == 0 ? "SleepyTime" : "Timeout");
    case Kind::CdTunnel: {
      static constexpr const char* kNames[] = {"PacketTooShort", "InvalidMagic", "SizeMismatch"};
      return wrap(kNames[sub_]);
    }
    case Kind::Usbmuxd: return wrap(usbmuxd_->debug_text());
    case Kind::InstallationProxy: return wrap(proxy_->debug_text());
    // Kinds without a payload print their bare name, for example DeviceLocked.
    default: return name;
  }
}

}  // namespace mobrix
