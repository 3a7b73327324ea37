/*
 * Pins the exact debug text of MobrixError and IoError, which other tests also compare as strings.
 * A table pairs constructed errors with their expected text, and selected kinds are checked for
 * name and enum position. Text payloads are checked for quoting and escaping, both through
 * debug_quoted and through UnexpectedResponse. IoError is checked in its four printed forms, along
 * with raw_os_error.
 */
#include "mobrix/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mobrix {
namespace {

using K = MobrixError::Kind;

// One row of the table: an error built through a public factory and the debug text it must print.
struct DebugCase {
  MobrixError error;
  std::string text;
};

// Kinds without a payload print their bare name, and text payloads are quoted. Library and plist
// payloads print unquoted inside the parentheses. Sizes print as two decimals, e.g.
// NotEnoughBytes(4, 2).
TEST(MobrixErrorTest, EveryVariantPrintsItsDebugText) {
  // The two Utf8 rows match what check_utf8 reports for a bad lead byte (error_len Some(1)) and
  // for input cut off inside a sequence (error_len None).
  const std::vector<DebugCase> cases = {
      {MobrixError::socket(IoError::early_eof()),
       R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {MobrixError::library(K::PemParseFailed, "NoItemsFound"), "PemParseFailed(NoItemsFound)"},
      {MobrixError::library(K::Tls, "InvalidCertificate(BadEncoding)"),
       "Tls(InvalidCertificate(BadEncoding))"},
      {MobrixError::library(K::TlsBuilderFailed, "NoRootAnchors"),
       "TlsBuilderFailed(NoRootAnchors)"},
      {MobrixError::of(K::Timeout), "Timeout"},
      {MobrixError::plist("Error { inner: UnexpectedEof }"),
       "Plist(Error { inner: UnexpectedEof })"},
      {MobrixError::utf8({104, 255}, 1, 1),
       "Utf8(FromUtf8Error { bytes: [104, 255], error: Utf8Error { valid_up_to: 1, error_len: "
       "Some(1) } })"},
      {MobrixError::utf8({0xE2, 0x82}, 0, std::nullopt),
       "Utf8(FromUtf8Error { bytes: [226, 130], error: Utf8Error { valid_up_to: 0, error_len: None "
       "} })"},
      {MobrixError::of(K::Utf8Error), "Utf8Error"},
      {MobrixError::library(K::AddrParseError, "AddrParseError(Socket)"),
       "AddrParseError(AddrParseError(Socket))"},
      {MobrixError::with_sizes(K::NotEnoughBytes, 4, 2), "NotEnoughBytes(4, 2)"},
      {MobrixError::of(K::IntegerOverflow), "IntegerOverflow"},
      {MobrixError::unexpected_response("missing pngData in icon response"),
       R"(UnexpectedResponse("missing pngData in icon response"))"},
      {MobrixError::of(K::GetProhibited), "GetProhibited"},
      {MobrixError::with_text(K::UnknownErrorType, "Foo (bar)"),
       R"~(UnknownErrorType("Foo (bar)"))~"},
      {MobrixError::with_text(K::InternalError, "No context"), R"(InternalError("No context"))"},
      {MobrixError::of(K::SessionInactive), "SessionInactive"},
      {MobrixError::of(K::InvalidHostID), "InvalidHostID"},
      {MobrixError::of(K::NoEstablishedConnection), "NoEstablishedConnection"},
      {MobrixError::of(K::NotFound), "NotFound"},
      {MobrixError::of(K::ServiceNotFound), "ServiceNotFound"},
      {MobrixError::of(K::DeviceNotFound), "DeviceNotFound"},
      {MobrixError::of(K::DeviceLocked), "DeviceLocked"},
      {MobrixError::of(K::DeveloperModeNotEnabled), "DeveloperModeNotEnabled"},
      {MobrixError::of(K::UnsupportedWatchKey), "UnsupportedWatchKey"},
      {MobrixError::of(K::MalformedCommand), "MalformedCommand"},
      {MobrixError::of(K::CanceledByUser), "CanceledByUser"},
      {MobrixError::of(K::BadBuildManifest), "BadBuildManifest"},
      {MobrixError::of(K::ImageNotMounted), "ImageNotMounted"},
      {MobrixError::of(K::FfiInvalidArg), "FfiInvalidArg"},
      {MobrixError::of(K::FfiInvalidString), "FfiInvalidString"},
      {MobrixError::with_sizes(K::FfiBufferTooSmall, 10, 3), "FfiBufferTooSmall(10, 3)"},
      {MobrixError::heartbeat(MobrixError::HeartbeatError::SleepyTime), "Heartbeat(SleepyTime)"},
      {MobrixError::heartbeat(MobrixError::HeartbeatError::Timeout), "Heartbeat(Timeout)"},
      {MobrixError::cd_tunnel(MobrixError::CdTunnelError::PacketTooShort),
       "CdTunnel(PacketTooShort)"},
      {MobrixError::cd_tunnel(MobrixError::CdTunnelError::InvalidMagic), "CdTunnel(InvalidMagic)"},
      {MobrixError::cd_tunnel(MobrixError::CdTunnelError::SizeMismatch), "CdTunnel(SizeMismatch)"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::ConnectionRefused)),
       "Usbmuxd(ConnectionRefused)"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::BadCommand)), "Usbmuxd(BadCommand)"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::BadDevice)), "Usbmuxd(BadDevice)"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::BadVersion)), "Usbmuxd(BadVersion)"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::MissingField, "DeviceID")),
       R"(Usbmuxd(MissingField("DeviceID")))"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::UnexpectedFieldType, "Number")),
       R"(Usbmuxd(UnexpectedFieldType("Number")))"},
      {MobrixError::usbmuxd(UsbmuxdError(UsbmuxdError::Kind::UnknownMessageType, "Attached")),
       R"(Usbmuxd(UnknownMessageType("Attached")))"},
      {MobrixError::installation_proxy(
           InstallationProxyError(InstallationProxyError::Kind::OperationFailed, "App is busy")),
       R"(InstallationProxy(OperationFailed("App is busy")))"},
      {MobrixError::installation_proxy(InstallationProxyError(
           InstallationProxyError::Kind::MalformedPackageArchive, "bad zip")),
       R"(InstallationProxy(MalformedPackageArchive("bad zip")))"},
      {MobrixError::with_text(K::ApplicationVerificationFailed, "No context"),
       R"(ApplicationVerificationFailed("No context"))"},
  };
  // EXPECT_EQ rather than ASSERT keeps going, so one run lists every row whose text changed.
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_text(), c.text);
}

