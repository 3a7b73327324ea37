// The one error type of the Android bridge client and the result alias over it.
//
// Every fallible operation of the library returns `quarnel::Result<T>`. What users see is
// `display()`: the application shows it as a phone's note or a command's error. The variant
// names and their display texts are fixed; wrapped variants carry the display text of the
// foreign error they came from (operating system, OpenSSL, parsers), unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/expected.h"

namespace quarnel {

// Kinds of operating-system I/O errors, as far as this library tells them apart.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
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
};

// An I/O error: a kind and a text. Displays as exactly its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError make(IoErrorKind kind, std::string message) {
    return IoError{kind, std::move(message)};
  }
  // From an errno value: the kind it maps to and the system's text, e.g.
  // "Connection refused (os error 111)".
  static IoError from_errno(int error_number);

  const std::string& display() const { return message; }
  std::string debug() const;
};

const char* io_error_kind_name(IoErrorKind kind);

// USB error kinds, one per libusb return code (see `usb_error_kind_from_code`).
enum class UsbErrorKind {
  Io,            // -1
  InvalidParam,  // -2
  Access,        // -3
  NoDevice,      // -4
  NotFound,      // -5
  Busy,          // -6
  Timeout,       // -7
  Overflow,      // -8
  Pipe,          // -9
  Interrupted,   // -10
  NoMem,         // -11
  NotSupported,  // -12
  BadDescriptor,
  Other,
};

UsbErrorKind usb_error_kind_from_code(int libusb_code);
const char* usb_error_kind_name(UsbErrorKind kind);     // debug name, e.g. "Timeout"
const char* usb_error_kind_display(UsbErrorKind kind);  // e.g. "Operation timed out"

class ADBError {
 public:
  // In declared order; the names are part of the debug form.
  enum class Kind {
    IOError,
    CannotStartServer,
    ADBShellV2ParseError,
    ADBRequestFailed,
    UnknownResponseType,
    WrongResponseReceived,
    UnknownDeviceState,
    Utf8StrError,
    Utf8FromBytesError,
    AddrParseError,
    RegexError,
    RegexParsingError,
    ParseIntError,
    ConversionError,
    IntegerConversionError,
    ADBShellNotSupported,
    DeviceNotFound,
    ADBDeviceNotPaired,
    RemountError,
    UnimplementedFramebufferImageVersion,
    NoHomeDirectory,
    UsbError,
    DeviceBusy,
    USBDeviceNotFound,
    USBNoDescriptorFound,
    InvalidIntegrity,
    Base64DecodeError,
    Base64EncodeError,
    RSAError,
    TryFromSliceError,
    WrongFileExtension,
    RsaPkcs8Error,
    CertificateGenerationError,
    TLSError,
    PemCertError,
    PoisonError,
    UpgradeError,
    SendError,
    UnknownTransport,
    UnknownFileMode,
    ParseDateError,
    StatResponseError,
  };
  static constexpr int kKindCount = 42;

  // Which way an integer conversion overflowed (`IntegerConversionError`).
  enum class IntOverflow { TooLarge, TooSmall };

