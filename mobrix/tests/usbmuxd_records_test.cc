// Pure parts of the usbmuxd client: header codec, reply size checks, addresses, and the
// "ListDevices" records.
#include <gtest/gtest.h>

#include "mobrix/usbmuxd.h"
#include "test_support.h"
#include "usbmuxd_packet.h"

namespace mobrix {
namespace {

using plist::Array;
using plist::Dictionary;
using testing::LogCapture;

// Tests the parts of the usbmuxd client that need no socket. These are the 16-byte header codec,
// the size check on a reply header, address parsing and the environment default, the reading of
// ListDevices reply dictionaries into entries, and the conversion of entries into devices. Most
// tests run a table of cases through one function and compare debug text or error kind, so the
// expected strings fix the exact wording of results and errors. The conversion test also captures
// records from the des logger to check each warning and the single debug line.
TEST(UsbmuxdPacketTest, HeaderFieldsAreLittleEndian) {
  // size 0x0000012C, version 1, message type 8, tag 0x01020304
  const std::array<std::uint8_t, 16> bytes = {0x2C, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                              0x08, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
  UsbmuxdHeader header{300, 1, 8, 0x01020304};
  EXPECT_EQ(UsbmuxdPacket::encode_header(header), bytes);
  EXPECT_EQ(UsbmuxdPacket::decode_header(bytes), header);
}

// The bounds follow reply_body_length. Sizes below 16 cannot hold the header, 16 gives an empty
// body, and 16 + kMaxReplyBody is the largest size accepted. One byte more, or 0xFFFFFFFF, is
// refused.
TEST(UsbmuxdPacketTest, ReplySizeIsCheckedBeforeAnyBodyIsRead) {
  struct Case {
    std::uint32_t size;
    std::optional<std::size_t> body;  // none: refused
  };
  const Case cases[] = {
      {0, std::nullopt},
      {15, std::nullopt},
      {16, 0},
      {17, 1},
      {static_cast<std::uint32_t>(16 + UsbmuxdPacket::kMaxReplyBody), UsbmuxdPacket::kMaxReplyBody},
      {static_cast<std::uint32_t>(17 + UsbmuxdPacket::kMaxReplyBody), std::nullopt},
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const Case& c : cases) {
    // Version, message type and tag are not examined.
    auto body = UsbmuxdPacket::reply_body_length({c.size, 0, 1, 99});
    // The size is streamed with the failure, so the row that broke can be found.
    ASSERT_EQ(body.has_value(), c.body.has_value()) << c.size;
    if (c.body)
      EXPECT_EQ(*body, *c.body);
    else
      EXPECT_EQ(body.error().kind(), MobrixError::Kind::UnexpectedResponse)
          << body.error().debug_text();
  }
  // Also fixes the exact message for a size below the header length.
  EXPECT_EQ(UsbmuxdPacket::reply_body_length({15, 1, 8, 0}).error().debug_text(),
            R"(UnexpectedResponse("usbmuxd reply size 15 is smaller than its 16-byte header"))");
}

TEST(UsbmuxdAddrTest, ParsesTheEnvironmentForms) {
  struct Case {
    std::string text;
    std::string debug;
  };
  // Only a UNIX: prefix with a non-empty path, or a numeric host with a port, is accepted. A host
  // name, an unbracketed IPv6 address, a missing port, port 65536 and a bare path all become
  // Invalid, which keeps the original text.
  const Case cases[] = {
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:5000", "TcpSocket([::1]:5000)"},
      {"UNIX:/var/run/usbmuxd", R"(UnixSocket("/var/run/usbmuxd"))"},
      {"UNIX:", R"(Invalid("UNIX:"))"},
      {"127.0.0.1", R"(Invalid("127.0.0.1"))"},
      {"127.0.0.1:65536", R"(Invalid("127.0.0.1:65536"))"},
      {"localhost:27015", R"(Invalid("localhost:27015"))"},
      {"::1:27015", R"(Invalid("::1:27015"))"},
      {"/var/run/usbmuxd", R"(Invalid("/var/run/usbmuxd"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(UsbmuxdAddr::parse(c.text).debug_text(), c.debug) << c.text;
}

TEST(UsbmuxdAddrTest, DefaultIsTheUnixSocketUnlessTheEnvironmentSaysOtherwise) {
  // This test changes the process environment, so it leaves the variable unset at the end, as the
  // other tests expect.
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(UsbmuxdAddr::default_addr().debug_text(), R"(UnixSocket("/var/run/usbmuxd"))");
  setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015", 1);
  EXPECT_EQ(UsbmuxdAddr::default_addr().debug_text(), "TcpSocket(127.0.0.1:27015)");
  unsetenv("USBMUXD_SOCKET_ADDRESS");
}

// Builds a minimal well-formed USB entry. The fault cases below change copies of it so that each
// has exactly one fault.
Dictionary usb_entry(std::uint64_t id, std::string serial) {
  return Dictionary{
      {"DeviceID", id},
      {"MessageType", "Attached"},
      {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", serial}}}};
}

TEST(DeviceListTest, ReadsEntriesAndSkipsUnknownKeys) {
  // Unknown keys must be ignored at any depth, including a nested dictionary holding an array, and
  // must not cause a rejection.
  Dictionary properties{{"ConnectionSpeed", 480000000},
                        {"ConnectionType", "USB"},
                        {"Nested", Dictionary{{"Deep", Array{1, "x", Dictionary{}}}}},
                        {"SerialNumber", "00008030-001A"},
                        {"USBSerialNumber", "abc"}};
  Dictionary reply{
      {"DeviceList", Array{Dictionary{{"DeviceID", 4294967295u}, {"Properties", properties}},
                           usb_entry(2, "second")}},
      {"Extra", Array{}}};
  auto entries = read_device_list(reply);
  ASSERT_TRUE(entries) << entries.error().debug_text();
  ASSERT_EQ(entries->size(), 2u);
  // 4294967295 is the largest DeviceID that read_device_list accepts.
  EXPECT_EQ((*entries)[0].device_id, 4294967295u);
  EXPECT_EQ((*entries)[0].properties.serial_number, "00008030-001A");
  EXPECT_EQ((*entries)[1].properties.serial_number, "second");
  // An empty DeviceList is a success with no entries, not an error.
  EXPECT_TRUE(read_device_list(Dictionary{{"DeviceList", Array{}}})->empty());
}

TEST(DeviceListTest, AnyShapeFaultFailsTheWholeReplyWithPlist) {
  Dictionary no_serial = usb_entry(3, "x");
  // SerialNumber is removed while ConnectionType stays, so the read fails on the serial check
  // alone.
  no_serial.find("Properties")->as_dictionary()->erase("SerialNumber");
  Dictionary network_address_string = usb_entry(4, "y");
  // NetworkAddress must be data, so this string value fails the whole read.
  network_address_string.find("Properties")->as_dictionary()->insert("NetworkAddress", "10.0.0.1");
  // Each reply carries one fault, and the whole read fails with kind Plist. Each fragment is
  // searched for in the debug text, where quotes inside the message appear backslash-escaped. The
  // fourth case shows that a valid first entry does not save a reply whose second entry is bad.
  const std::vector<std::pair<Dictionary, std::string>> cases = {
      {Dictionary{}, "missing field \\\"DeviceList\\\""},
      {Dictionary{{"DeviceList", Dictionary{}}}, "expected an array"},
      {Dictionary{{"DeviceList", Array{"text"}}}, "expected a dictionary"},
      {Dictionary{{"DeviceList", Array{usb_entry(1, "ok"), no_serial}}},
       "missing field \\\"SerialNumber\\\""},
      {Dictionary{{"DeviceList",
                   Array{Dictionary{{"DeviceID", 4294967296u}, {"Properties", Dictionary{}}}}}},
       "4294967296"},
      {Dictionary{
           {"DeviceList", Array{Dictionary{{"DeviceID", -1}, {"Properties", Dictionary{}}}}}},
       "-1"},
      {Dictionary{
           {"DeviceList", Array{Dictionary{{"DeviceID", "1"}, {"Properties", Dictionary{}}}}}},
       "expected an integer"},
      {Dictionary{{"DeviceList", Array{Dictionary{{"Properties", *usb_entry(1, "z").find_dictionary(
                                                                     "Properties")}}}}},
       "missing field \\\"DeviceID\\\""},
      {Dictionary{{"DeviceList", Array{Dictionary{{"DeviceID", 1}}}}},
       "missing field \\\"Properties\\\""},
      {Dictionary{{"DeviceList", Array{Dictionary{{"DeviceID", 1}, {"Properties", Array{}}}}}},
       "expected a dictionary"},
      {Dictionary{{"DeviceList", Array{network_address_string}}}, "NetworkAddress"},
  };
  for (const auto& [reply, fragment] : cases) {
    auto entries = read_device_list(reply);
    ASSERT_FALSE(entries) << fragment;
    EXPECT_EQ(entries.error().kind(), MobrixError::Kind::Plist);
    EXPECT_NE(entries.error().debug_text().find(fragment), std::string::npos)
        << entries.error().debug_text() << " lacks " << fragment;
  }
}

// Every entry gets device id 7 and serial udid-7, so a successful conversion can be checked for
// carrying both through.
DeviceListEntry entry_with(std::string type, std::optional<std::vector<std::uint8_t>> address) {
  return DeviceListEntry{7, DeviceProperties{std::move(type), std::move(address), "udid-7"}};
}

// Pads with zeros to the given length. Only the leading family bytes differ between cases, and a
// length can be set one byte under a threshold.
std::vector<std::uint8_t> padded(std::string_view hex, std::size_t size) {
  auto bytes = testing::hex_bytes(hex);
  bytes.resize(size, 0);
  return bytes;
}

TEST(DeviceListTest, ConvertsConnectionTypesAndNetworkAddresses) {
  struct Case {
    std::string type;
    std::optional<std::vector<std::uint8_t>> address;
    std::string result;   // debug text of the connection type, or of the error
    std::string warning;  // the WARN record, if any
  };
  // A Linux-style IPv6 socket address: family 23 as a little-endian number in the first two bytes,
  // the address bytes from offset 8, and 28 bytes in all.
  auto v6 = padded("17 00 00 00 00 00 00 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01", 28);
  // The BSD layout of the same address, with length byte 28 and then family 23. from_list_entry
  // must read it to the same result.
  auto v6_bsd = v6;
  v6_bsd[0] = 28;
  v6_bsd[1] = 23;
  // Lengths of 7, 15 and 27 bytes reach each too-short branch. A length byte of 16 or 28 followed
  // by the wrong family still succeeds as Unknown, but logs a warning.
  const std::vector<Case> cases = {
      {"USB", std::nullopt, "Usb", ""},
      {"USB", padded("05", 3), "Usb", ""},
      {"usb", std::nullopt, R"(Unknown("usb"))", ""},
      {"", std::nullopt, R"(Unknown(""))", ""},
      {"Network", padded("02 00 7E F2 C0 A8 01 05", 16), "Network(192.168.1.5)", ""},
      {"Network", padded("10 02 7E F2 0A 00 00 09", 16), "Network(10.0.0.9)", ""},
      {"Network", padded("10 1E", 16), R"(Unknown("Network 1E"))",
       "Expected IPv4 family (02) but got 1E for length 0x10"},
      {"Network", v6, "Network(fe80::1)", ""},
      {"Network", v6_bsd, "Network(fe80::1)", ""},
      {"Network", padded("1C 02", 8), R"(Unknown("Network 02"))",
       "Expected IPv6 family (17) but got 02 for length 0x1C"},
      {"Network", padded("05", 8), R"(Unknown("Network 05"))", "Unknown IP address protocol: 05"},
      {"Network", std::nullopt,
       R"(UnexpectedResponse("network device missing NetworkAddress field"))",
       "Device is network attached, but has no network info"},
      {"Network", padded("05", 7),
       R"(UnexpectedResponse("network address too short, expected at least 8 bytes"))",
       "Device address bytes len < 8"},
      {"Network", padded("02", 15),
       R"(UnexpectedResponse("IPv4 network address too short, expected 16 bytes"))",
       "IPv4 address is less than 16 bytes"},
      {"Network", padded("17", 27),
       R"(UnexpectedResponse("IPv6 network address too short, expected 28 bytes"))",
       "IPv6 address is less than 28 bytes"},
  };
  for (const Case& c : cases) {
    // Created for each case, so records from one conversion do not leak into the checks of the
    // next.
    LogCapture log("mobrix::usbmuxd::des");
    auto device = UsbmuxdDevice::from_list_entry(entry_with(c.type, c.address));
    std::string text = device ? device->connection_type.debug_text() : device.error().debug_text();
    EXPECT_EQ(text, c.result);
    std::vector<std::string> warnings, debugs;
    for (const auto& r : log.records())
      (r.level == spdlog::level::warn ? warnings : debugs).push_back(r.text);
    if (c.warning.empty())
      EXPECT_TRUE(warnings.empty()) << c.result;
    else
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    if (device) {
      EXPECT_EQ(device->udid, "udid-7");
      EXPECT_EQ(device->device_id, 7u);
      // A successful conversion logs exactly one debug line naming its connection type. For
      // failures only the warnings are checked.
      EXPECT_EQ(debugs, std::vector<std::string>{"Connection type: " + c.result});
    }
  }
}

}  // namespace
}  // namespace mobrix
