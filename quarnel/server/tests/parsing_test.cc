// Pure parsing and rendering: device list lines, device states, features, request frames.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

#include "quarnel/server/adb_host_command.h"
#include "quarnel/server/device_short.h"
#include "quarnel/server/host_feature.h"
#include "quarnel/server/socket_address.h"
#include "quarnel/server/tcp_server_transport.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/log_capture.h"

namespace quarnel {
namespace {

// A view of the string's bytes without a copy; it is valid only while the string lives.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The cases show that an empty body gives an empty list, reading stops at the first empty line (B2
// after it is dropped), a last line without '\n' is still read, state words match in any case, and
// non-ASCII UTF-8 serials are kept.
TEST(DeviceList, ReadsLinesUpToTheFirstEmptyOne) {
  struct Case {
    std::string body;
    std::vector<DeviceShort> want;
  } cases[] = {
      {"emulator-5554\tdevice\n", {{"emulator-5554", DeviceState::Device}}},
      {"R58M\tUNAUTHORIZED\n", {{"R58M", DeviceState::Unauthorized}}},
      {"", {}},
      {"A1\tdevice\n\nB2\tdevice\n", {{"A1", DeviceState::Device}}},
      {"A1\toffline\nB2\tAuthorizing",
       {{"A1", DeviceState::Offline}, {"B2", DeviceState::Authorizing}}},
      // A phone without USB permission no longer hides the phones after it.
      {"A1\tno permissions (missing udev rules? user is in the plugdev group); see "
       "[http://developer.android.com/tools/device.html]\nB2\tdevice\n",
       {{"A1", DeviceState::NoPerm}, {"B2", DeviceState::Device}}},
      {"A1\tno permissions\n", {{"A1", DeviceState::NoPerm}}},
      {"A1\tno permissions; see [http://developer.android.com/tools/device.html]\n",
       {{"A1", DeviceState::NoPerm}}},
      {"s\xc3\xa9rial\tdevice\n", {{"s\xc3\xa9rial", DeviceState::Device}}},
  };
  for (const auto& c : cases) {
    auto list = parse_device_list(bytes(c.body));
    ASSERT_TRUE(list) << c.body << ": " << list.error().display();
    EXPECT_EQ(*list, c.want) << c.body;
  }
}

// A single bad line fails the list even after good lines. A space instead of a tab, an empty
// serial, a third field, or text glued onto "no permissions" all fail as a missing field.
TEST(DeviceList, OneBadLineFailsTheWholeList) {
  struct Case {
    std::string body;
    ADBError::Kind kind;
    std::string display;
  } cases[] = {
      {"A1\tdevice\nB2\tweird\n", ADBError::Kind::UnknownDeviceState, "Unknown device state weird"},
      {"A1 device\n", ADBError::Kind::RegexParsingError, "Regex parsing error: missing field"},
      {"A1\tno device\n", ADBError::Kind::RegexParsingError, "Regex parsing error: missing field"},
      {"A1\tno permissionsx\n", ADBError::Kind::RegexParsingError,
       "Regex parsing error: missing field"},
      {"\tdevice\n", ADBError::Kind::RegexParsingError, "Regex parsing error: missing field"},
      {"A1\tdevice\textra\n", ADBError::Kind::RegexParsingError,
       "Regex parsing error: missing field"},
      // The pattern's classes match characters, never stray bytes.
      {"A\xff\tdevice\n", ADBError::Kind::RegexParsingError, "Regex parsing error: missing field"},
  };
  for (const auto& c : cases) {
    auto list = parse_device_list(bytes(c.body));
    ASSERT_FALSE(list) << c.body;
    EXPECT_EQ(list.error().kind(), c.kind) << c.body;
    EXPECT_EQ(list.error().display(), c.display) << c.body;
  }
}

TEST(DeviceState, ParsesTheThirteenWordsInAnyCase) {
  const char* words[] = {"offline",    "device",   "no device", "authorizing", "unauthorized",
                         "connecting", "noperm",   "detached",  "bootloader",  "host",
                         "recovery",   "sideload", "rescue"};
  // The words are in enum order, so index i must parse to the state with value i, and
  // device_state_text must give the lower-case word back.
  for (int i = 0; i < 13; ++i) {
    auto state = parse_device_state(words[i]);
    ASSERT_TRUE(state) << words[i];
    EXPECT_EQ(static_cast<int>(*state), i);
    EXPECT_STREQ(device_state_text(*state), words[i]);
  }
  EXPECT_EQ(*parse_device_state("DeViCe"), DeviceState::Device);
  // The error carries the unknown word lower-cased: "Weird" gives "weird".
  EXPECT_EQ(parse_device_state("Weird").error().text(), "weird");
}

TEST(HostFeatures, KeepsKnownNamesInOrderAndWarnsForOthers) {
  testkit::LogCapture captured("Quarnel::server_device::commands::host_features");

  using F = HostFeature;
  // The unknown name is dropped from the result and logged as its byte values; known names keep
  // their order.
  EXPECT_EQ(parse_host_features(bytes("shell_v2,cmd,stat_v2")),
            (std::vector<F>{F::ShellV2, F::Cmd}));
  EXPECT_EQ(captured.text(),
            "warning cannot create new feature: unknown feature "
            "[115, 116, 97, 116, 95, 118, 50]\n");
  EXPECT_EQ(parse_host_features(bytes("cmd,cmd")), (std::vector<F>{F::Cmd, F::Cmd}));
  // Names are neither trimmed nor case-folded, so both of these give empty lists and log warnings,
  // which clear() discards.
  EXPECT_EQ(parse_host_features(bytes(" shell_v2")), std::vector<F>{});
  EXPECT_EQ(parse_host_features(bytes("Shell_V2")), std::vector<F>{});
  captured.clear();
  // An empty body is read as one empty name, which is unknown and logged with an empty byte list.
  EXPECT_EQ(parse_host_features(bytes("")), std::vector<F>{});
  EXPECT_EQ(captured.text(), "warning cannot create new feature: unknown feature []\n");
}

TEST(RequestFrame, IsFourLowerCaseHexDigitsAndTheText) {
  EXPECT_EQ(request_text(ADBHostCommand::devices()), "host:devices");
  auto frame = TcpServerTransport::frame("host:devices");
  ASSERT_TRUE(frame);
  // "host:devices" is 12 bytes, 0x00c, so the prefix is "000c".
  EXPECT_EQ(std::string(frame->begin(), frame->end()), "000chost:devices");
  std::string long_text(0xABC, 'x');
  frame = TcpServerTransport::frame(long_text);
  // 0xABC is 2748 bytes, written with lower-case digits and zero-padded to four: "0abc".
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 4), "0abc");
  // 65535 is the largest length four hex digits can give, so this text still frames.
  EXPECT_TRUE(TcpServerTransport::frame(std::string(0xFFFF, 'x')));
}