  // --- Factories, one per variant. ---
  static ADBError io(IoError error);
  static ADBError io(IoErrorKind kind, std::string message) {
    return io(IoError{kind, std::move(message)});
  }
  static ADBError cannot_start_server(std::string path, IoError source);
  static ADBError shell_v2_parse(std::string text) {
    return text_(Kind::ADBShellV2ParseError, std::move(text));
  }
  static ADBError request_failed(std::string text) {
    return text_(Kind::ADBRequestFailed, std::move(text));
  }
  static ADBError unknown_response_type(std::string text) {
    return text_(Kind::UnknownResponseType, std::move(text));
  }
  static ADBError wrong_response(std::string received, std::string expected);
  static ADBError unknown_device_state(std::string text) {
    return text_(Kind::UnknownDeviceState, std::move(text));
  }
  // Wrapped foreign errors: `text` is the foreign error's own display text.
  static ADBError utf8_str(std::string text) { return text_(Kind::Utf8StrError, std::move(text)); }
  static ADBError utf8_from_bytes(std::string text) {
    return text_(Kind::Utf8FromBytesError, std::move(text));
  }
  static ADBError addr_parse(std::string text) {
    return text_(Kind::AddrParseError, std::move(text));
  }
  static ADBError regex(std::string text) { return text_(Kind::RegexError, std::move(text)); }
  static ADBError regex_parsing() { return ADBError(Kind::RegexParsingError); }
  static ADBError parse_int(std::string text) {
    return text_(Kind::ParseIntError, std::move(text));
  }
  static ADBError conversion() { return ADBError(Kind::ConversionError); }
  static ADBError integer_conversion(IntOverflow which);
  static ADBError shell_not_supported() { return ADBError(Kind::ADBShellNotSupported); }
  static ADBError device_not_found(std::string text) {
    return text_(Kind::DeviceNotFound, std::move(text));
  }
  static ADBError device_not_paired() { return ADBError(Kind::ADBDeviceNotPaired); }
  static ADBError remount(std::string text) { return text_(Kind::RemountError, std::move(text)); }
  static ADBError unimplemented_framebuffer_version(uint32_t version);
  static ADBError no_home_directory() { return ADBError(Kind::NoHomeDirectory); }
  static ADBError usb(UsbErrorKind kind);
  static ADBError device_busy() { return ADBError(Kind::DeviceBusy); }
  static ADBError usb_device_not_found(uint16_t vendor_id, uint16_t product_id);
  static ADBError usb_no_descriptor_found() { return ADBError(Kind::USBNoDescriptorFound); }
  static ADBError invalid_integrity(uint32_t computed, uint32_t header_value);
  static ADBError base64_decode(std::string text) {
    return text_(Kind::Base64DecodeError, std::move(text));
  }
  static ADBError base64_encode(std::string text) {
    return text_(Kind::Base64EncodeError, std::move(text));
  }
  static ADBError rsa(std::string text) { return text_(Kind::RSAError, std::move(text)); }
  static ADBError try_from_slice() { return ADBError(Kind::TryFromSliceError); }
  static ADBError wrong_file_extension(std::string text) {
    return text_(Kind::WrongFileExtension, std::move(text));
  }
  static ADBError rsa_pkcs8(std::string pkcs8_text) {
    return text_(Kind::RsaPkcs8Error, std::move(pkcs8_text));
  }
  static ADBError certificate_generation(std::string text) {
    return text_(Kind::CertificateGenerationError, std::move(text));
  }
  static ADBError tls(std::string text) { return text_(Kind::TLSError, std::move(text)); }
  static ADBError pem_cert(std::string text) { return text_(Kind::PemCertError, std::move(text)); }
  static ADBError poison() { return ADBError(Kind::PoisonError); }
  static ADBError upgrade(std::string text) { return text_(Kind::UpgradeError, std::move(text)); }
  static ADBError send() { return ADBError(Kind::SendError); }
  static ADBError unknown_transport(std::string text) {
    return text_(Kind::UnknownTransport, std::move(text));
  }
  static ADBError unknown_file_mode(uint32_t mode);
  static ADBError parse_date(std::string text) {
    return text_(Kind::ParseDateError, std::move(text));
  }
  static ADBError stat_response(std::string text) {
    return text_(Kind::StatResponseError, std::move(text));
  }

  Kind kind() const { return kind_; }

  // The text users see.
  std::string display() const;
  // Variant name with its payload, e.g. `UsbError(Timeout)`, `ADBRequestFailed("x")`.
  std::string debug() const;
  // Display text of the underlying cause (CannotStartServer: its source; UsbError: the kind's
  // text; RsaPkcs8Error: the PKCS#8 text), or nothing.
  std::optional<std::string> source_display() const;

  // Payload access; meaningful only for the variants that carry it.
  const std::string& text() const { return text_a_; }         // most text variants; path
  const std::string& second_text() const { return text_b_; }  // WrongResponseReceived: expected
  const IoError& io_error() const { return io_; }             // IOError, CannotStartServer
  UsbErrorKind usb_kind() const { return usb_; }
  uint32_t first_number() const { return num_a_; }
  uint32_t second_number() const { return num_b_; }
  IntOverflow int_overflow() const { return overflow_; }

 private:
  explicit ADBError(Kind kind) : kind_(kind) {}
  static ADBError text_(Kind kind, std::string text) {
    ADBError e(kind);
    e.text_a_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string text_a_;
  std::string text_b_;
  IoError io_;
  UsbErrorKind usb_ = UsbErrorKind::Other;
  uint32_t num_a_ = 0;
  uint32_t num_b_ = 0;
  IntOverflow overflow_ = IntOverflow::TooLarge;
};

const char* adb_error_kind_name(ADBError::Kind kind);

template <class T>
using Result = support::expected<T, ADBError>;

inline support::unexpected<ADBError> fail(ADBError error) {
  return support::unexpected<ADBError>(std::move(error));
}

}  // namespace quarnel
