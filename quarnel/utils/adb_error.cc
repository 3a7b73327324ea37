/*
 * Converts failures into values and text. It maps OS error numbers and USB library status codes to
 * kinds, and gives each I/O, USB and ADB kind a name. ADBError values are built through named
 * constructors, each of which fills only the fields its kind uses (text_a_, text_b_, num_a_,
 * num_b_, io_, usb_, overflow_). display() gives the human message, debug() a structured form led
 * by the kind name, and source_display() the text of a nested cause. The field a constructor fills
 * must be the one display() and debug() read for that kind, or they print a default value.
 */
#include "quarnel/adb_error.h"

#include <cerrno>
#include <string>

#include "support/os_error.h"
#include "support/quote.h"

namespace quarnel {
namespace {

// Anything other than TooLarge is worded as too small, so the enum's second value needs no case of
// its own.
const char* overflow_text(ADBError::IntOverflow which) {
  return which == ADBError::IntOverflow::TooLarge ? "number too large to fit in target type"
                                                  : "number too small to fit in target type";
}

}  // namespace

// The message is always the OS text for the same number, whatever kind is chosen; numbers the
// shared map does not know become Other.
IoError IoError::from_errno(int error_number) {
  // EOPNOTSUPP has always been Unsupported here, beside the shared map's ENOSYS.
  const IoErrorKind kind = error_number == EOPNOTSUPP
                               ? IoErrorKind::Unsupported
                               : support::errno_kind_as(error_number, IoErrorKind::Other);
  return IoError{kind, support::os_error_text(error_number)};
}

// Builds the form `Custom { kind: <name>, error: <message> }`, with the message passed through
// support::debug_quoted, so a NotFound error reads "Custom { kind: NotFound, error: " followed by
// the quoted message and " }".
std::string IoError::debug() const {
  return std::string("Custom { kind: ") + io_error_kind_name(kind) +
         ", error: " + support::debug_quoted(message) + " }";
}

// Returns each enumerator's own spelling; this is the short form used inside IoError::debug().
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value that matches no case, such as one cast from an out-of-range integer.
  return "Other";
}

// Only the negative codes -1 through -12 have their own kinds, so -7 gives Timeout. Zero, positive
// codes and anything below -12 all give Other, and BadDescriptor is never produced here.
UsbErrorKind usb_error_kind_from_code(int code) {
  switch (code) {
    case -1: return UsbErrorKind::Io;
    case -2: return UsbErrorKind::InvalidParam;
    case -3: return UsbErrorKind::Access;
    case -4: return UsbErrorKind::NoDevice;
    case -5: return UsbErrorKind::NotFound;
    case -6: return UsbErrorKind::Busy;
    case -7: return UsbErrorKind::Timeout;
    case -8: return UsbErrorKind::Overflow;
    case -9: return UsbErrorKind::Pipe;
    case -10: return UsbErrorKind::Interrupted;
    case -11: return UsbErrorKind::NoMem;
    case -12: return UsbErrorKind::NotSupported;
    default: return UsbErrorKind::Other;
  }
}

// The short spelling used by ADBError::debug(), as opposed to the sentence from
// usb_error_kind_display.
const char* usb_error_kind_name(UsbErrorKind kind) {
  switch (kind) {
    case UsbErrorKind::Io: return "Io";
    case UsbErrorKind::InvalidParam: return "InvalidParam";
    case UsbErrorKind::Access: return "Access";
    case UsbErrorKind::NoDevice: return "NoDevice";
    case UsbErrorKind::NotFound: return "NotFound";
    case UsbErrorKind::Busy: return "Busy";
    case UsbErrorKind::Timeout: return "Timeout";
    case UsbErrorKind::Overflow: return "Overflow";
    case UsbErrorKind::Pipe: return "Pipe";
    case UsbErrorKind::Interrupted: return "Interrupted";
    case UsbErrorKind::NoMem: return "NoMem";
    case UsbErrorKind::NotSupported: return "NotSupported";
    case UsbErrorKind::BadDescriptor: return "BadDescriptor";
    case UsbErrorKind::Other: return "Other";
  }
  return "Other";
}

