/*
 * Checks the text each ADBError variant shows and the text each ADBLocalCommand builds. One table
 * pairs each constructed error with its expected kind, display text and, where given, debug text.
 * The first test walks that table and also checks that it covers every kind, so a new kind without
 * a row fails. Other tests map libusb codes to USB kinds, follow source_display through errors
 * that wrap another, and check the service strings, including the shell request that reads TERM at
 * each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "quarnel/adb_error.h"
#include "quarnel/adb_local_command.h"

namespace quarnel {
namespace {

using K = ADBError::Kind;

// One expectation per error; debug is null where the debug text is not checked.
struct Row {
  ADBError error;
  K kind;
  const char* display;
  const char* debug;
};

// Built fresh on each call because two tests walk it.
std::vector<Row> rows() {
  // A NotFound I/O error used as the wrapped source of cannot_start_server: its text reappears
  // after the colon in the display and inside the debug form.
  IoError refused{IoErrorKind::NotFound, "No such file or directory (os error 2)"};
  return {
      {ADBError::io(IoErrorKind::NotConnected, "not connected"), K::IOError, "not connected",
       "IOError(Custom { kind: NotConnected, error: \"not connected\" })"},
      {ADBError::cannot_start_server("adb", refused), K::CannotStartServer,
       "cannot start adb server using `adb`: No such file or directory (os error 2)",
       "CannotStartServer { path: \"adb\", source: Custom { kind: NotFound, error: \"No such file "
       "or directory (os error 2)\" } }"},
      {ADBError::shell_v2_parse("x"), K::ADBShellV2ParseError, "ADB shell v2 parsing error: x",
       "ADBShellV2ParseError(\"x\")"},
      {ADBError::request_failed(""), K::ADBRequestFailed, "ADB request failed - ",
       "ADBRequestFailed(\"\")"},
      {ADBError::unknown_response_type("ABCD"), K::UnknownResponseType,
       "Unknown response type ABCD", nullptr},
      {ADBError::wrong_response("AUTH", "CNXN"), K::WrongResponseReceived,
       "wrong response: received AUTH, expected CNXN", "WrongResponseReceived(\"AUTH\", \"CNXN\")"},
      {ADBError::unknown_device_state("weird"), K::UnknownDeviceState, "Unknown device state weird",
       nullptr},
      {ADBError::utf8_str("invalid utf-8 sequence of 1 bytes from index 0"), K::Utf8StrError,
       "invalid utf-8 sequence of 1 bytes from index 0", nullptr},
      {ADBError::utf8_from_bytes("bad"), K::Utf8FromBytesError, "bad", nullptr},
      {ADBError::addr_parse("invalid socket address syntax"), K::AddrParseError,
       "invalid socket address syntax", nullptr},
      {ADBError::regex("bad regex"), K::RegexError, "bad regex", nullptr},
      {ADBError::regex_parsing(), K::RegexParsingError, "Regex parsing error: missing field",
       "RegexParsingError"},
      {ADBError::parse_int("invalid digit found in string"), K::ParseIntError,
       "invalid digit found in string", nullptr},
      {ADBError::conversion(), K::ConversionError, "Conversion error", "ConversionError"},
      {ADBError::integer_conversion(ADBError::IntOverflow::TooLarge), K::IntegerConversionError,
       "number too large to fit in target type", nullptr},
      {ADBError::integer_conversion(ADBError::IntOverflow::TooSmall), K::IntegerConversionError,
       "number too small to fit in target type", nullptr},
      {ADBError::shell_not_supported(), K::ADBShellNotSupported,
       "Remote ADB server does not support shell feature", nullptr},
      {ADBError::device_not_found("x"), K::DeviceNotFound, "Device not found: x", nullptr},
      {ADBError::device_not_paired(), K::ADBDeviceNotPaired,
       "Device not paired before attempting to connect", nullptr},
      {ADBError::remount("x"), K::RemountError, "Cannot remount filesystem: x", nullptr},
      {ADBError::unimplemented_framebuffer_version(3), K::UnimplementedFramebufferImageVersion,
       "Unimplemented framebuffer image version: 3", "UnimplementedFramebufferImageVersion(3)"},
      {ADBError::no_home_directory(), K::NoHomeDirectory, "Cannot get home directory", nullptr},
      {ADBError::usb(UsbErrorKind::Timeout), K::UsbError, "USB Error: Operation timed out",
       "UsbError(Timeout)"},
      {ADBError::usb(UsbErrorKind::NoDevice), K::UsbError,
       "USB Error: No such device (it may have been disconnected)", nullptr},
      {ADBError::device_busy(), K::DeviceBusy, "Device is busy. Is ADB server running?",
       "DeviceBusy"},
      {ADBError::usb_device_not_found(0x1234, 0x0001), K::USBDeviceNotFound,
       "USB Device not found: 4660 1", "USBDeviceNotFound(4660, 1)"},
      {ADBError::usb_no_descriptor_found(), K::USBNoDescriptorFound, "No USB descriptor found",
       nullptr},
      {ADBError::invalid_integrity(295, 294), K::InvalidIntegrity,
       "Invalid integrity. Expected CRC32 295, got 294", "InvalidIntegrity(295, 294)"},
      {ADBError::base64_decode("Invalid byte 33, offset 0."), K::Base64DecodeError,
       "Invalid byte 33, offset 0.", nullptr},
      {ADBError::base64_encode("Output slice too small"), K::Base64EncodeError,
       "Output slice too small", nullptr},
      {ADBError::rsa("input must be hashed"), K::RSAError, "input must be hashed", nullptr},
      {ADBError::try_from_slice(), K::TryFromSliceError, "could not convert slice to array",
       nullptr},
      {ADBError::wrong_file_extension("x.zip"), K::WrongFileExtension,
       "wrong file extension: x.zip", nullptr},
      {ADBError::rsa_pkcs8("bad label"), K::RsaPkcs8Error, "error with pkcs8: bad label", nullptr},
      {ADBError::certificate_generation("c"), K::CertificateGenerationError, "c", nullptr},
      {ADBError::tls("t"), K::TLSError, "t", nullptr},
      {ADBError::pem_cert("p"), K::PemCertError, "p", nullptr},
      {ADBError::poison(), K::PoisonError, "mutex was poisoned", nullptr},
      {ADBError::upgrade("u"), K::UpgradeError, "upgrade error: u", nullptr},
      {ADBError::send(), K::SendError, "error sending data to channel", nullptr},
      {ADBError::unknown_transport("x"), K::UnknownTransport, "unknown transport: x", nullptr},
      {ADBError::unknown_file_mode(61440), K::UnknownFileMode, "Unknown file mode 61440", nullptr},
      {ADBError::parse_date("premature end of input"), K::ParseDateError, "premature end of input",
       nullptr},
      {ADBError::stat_response("x"), K::StatResponseError, "stat response error: x", nullptr},
  };
}

TEST(ADBErrorText, EveryVariantDisplaysItsText) {
  std::set<int> seen;
  for (const auto& r : rows()) {
    EXPECT_EQ(r.error.kind(), r.kind);
    // The kind's name is streamed on failure to show which row broke.
    EXPECT_EQ(r.error.display(), r.display) << adb_error_kind_name(r.kind);
    if (r.debug) {
      EXPECT_EQ(r.error.debug(), r.debug);
    }
    seen.insert(static_cast<int>(r.kind));
  }
  // Kinds are counted as ints in a set, so repeats count once; e.g. the two integer_conversion
  // rows add one kind toward kKindCount.
  EXPECT_EQ(seen.size(), static_cast<size_t>(ADBError::kKindCount));
}

// Lower-cases each display so "auth" in any letter case is caught.
TEST(ADBErrorText, NoFixedTextMentionsAuth) {
  for (const auto& r : rows()) {
    std::string lower = r.error.display();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // WrongResponseReceived is skipped because its display repeats the "AUTH" it was given.
    if (r.kind == K::WrongResponseReceived) continue;  // its payload names AUTH
    EXPECT_EQ(lower.find("auth"), std::string::npos) << lower;
  }
}

// Each libusb code is checked for both the kind's name and its display text.
TEST(ADBErrorText, UsbKindsFromLibusbCodes) {
  struct Row {
    int code;
    const char* name;
    const char* text;
  };
  const Row table[] = {
      {-1, "Io", "Input/Output Error"},
      {-2, "InvalidParam", "Invalid parameter"},
      {-3, "Access", "Access denied (insufficient permissions)"},
      {-4, "NoDevice", "No such device (it may have been disconnected)"},
      {-5, "NotFound", "Entity not found"},
      {-6, "Busy", "Resource busy"},
      {-7, "Timeout", "Operation timed out"},
      {-8, "Overflow", "Overflow"},
      {-9, "Pipe", "Pipe error"},
      {-10, "Interrupted", "System call interrupted (perhaps due to signal)"},
      {-11, "NoMem", "Insufficient memory"},
      {-12, "NotSupported", "Operation not supported or unimplemented on this platform"},
      {-99, "Other", "Other error"},
  };
  for (const auto& r : table) {
    auto kind = usb_error_kind_from_code(r.code);
    EXPECT_STREQ(usb_error_kind_name(kind), r.name);
    EXPECT_STREQ(usb_error_kind_display(kind), r.text);
  }
  // BadDescriptor has no code in the table, so only its display is checked, after the loop.
  EXPECT_STREQ(usb_error_kind_display(UsbErrorKind::BadDescriptor), "Malformed descriptor");
}

// source_display gives the wrapped error's text: the USB kind's display, the pkcs8 message or the
// I/O message. conversion wraps nothing and gives nullopt.
TEST(ADBErrorText, ErrorChain) {
  EXPECT_EQ(ADBError::usb(UsbErrorKind::Busy).source_display(), "Resource busy");
  EXPECT_EQ(ADBError::rsa_pkcs8("x").source_display(), "x");
  EXPECT_EQ(ADBError::cannot_start_server("adb", {IoErrorKind::NotFound, "gone"}).source_display(),
            "gone");
  EXPECT_EQ(ADBError::conversion().source_display(), std::nullopt);
}

TEST(LocalCommandText, Table) {
  struct Row {
    ADBLocalCommand c;
    const char* text;
  };
  // Forward puts local before remote while reverse keeps remote first; install and uninstall both
  // go through "exec:cmd package".
  const Row table[] = {
      {ADBLocalCommand::shell_command("getprop ro.product.model"),
       "shell:getprop ro.product.model"},
      {ADBLocalCommand::shell_command("ls", {"v2", "TERM=xterm"}), "shell,v2,TERM=xterm,raw:ls"},
      {ADBLocalCommand::exec("cat"), "exec:cat"},
      {ADBLocalCommand::sync(), "sync:"},
      {ADBLocalCommand::reboot(""), "reboot:"},
      {ADBLocalCommand::reboot("bootloader"), "reboot:bootloader"},
      {ADBLocalCommand::forward("tcp:1", "tcp:2"), "host:forward:tcp:2;tcp:1"},
      {ADBLocalCommand::forward_remove("tcp:2"), "host:killforward:tcp:2"},
      {ADBLocalCommand::forward_remove_all(), "host:killforward-all"},
      {ADBLocalCommand::reverse("tcp:1", "tcp:2"), "reverse:forward:tcp:1;tcp:2"},
      {ADBLocalCommand::reverse_remove("tcp:1"), "reverse:killforward:tcp:1"},
      {ADBLocalCommand::reverse_remove_all(), "reverse:killforward-all"},
      {ADBLocalCommand::reconnect(), "reconnect"},
      {ADBLocalCommand::remount(), "remount:"},
      {ADBLocalCommand::disable_verity(), "disable-verity:"},
      {ADBLocalCommand::enable_verity(), "enable-verity:"},
      {ADBLocalCommand::uninstall("com.example.app", "10"),
       "exec:cmd package 'uninstall' --user 10 com.example.app"},
      {ADBLocalCommand::uninstall("com.example.app", std::nullopt),
       "exec:cmd package 'uninstall' com.example.app"},
      {ADBLocalCommand::install(1048576, std::nullopt), "exec:cmd package 'install' -S 1048576"},
      {ADBLocalCommand::tcpip(5555), "tcpip:5555"},
      {ADBLocalCommand::usb(), "usb:"},
      {ADBLocalCommand::root(), "root:"},
      {ADBLocalCommand::raw("tcp:8080"), "tcp:8080"},
  };
  // Each text() is compared as a whole string, so any extra separator or colon fails its row.
  for (const auto& r : table) EXPECT_EQ(r.c.text(), r.text);
}

// TERM is saved here and restored or unset at the end so later tests see the same environment;
// EXPECT failures do not return early, so the restore always runs.
TEST(LocalCommandText, ShellReadsTermEachTime) {
  const char* old = std::getenv("TERM");
  std::string saved = old ? old : "";
  setenv("TERM", "xterm-256color", 1);
  // With TERM set, it goes into the request as TERM=value before "pty:".
  EXPECT_EQ(ADBLocalCommand::shell().text(), "shell,TERM=xterm-256color,pty:");
  unsetenv("TERM");
  // When TERM is unset, its part is left out entirely.
  EXPECT_EQ(ADBLocalCommand::shell().text(), "shell,pty:");
  setenv("TERM", "\xff\xfe", 1);
  // A TERM holding these raw bytes is left out, the same as when unset.
  EXPECT_EQ(ADBLocalCommand::shell().text(), "shell,pty:");
  if (old)
    setenv("TERM", saved.c_str(), 1);
  else
    unsetenv("TERM");
}

}  // namespace
}  // namespace quarnel