TEST(RequestFrame, RefusesTextsThatFourDigitsCannotAnnounce) {
  auto frame = TcpServerTransport::frame(std::string(0x10000, 'x'));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), ADBError::Kind::IOError);
  EXPECT_EQ(frame.error().io_error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(frame.error().display(),
            "request of 65536 bytes is longer than the 65535 bytes a request may have");
}

TEST(HostCommand, TextsWithTheirArguments) {
  Ipv4SocketAddress phone{{192, 168, 1, 20}, 5555};
  struct Case {
    ADBHostCommand command;
    const char* text;
  } cases[] = {
      {ADBHostCommand::version(), "host:version"},
      {ADBHostCommand::devices_long(), "host:devices-l"},
      {ADBHostCommand::host_features(), "host:features"},
      {ADBHostCommand::connect(phone), "host:connect:192.168.1.20:5555"},
      {ADBHostCommand::pair("123456", phone), "host:pair:123456:192.168.1.20:5555"},
      {ADBHostCommand::transport_any(), "host:transport-any"},
      {ADBHostCommand::transport_serial("R58M123"), "host:transport:R58M123"},
      {ADBHostCommand::transport_id(7), "host:transport-id:7"},
      {ADBHostCommand::wait_for(WaitForTransport::Usb, WaitForState::Recovery),
       "host:wait-for-usb-recovery"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command.text(), c.text);
}

TEST(SocketAddress, DefaultHonoursTheAdbPortVariable) {
  ::unsetenv("ANDROID_ADB_SERVER_PORT");
  EXPECT_EQ(default_server_address()->to_string(), "127.0.0.1:5037");
  ::setenv("ANDROID_ADB_SERVER_PORT", "6037", 1);
  // The variable overrides the port only; the host stays 127.0.0.1.
  EXPECT_EQ(default_server_address()->to_string(), "127.0.0.1:6037");
  // An empty value, zero, a value above 65535, trailing junk, a leading space and a negative
  // number are all refused as address parse errors.
  for (const char* bad : {"", "0", "65536", "60x", " 6037", "-1"}) {
    ::setenv("ANDROID_ADB_SERVER_PORT", bad, 1);
    auto address = default_server_address();
    ASSERT_FALSE(address) << bad;
    EXPECT_EQ(address.error().kind(), ADBError::Kind::AddrParseError);
  }
  ::unsetenv("ANDROID_ADB_SERVER_PORT");
  EXPECT_EQ(parse_socket_address("10.0.0.2:5555")->to_string(), "10.0.0.2:5555");
  // A three-part address and an octet above 255 are both refused.
  EXPECT_FALSE(parse_socket_address("10.0.0:5555"));
  EXPECT_FALSE(parse_socket_address("10.0.0.256:5555"));
}

// Shell service lines put comma-separated options before ':' (as in "shell,v2,raw:cat"), so a
// comma, colon, space or newline in a name would add options or start the command. Names need to
// be non-empty and ASCII, and 129 characters is refused.
TEST(Term, OnlyPlainTerminalNamesGoIntoShellOptions) {
  for (const char* good : {"xterm", "xterm-256color", "screen.xterm-256color", "vt100", "st+x"})
    EXPECT_TRUE(is_plain_terminal_name(good)) << good;
  for (const char* bad : {"", "xterm,raw:reboot", "x:rm -rf /", "xterm 256", "a\nb", "\xc3\xa9"})
    EXPECT_FALSE(is_plain_terminal_name(bad)) << bad;
  EXPECT_FALSE(is_plain_terminal_name(std::string(129, 'x')));
}

}  // namespace
}  // namespace quarnel