// Sentences used by ADBError::display() and source_display() for UsbError.
const char* usb_error_kind_display(UsbErrorKind kind) {
  switch (kind) {
    case UsbErrorKind::Io: return "Input/Output Error";
    case UsbErrorKind::InvalidParam: return "Invalid parameter";
    case UsbErrorKind::Access: return "Access denied (insufficient permissions)";
    case UsbErrorKind::NoDevice: return "No such device (it may have been disconnected)";
    case UsbErrorKind::NotFound: return "Entity not found";
    case UsbErrorKind::Busy: return "Resource busy";
    case UsbErrorKind::Timeout: return "Operation timed out";
    case UsbErrorKind::Overflow: return "Overflow";
    case UsbErrorKind::Pipe: return "Pipe error";
    case UsbErrorKind::Interrupted: return "System call interrupted (perhaps due to signal)";
    case UsbErrorKind::NoMem: return "Insufficient memory";
    case UsbErrorKind::NotSupported:
      return "Operation not supported or unimplemented on this platform";
    case UsbErrorKind::BadDescriptor: return "Malformed descriptor";
    case UsbErrorKind::Other: return "Other error";
  }
  return "Other error";
}

// Supplies the leading name of every ADBError::debug() string; an unlisted value falls back to
// "IOError".
const char* adb_error_kind_name(ADBError::Kind kind) {
  using K = ADBError::Kind;
  switch (kind) {
    case K::IOError: return "IOError";
    case K::CannotStartServer: return "CannotStartServer";
    case K::ADBShellV2ParseError: return "ADBShellV2ParseError";
    case K::ADBRequestFailed: return "ADBRequestFailed";
    case K::UnknownResponseType: return "UnknownResponseType";
    case K::WrongResponseReceived: return "WrongResponseReceived";
    case K::UnknownDeviceState: return "UnknownDeviceState";
    case K::Utf8StrError: return "Utf8StrError";
    case K::Utf8FromBytesError: return "Utf8FromBytesError";
    case K::AddrParseError: return "AddrParseError";
    case K::RegexError: return "RegexError";
    case K::RegexParsingError: return "RegexParsingError";
    case K::ParseIntError: return "ParseIntError";
    case K::ConversionError: return "ConversionError";
    case K::IntegerConversionError: return "IntegerConversionError";
    case K::ADBShellNotSupported: return "ADBShellNotSupported";
    case K::DeviceNotFound: return "DeviceNotFound";
    case K::ADBDeviceNotPaired: return "ADBDeviceNotPaired";
    case K::RemountError: return "RemountError";
    case K::UnimplementedFramebufferImageVersion: return "UnimplementedFramebufferImageVersion";
    case K::NoHomeDirectory: return "NoHomeDirectory";
    case K::UsbError: return "UsbError";
    case K::DeviceBusy: return "DeviceBusy";
    case K::USBDeviceNotFound: return "USBDeviceNotFound";
    case K::USBNoDescriptorFound: return "USBNoDescriptorFound";
    case K::InvalidIntegrity: return "InvalidIntegrity";
    case K::Base64DecodeError: return "Base64DecodeError";
    case K::Base64EncodeError: return "Base64EncodeError";
    case K::RSAError: return "RSAError";
    case K::TryFromSliceError: return "TryFromSliceError";
    case K::WrongFileExtension: return "WrongFileExtension";
    case K::RsaPkcs8Error: return "RsaPkcs8Error";
    case K::CertificateGenerationError: return "CertificateGenerationError";
    case K::TLSError: return "TLSError";
    case K::PemCertError: return "PemCertError";
    case K::PoisonError: return "PoisonError";
    case K::UpgradeError: return "UpgradeError";
    case K::SendError: return "SendError";
    case K::UnknownTransport: return "UnknownTransport";
    case K::UnknownFileMode: return "UnknownFileMode";
    case K::ParseDateError: return "ParseDateError";
    case K::StatResponseError: return "StatResponseError";
  }
  return "IOError";
}

// Each named constructor sets the kind through the private constructor, then fills just the fields
// that kind's display and debug cases read.
ADBError ADBError::io(IoError error) {
  ADBError e(Kind::IOError);
  e.io_ = std::move(error);
  return e;
}