// Enum values are declaration positions, so inserting a kind before ApplicationVerificationFailed
// shifts the pinned numbers and fails here.
TEST(MobrixErrorTest, KindNamesFollowDeclaredOrder) {
  EXPECT_EQ(kind_name(K::Socket), "Socket");
  EXPECT_EQ(static_cast<int>(K::Plist), 5);
  EXPECT_EQ(static_cast<int>(K::UnexpectedResponse), 11);
  EXPECT_EQ(static_cast<int>(K::NoEstablishedConnection), 17);
  EXPECT_EQ(static_cast<int>(K::Usbmuxd), 33);
  EXPECT_EQ(kind_name(K::ApplicationVerificationFailed), "ApplicationVerificationFailed");
  EXPECT_EQ(static_cast<int>(K::ApplicationVerificationFailed), 35);
}

TEST(MobrixErrorTest, TextPayloadsAreQuotedAndEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {"back\\slash\ttab\rcr", R"("back\\slash\ttab\rcr")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"Grüße, 名前", "\"Grüße, 名前\""},
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"it's", R"("it's")"},
  };
  // Each payload is checked both through debug_quoted and wrapped in UnexpectedResponse, so the
  // two must quote alike.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(debug_quoted(text), expected);
    EXPECT_EQ(MobrixError::unexpected_response(text).debug_text(),
              "UnexpectedResponse(" + expected + ")");
  }
}

TEST(MobrixErrorTest, IoErrorsPrintTheirFourForms) {
  // The expected codes and messages are the Linux values for these errno constants, so these lines
  // assume that platform.
  EXPECT_EQ(IoError::os(ECONNREFUSED).debug_text(),
            R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })");
  EXPECT_EQ(IoError::os(ENOENT).debug_text(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  // The Kind form prints only the kind name, with no code or message.
  EXPECT_EQ(IoError::simple(IoErrorKind::TimedOut).debug_text(), "Kind(TimedOut)");
  // custom_debug prints its payload unquoted, unlike with_message, which quotes its message.
  EXPECT_EQ(
      IoError::custom_debug(IoErrorKind::InvalidData, "AlertReceived(BadCertificate)").debug_text(),
      "Custom { kind: InvalidData, error: AlertReceived(BadCertificate) }");
  EXPECT_EQ(IoError::with_message(IoErrorKind::InvalidInput, "bad address").debug_text(),
            R"(Error { kind: InvalidInput, message: "bad address" })");
  // A std::error_code in the system category prints in the same Os form as IoError::os.
  EXPECT_EQ(IoError::from_error_code(std::error_code(EPIPE, std::system_category())).debug_text(),
            R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })");
  EXPECT_EQ(IoError::os(ECONNRESET).raw_os_error(), ECONNRESET);
  // Only the Os form carries an OS code; early_eof is a Custom error and reports none.
  EXPECT_EQ(IoError::early_eof().raw_os_error(), std::nullopt);
}

}  // namespace
}  // namespace mobrix