// The path goes in text_a_ so display() can show it between backticks, and io_ supplies both the
// trailing message and source_display().
ADBError ADBError::cannot_start_server(std::string path, IoError source) {
  ADBError e(Kind::CannotStartServer);
  e.text_a_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

// Order matters: text_a_ is printed after "received" and text_b_ after "expected".
ADBError ADBError::wrong_response(std::string received, std::string expected) {
  ADBError e(Kind::WrongResponseReceived);
  e.text_a_ = std::move(received);
  e.text_b_ = std::move(expected);
  return e;
}

// The direction is read twice: by overflow_text for display() and as PosOverflow or NegOverflow
// for debug().
ADBError ADBError::integer_conversion(IntOverflow which) {
  ADBError e(Kind::IntegerConversionError);
  e.overflow_ = which;
  return e;
}

// The version is printed in decimal by both display() and debug().
ADBError ADBError::unimplemented_framebuffer_version(uint32_t version) {
  ADBError e(Kind::UnimplementedFramebufferImageVersion);
  e.num_a_ = version;
  return e;
}

ADBError ADBError::usb(UsbErrorKind kind) {
  ADBError e(Kind::UsbError);
  e.usb_ = kind;
  return e;
}

// Both IDs are printed in decimal, vendor first, so a vendor ID of 0x1234 appears as 4660.
ADBError ADBError::usb_device_not_found(uint16_t vendor_id, uint16_t product_id) {
  ADBError e(Kind::USBDeviceNotFound);
  e.num_a_ = vendor_id;
  e.num_b_ = product_id;
  return e;
}

// The computed value goes in num_a_ and the header's value in num_b_, and display() and debug()
// print them in that order.
ADBError ADBError::invalid_integrity(uint32_t computed, uint32_t header_value) {
  ADBError e(Kind::InvalidIntegrity);
  e.num_a_ = computed;
  e.num_b_ = header_value;
  return e;
}

ADBError ADBError::unknown_file_mode(uint32_t mode) {
  ADBError e(Kind::UnknownFileMode);
  e.num_a_ = mode;
  return e;
}

// Kinds that carry a message from elsewhere return text_a_ unchanged, while the others add a fixed
// prefix, so DeviceNotFound holding "abc" gives "Device not found: abc".
std::string ADBError::display() const {
  const std::string& t = text_a_;
  switch (kind_) {
    case Kind::IOError: return io_.message;
    case Kind::CannotStartServer:
      return "cannot start adb server using `" + t + "`: " + io_.message;
    case Kind::ADBShellV2ParseError: return "ADB shell v2 parsing error: " + t;
    case Kind::ADBRequestFailed: return "ADB request failed - " + t;
    case Kind::UnknownResponseType: return "Unknown response type " + t;
    case Kind::WrongResponseReceived:
      return "wrong response: received " + t + ", expected " + text_b_;
    case Kind::UnknownDeviceState: return "Unknown device state " + t;
    // These kinds keep another component's full message in text_a_, so it is returned with no
    // prefix.
    case Kind::Utf8StrError:
    case Kind::Utf8FromBytesError:
    case Kind::AddrParseError:
    case Kind::RegexError:
    case Kind::ParseIntError:
    case Kind::Base64DecodeError:
    case Kind::Base64EncodeError:
    case Kind::RSAError:
    case Kind::CertificateGenerationError:
    case Kind::TLSError:
    case Kind::PemCertError:
    case Kind::ParseDateError: return t;
    case Kind::RegexParsingError: return "Regex parsing error: missing field";
    case Kind::ConversionError: return "Conversion error";
    // The wording comes only from overflow_, so no other field is read for this kind.
    case Kind::IntegerConversionError: return overflow_text(overflow_);
    case Kind::ADBShellNotSupported: return "Remote ADB server does not support shell feature";
    case Kind::DeviceNotFound: return "Device not found: " + t;
    case Kind::ADBDeviceNotPaired: return "Device not paired before attempting to connect";
    case Kind::RemountError: return "Cannot remount filesystem: " + t;
    case Kind::UnimplementedFramebufferImageVersion:
      return "Unimplemented framebuffer image version: " + std::to_string(num_a_);
    case Kind::NoHomeDirectory: return "Cannot get home directory";
    case Kind::UsbError: return std::string("USB Error: ") + usb_error_kind_display(usb_);
    case Kind::DeviceBusy: return "Device is busy. Is ADB server running?";
    case Kind::USBDeviceNotFound:
      return "USB Device not found: " + std::to_string(num_a_) + " " + std::to_string(num_b_);
    case Kind::USBNoDescriptorFound: return "No USB descriptor found";
    case Kind::InvalidIntegrity:
      return "Invalid integrity. Expected CRC32 " + std::to_string(num_a_) + ", got " +
             std::to_string(num_b_);
    case Kind::TryFromSliceError: return "could not convert slice to array";
    case Kind::WrongFileExtension: return "wrong file extension: " + t;
    case Kind::RsaPkcs8Error: return "error with pkcs8: " + t;
    case Kind::PoisonError: return "mutex was poisoned";
    case Kind::UpgradeError: return "upgrade error: " + t;
    case Kind::SendError: return "error sending data to channel";
    case Kind::UnknownTransport: return "unknown transport: " + t;
    case Kind::UnknownFileMode: return "Unknown file mode " + std::to_string(num_a_);
    case Kind::StatResponseError: return "stat response error: " + t;
  }
  // Reached only by a kind value outside the enumerators; it yields an empty string.
  return {};
}

// Each case gives the kind name followed by that kind's fields in the order its constructor takes
// them, with strings quoted by support::debug_quoted.
std::string ADBError::debug() const {
  std::string name = adb_error_kind_name(kind_);
  switch (kind_) {
    case Kind::IOError: return name + "(" + io_.debug() + ")";
    case Kind::CannotStartServer:
      return name + " { path: " + support::debug_quoted(text_a_) + ", source: " + io_.debug() +
             " }";
    case Kind::WrongResponseReceived:
      return name + "(" + support::debug_quoted(text_a_) + ", " + support::debug_quoted(text_b_) +
             ")";
    // These kinds carry no payload, so only the name is printed.
    case Kind::RegexParsingError:
    case Kind::ConversionError:
    case Kind::ADBShellNotSupported:
    case Kind::ADBDeviceNotPaired:
    case Kind::NoHomeDirectory:
    case Kind::DeviceBusy:
    case Kind::USBNoDescriptorFound:
    case Kind::PoisonError:
    case Kind::SendError: return name;
    case Kind::TryFromSliceError: return name + "(TryFromSliceError(()))";
    case Kind::IntegerConversionError:
      // TooLarge is shown as PosOverflow; any other value is shown as NegOverflow.
      return name + "(TryFromIntError(" +
             (overflow_ == IntOverflow::TooLarge ? "PosOverflow" : "NegOverflow") + "))";
    case Kind::UnimplementedFramebufferImageVersion:
    // Both kinds keep their single number in num_a_.
    case Kind::UnknownFileMode: return name + "(" + std::to_string(num_a_) + ")";
    case Kind::UsbError: return name + "(" + usb_error_kind_name(usb_) + ")";
    case Kind::USBDeviceNotFound:
    case Kind::InvalidIntegrity:
      return name + "(" + std::to_string(num_a_) + ", " + std::to_string(num_b_) + ")";
    // Every kind not listed above keeps its payload in text_a_, including RsaPkcs8Error,
    // StatResponseError and the prefixed message kinds.
    default: return name + "(" + support::debug_quoted(text_a_) + ")";
  }
}

// Only three kinds report a nested cause. RsaPkcs8Error's cause is the same text that display()
// prints after "error with pkcs8: ". IOError returns nullopt because its message is already the
// whole of display().
std::optional<std::string> ADBError::source_display() const {
  switch (kind_) {
    case Kind::CannotStartServer: return io_.message;
    case Kind::UsbError: return std::string(usb_error_kind_display(usb_));
    case Kind::RsaPkcs8Error: return text_a_;
    default: return std::nullopt;
  }
}

}  // namespace quarnel
