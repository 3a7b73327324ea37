// The usbmuxd client, the provider and device connections against the scripted fake usbmuxd
// (testkit/fake_usbmuxd.py), which records every request and answers from its script.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <mutex>

#include "device_socket.h"
#include "mobrix/connection.h"
#include "mobrix/provider.h"
#include "mobrix/usbmuxd.h"
#include "support/compiler_quirks.h"
#include "test_support.h"

namespace mobrix {
namespace {

using nlohmann::json;
using testing::FakeUsbmuxd;
using testing::run;

std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}
const std::string kArrayPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array/></plist>";
// A usbmuxd reply header with `size`, then `body`.
std::string packet(std::uint32_t size, std::string_view body) {
  return hex_of(le32(size) + le32(1) + le32(8) + le32(0) + std::string(body));
}

json usb(std::uint32_t id, std::string serial) {
  return {
      {"DeviceID", id},
      {"MessageType", "Attached"},
      {"Properties", {{"ConnectionType", "USB"}, {"SerialNumber", serial}, {"ProductID", 4776}}}};
}

json step(const std::string& expect, json reply) {
  json s = json::object();
  s["expect"] = expect;
  s["reply"] = std::move(reply);
  return s;
}
json one_connection(std::vector<json> steps) {
  json script = json::object();
  script["connections"] = json::array({json(steps)});
  return script;
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::string& value) {
    setenv("USBMUXD_SOCKET_ADDRESS", value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv("USBMUXD_SOCKET_ADDRESS"); }
};

Task<std::vector<UsbmuxdDevice>> list_default() {
  auto connection = co_await UsbmuxdConnection::default_connection();
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await connection->get_devices();
}

Task<std::vector<UsbmuxdDevice>> list_at(UsbmuxdAddr addr) {
  auto connection = co_await UsbmuxdConnection::connect(addr, 0);
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await connection->get_devices();
}

TEST(UsbmuxdFakeTest, ListDevicesRequestAndReplyOverTcp) {
  json network_without_address = {
      {"DeviceID", 2}, {"Properties", {{"ConnectionType", "Network"}, {"SerialNumber", "net"}}}};
  json reply = {
      {"DeviceList", json::array({usb(1, "first"), network_without_address, usb(3, "third")})}};
  FakeUsbmuxd fake(one_connection({step("packet", reply)}));
  ScopedEnv env(fake.address_text());
  testing::LogCapture des("mobrix::usbmuxd::des");
  testing::LogCapture muxer("mobrix::usbmuxd");
  auto devices = run(list_default());
  ASSERT_TRUE(devices && *devices) << (devices ? devices->error().debug_text() : "timed out");
  ASSERT_EQ((*devices)->size(), 2u);
  EXPECT_EQ((**devices)[0], (UsbmuxdDevice{{}, "first", 1}));
  EXPECT_EQ((**devices)[1], (UsbmuxdDevice{{}, "third", 3}));
  bool warned = false;
  for (const auto& r : des.records())
    warned |= r.text == "Device is network attached, but has no network info";
  EXPECT_TRUE(warned);
  ASSERT_GE(muxer.records().size(), 2u);
  EXPECT_TRUE(muxer.records()[0].text.starts_with("Reading ") &&
              muxer.records()[0].text.ends_with(" bytes from muxer"));
  EXPECT_TRUE(muxer.records()[1].text.starts_with("Read from muxer: "));

  auto records = fake.records();
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["format"], "xml");
  EXPECT_EQ(r["header"],
            json({r["length"].get<int>() + 16, 1, 8, 0}));  // tag 0 on the default connection
  EXPECT_EQ(r["keys"], json({"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
  EXPECT_EQ(r["value"], json({{"MessageType", "ListDevices"},
                              {"ClientVersionString", "mobrix-core"},
                              {"kLibUSBMuxVersion", 3}}));
  EXPECT_EQ(r["body"].get<std::string>(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
            "\t<key>ClientVersionString</key>\n\t<string>mobrix-core</string>\n"
            "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
            "</dict>\n</plist>\n");
}

TEST(UsbmuxdFakeTest, BinaryReplyWithAnyHeaderValuesOverUnixSocket) {
  json binary = step("packet", {{"DeviceList", json::array({usb(9, "bin")})}});
  binary["format"] = "binary";
  binary["header"] = {0, 1, 77};
  FakeUsbmuxd fake(one_connection({binary}), true);
  ASSERT_EQ(fake.addr().kind(), UsbmuxdAddr::Kind::UnixSocket);
  ScopedEnv env(fake.address_text());
  auto devices = run(list_default());
  ASSERT_TRUE(devices && *devices) << (devices ? devices->error().debug_text() : "timed out");
  ASSERT_EQ((*devices)->size(), 1u);
  EXPECT_EQ((**devices)[0].udid, "bin");
  EXPECT_TRUE(run(list_at(fake.addr())).has_value());  // a later connection is closed at once
}

TEST(UsbmuxdFakeTest, BrokenRepliesFailWithoutHanging) {
  struct Case {
    std::string name;
    json step;
    std::string error;  // debug text, or its prefix when it ends in '*'
  };
  const std::string eof = R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))";
  const std::vector<Case> cases = {
      {"size 15",
       {{"expect", "packet"}, {"raw", packet(15, "")}},
       R"(UnexpectedResponse("usbmuxd reply size 15 is smaller than its 16-byte header"))"},
      {"size beyond the limit",
       {{"expect", "packet"}, {"raw", packet(0xFFFFFFFF, "")}},
       R"(UnexpectedResponse("usbmuxd reply body of 4294967279 bytes exceeds the limit of 4194304 bytes"))"},
      {"empty body", {{"expect", "packet"}, {"raw", packet(16, "")}}, "Plist(*"},
      {"array body",
       {{"expect", "packet"}, {"raw", packet(16 + kArrayPlist.size(), kArrayPlist)}},
       "Plist(WrongRootType*"},
      {"garbage body", {{"expect", "packet"}, {"raw", packet(16 + 5, "hello")}}, "Plist(*"},
      {"half a header", {{"expect", "packet"}, {"raw", hex_of(le32(100) + "\x01")}}, eof},
      {"short body", {{"expect", "packet"}, {"raw", packet(100, "<?xml")}}, eof},
      {"no reply", {{"expect", "packet"}}, eof},
      {"reply without DeviceList",
       {{"expect", "packet"}, {"reply", {{"MessageType", "Result"}, {"Number", 0}}}},
       R"(Plist(Deserialize("missing field \"DeviceList\"")))"},
  };
  json connections = json::array();
  for (const Case& c : cases) {
    json steps = json::array({c.step});
    steps.push_back({{"close", true}});
    connections.push_back(steps);
  }
  FakeUsbmuxd fake(json{{"connections", connections}});
  for (const Case& c : cases) {
    auto devices = run(list_at(fake.addr()));
    ASSERT_TRUE(devices.has_value()) << c.name << " timed out";
    ASSERT_FALSE(*devices) << c.name;
    std::string text = devices->error().debug_text();
    if (c.error.ends_with('*'))
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.error) << c.name;
  }
}

TEST(UsbmuxdFakeTest, ConnectFailuresAreSocketErrors) {
  auto refused = run(list_at(UsbmuxdAddr::parse("127.0.0.1:1")));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error().debug_text(),
            R"(Socket(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))");
  auto missing = run(list_at(UsbmuxdAddr::unix_socket("/nonexistent/usbmuxd")));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ((*missing).error().debug_text(),
            R"(Socket(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
  ScopedEnv env("usbmuxd.example:27015");
  auto invalid = run(list_default());
  ASSERT_TRUE(invalid && !*invalid);
  EXPECT_EQ(
      (*invalid).error().debug_text(),
      R"(Socket(Error { kind: InvalidInput, message: "USBMUXD_SOCKET_ADDRESS must be \"UNIX:/path\" or \"host:port\", not \"usbmuxd.example:27015\"" }))");
}

// The connection is summed up inside the run: a socket must not outlive its io_context.
Task<std::string> connect_with(const UsbmuxdProvider& provider, std::uint16_t port) {
  auto connection = co_await provider.connect(port);
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return "ok " + connection->label() + (connection->udid() ? " with udid" : "") +
      (connection->has_socket() ? "" : " without socket");
}

TEST(UsbmuxdFakeTest, ConnectAnswersMapToResults) {
  struct Case {
    json reply;
    std::string result;  // "ok" or the error's debug text
  };
  const std::string unknown = R"(UnexpectedResponse("unknown usbmuxd connect error code"))";
  const std::string missing =
      R"(UnexpectedResponse("missing Number field in usbmuxd connect response"))";
  const std::vector<Case> cases = {
      {{{"MessageType", "Result"}, {"Number", 0}, {"Extra", {1, 2}}}, "ok sweepio"},
      {{{"Number", 1}}, "Usbmuxd(BadCommand)"},
      {{{"Number", 2}}, "Usbmuxd(BadDevice)"},
      {{{"Number", 3}}, "Usbmuxd(ConnectionRefused)"},
      {{{"Number", 6}}, "Usbmuxd(BadVersion)"},
      {{{"Number", 4}}, unknown},
      {{{"Number", 5}}, unknown},
      {{{"Number", 7}}, unknown},
      {{{"Number", -1}}, unknown},
      {{{"Number", 18446744073709551615ull}}, unknown},
      {{{"Number", "0"}}, missing},
      {{{"MessageType", "Result"}}, missing},
  };
  json connections = json::array();
  for (const Case& c : cases)
    connections.push_back(json::array({{{"expect", "packet"}, {"reply", c.reply}}}));
  FakeUsbmuxd fake(json{{"connections", connections}});
  UsbmuxdProvider provider(fake.addr(), 5, "udid-9", 9, "sweepio");
  for (const Case& c : cases) {
    auto connection = run(connect_with(provider, 62078));
    ASSERT_TRUE(connection.has_value()) << c.reply.dump();
    EXPECT_EQ(*connection ? **connection : connection->error().debug_text(), c.result)
        << c.reply.dump();
  }
  auto records = fake.records();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["conn"], i);       // a new usbmuxd connection per call
    EXPECT_EQ(records[i]["header"][3], 5);  // the provider's tag, not its device id
    EXPECT_EQ(records[i]["keys"], json({"MessageType", "DeviceID", "PortNumber"}));
    EXPECT_EQ(records[i]["value"],
              json({{"MessageType", "Connect"}, {"DeviceID", 9}, {"PortNumber", 32498}}));
  }
}

TEST(UsbmuxdFakeTest, PortNumberIsSentByteSwapped) {
  const std::vector<std::pair<std::uint16_t, int>> ports = {
      {62078, 32498}, {1, 256}, {0x1234, 0x3412}, {0, 0}, {0xFFFF, 0xFFFF}};
  json connections = json::array();
  for (std::size_t i = 0; i < ports.size(); ++i)
    connections.push_back(json::array({{{"expect", "packet"}, {"reply", {{"Number", 2}}}}}));
  FakeUsbmuxd fake(json{{"connections", connections}});
  UsbmuxdProvider provider(fake.addr(), 0, "u", 1, "sweepio");
  for (auto [port, sent] : ports) ASSERT_TRUE(run(connect_with(provider, port)).has_value());
  auto records = fake.records();
  ASSERT_EQ(records.size(), ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i)
    EXPECT_EQ(records[i]["value"]["PortNumber"], ports[i].second);
}

const char kPairRecordXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>DeviceCertificate</key><data>MAMCAQE=</data>"
    "<key>HostPrivateKey</"
    "key><data>LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCkFBQUEKLS0tLS1FTkQgUFJJVkFURSBLRVktLS0tLQo=</"
    "data>"
    "<key>HostCertificate</key><data>MAMCAQI=</data>"
    "<key>RootPrivateKey</key><data>AAAA</data>"
    "<key>RootCertificate</key><data>MAMCAQM=</data>"
    "<key>SystemBUID</key><string>BUID</string><key>HostID</key><string>HOST</string>"
    "<key>WiFiMACAddress</key><string>aa:bb</string></dict></plist>";

Task<PairingFile> pair_record_with(const UsbmuxdProvider& provider) {
  co_return co_await provider.get_pairing_file();
}

TEST(UsbmuxdFakeTest, ReadPairRecordAnswersMapToResults) {
  std::vector<std::uint8_t> record(kPairRecordXml, kPairRecordXml + sizeof kPairRecordXml - 1);
  const std::string missing =
      R"(UnexpectedResponse("missing PairRecordData in pair record response"))";
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"PairRecordData", testing::data_json(record)}}, "ok"},
      {{{"PairRecordData", kPairRecordXml}}, missing},
      {{{"MessageType", "Result"}, {"Number", 2}}, missing},
      {{{"PairRecordData", testing::data_json({1, 2, 3})}},
       R"(UnexpectedResponse("failed to parse raw pairing file from bytes"))"},
  };
  json connections = json::array();
  for (const auto& c : cases)
    connections.push_back(
        json::array({{{"expect", "packet"}, {"format", "binary"}, {"reply", c.first}}}));
  FakeUsbmuxd fake(json{{"connections", connections}});
  UsbmuxdProvider provider(fake.addr(), 42, "00008030-ABC", 7, "sweepio");
  testing::LogCapture muxer("mobrix::usbmuxd");
  for (const auto& [reply, result] : cases) {
    auto file = run(pair_record_with(provider));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file ? "ok" : file->error().debug_text(), result);
    if (*file) {
      EXPECT_EQ((*file)->host_id, "HOST");
      EXPECT_EQ((*file)->root_certificate, (std::vector<std::uint8_t>{0x30, 3, 2, 1, 3}));
    }
  }
  // The record's bytes are secrets: the log shows them as a byte count only.
  bool logged_request = false;
  for (const auto& r : muxer.records()) {
    logged_request |= r.text == "Getting pair record for 00008030-ABC";
    EXPECT_EQ(r.text.find("LS0tLS1CRUdJTiBQUklWQVRF"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("PRIVATE KEY"), std::string::npos) << r.text;
  }
  EXPECT_TRUE(logged_request);
  auto records = fake.records();
  ASSERT_EQ(records.size(), cases.size());
  EXPECT_EQ(records[0]["header"][3], 42);
  EXPECT_EQ(records[0]["keys"], json({"MessageType", "PairRecordID"}));
  EXPECT_EQ(records[0]["value"],
            json({{"MessageType", "ReadPairRecord"}, {"PairRecordID", "00008030-ABC"}}));
}

TEST(UsbmuxdFakeTest, ProviderDebugTextListsItsFields) {
  UsbmuxdProvider provider(UsbmuxdAddr::parse("127.0.0.1:27015"), 3, "ab\"c", 4, "sweepio");
  EXPECT_EQ(
      provider.debug_text(),
      R"(UsbmuxdProvider { addr: TcpSocket(127.0.0.1:27015), tag: 3, udid: "ab\"c", device_id: 4, label: "sweepio" })");
  EXPECT_EQ(provider.label(), "sweepio");
}

// After a successful Connect, the stream carries the device service's frames.
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<std::vector<std::string>> device_exchange(const UsbmuxdProvider& provider,
                                               std::vector<plist::Dictionary> sends, int reads) {
  std::vector<std::string> out;
  auto connection = co_await provider.connect(62078);
  if (!connection) co_return unexpected(std::move(connection).error());
  for (auto& request : sends) {
    auto sent = co_await connection->send_plist(std::move(request));
    out.push_back(sent ? "sent" : sent.error().debug_text());
  }
  for (int i = 0; i < reads; ++i) {
    auto reply = co_await connection->read_plist();
    out.push_back(reply ? plist::debug_string(plist::Value(*reply)) : reply.error().debug_text());
  }
  // Without a socket nothing is read or written.
  auto socket = connection->take_socket();
  plist::Dictionary request;
  request.insert("Request", "GetValue");
  auto sent = co_await connection->send_plist(std::move(request));
  auto read = co_await connection->read_plist();
  out.push_back(sent.error().debug_text() + " " + read.error().debug_text());
  co_return out;
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

TEST(UsbmuxdFakeTest, DeviceFramesAfterConnect) {
  const std::string eof = R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))";
  json steps = json::array({
      {{"expect", "packet"}, {"reply", {{"Number", 0}}}},
      {{"expect", "frame"}, {"reply", {{"Value", "iPhone"}}}},
      {{"send_raw", ""}},
      {{"expect", "frame"}, {"format", "binary"}, {"reply", {{"Value", "iPhone"}}}},
      {{"send_raw", hex_of(be32(0))}},
      {{"send_raw", hex_of(be32(kArrayPlist.size()) + kArrayPlist)}},
      {{"send_raw", hex_of(be32(Mobrix::kMaxFrameBody + 1))}},
  });
  json early_end = json::array({
      {{"expect", "packet"}, {"reply", {{"Number", 0}}}},
      {{"send_raw", hex_of(std::string("\x00\x00", 2))}},
      {{"close", true}},
  });
  FakeUsbmuxd fake(json{{"connections", json::array({steps, early_end})}});
  UsbmuxdProvider provider(fake.addr(), 1, "u", 1, "sweepio");
  plist::Dictionary request{{"Label", "sweepio"}, {"Request", "GetValue"}, {"Key", "DeviceName"}};
  auto first = run(device_exchange(provider, {request, request}, 5));
  ASSERT_TRUE(first && *first) << (first ? first->error().debug_text() : "timed out");
  const std::vector<std::string> expected = {
      "sent",
      "sent",
      R"(Dictionary{"Value": String("iPhone")})",
      R"(Dictionary{"Value": String("iPhone")})",
      "Plist(Malformed*",
      "Plist(WrongRootType*",
      R"(UnexpectedResponse("device frame of 33554433 bytes exceeds the limit of 33554432 bytes"))",
      "NoEstablishedConnection NoEstablishedConnection",
  };
  ASSERT_EQ((*first)->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& got = (**first)[i];
    if (expected[i].ends_with('*'))
      EXPECT_TRUE(got.starts_with(expected[i].substr(0, expected[i].size() - 1))) << got;
    else
      EXPECT_EQ(got, expected[i]);
  }
  auto second = run(device_exchange(provider, {}, 1));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)[0], eof);

  auto records = fake.records();
  ASSERT_GE(records.size(), 3u);
  const json& frame = records[1];
  EXPECT_EQ(frame["kind"], "frame");
  EXPECT_EQ(frame["format"], "xml");
  EXPECT_EQ(frame["keys"], json({"Label", "Request", "Key"}));
  EXPECT_EQ(frame["length"].get<std::size_t>(), frame["body"].get<std::string>().size());
  for (const json& r : records) EXPECT_NE(r["kind"], "trailing");  // nothing but whole frames
}

Task<std::vector<std::string>> error_then_value(const UsbmuxdProvider& provider) {
  std::vector<std::string> out;
  auto connection = co_await provider.connect(62078);
  if (!connection) co_return unexpected(std::move(connection).error());
  for (int i = 0; i < 2; ++i) {
    auto reply = co_await connection->read_plist();
    out.push_back(reply ? plist::debug_string(plist::Value(*reply)) : reply.error().debug_text());
  }
  co_return out;
}

TEST(UsbmuxdFakeTest, DeviceErrorLeavesTheConnectionUsable) {
  auto frame = [](const std::string& xml) { return hex_of(be32(xml.size()) + xml); };
  std::string locked =
      "<plist version=\"1.0\"><dict><key>Error</key><string>DeviceLocked</string>"
      "<key>Value</key><string>x</string></dict></plist>";
  std::string value =
      "<plist version=\"1.0\"><dict><key>Value</key><string>16.1</string></dict></plist>";
  FakeUsbmuxd fake(one_connection(
      {step("packet", {{"Number", 0}}), json{{"send_raw", frame(locked) + frame(value)}}}));
  UsbmuxdProvider provider(fake.addr(), 1, "u", 1, "sweepio");
  auto out = run(error_then_value(provider));
  ASSERT_TRUE(out && *out) << (out ? out->error().debug_text() : "timed out");
  EXPECT_EQ(**out,
            (std::vector<std::string>{"DeviceLocked", R"(Dictionary{"Value": String("16.1")})"}));
}

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<std::string> pair_then_connect(const UsbmuxdProvider& provider) {
  auto file = co_await provider.get_pairing_file();
  if (!file) co_return unexpected(std::move(file).error());
  auto connection = co_await provider.connect(62078);
  if (!connection) co_return unexpected(std::move(connection).error());
  auto reply = co_await connection->read_plist();
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return *reply->find_string("Value");
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

// The core runs several operations on one provider at once, on a pool's threads.
TEST(UsbmuxdFakeTest, ConcurrentOperationsOnOneProvider) {
  constexpr int kWorkers = 4;
  std::vector<std::uint8_t> record(kPairRecordXml, kPairRecordXml + sizeof kPairRecordXml - 1);
  json connections = json::array();
  for (int i = 0; i < 2 * kWorkers; ++i)
    connections.push_back(json::array(
        {step("packet", {{"PairRecordData", testing::data_json(record)}, {"Number", 0}}),
         json{{"send_raw", ""}}}));
  // Every connection answers both requests alike; the ones used for Connect then send a frame.
  std::string frame =
      "<plist version=\"1.0\"><dict><key>Value</key><string>ok</string></dict></plist>";
  for (auto& c : connections) c[1]["send_raw"] = hex_of(be32(frame.size()) + frame);
  FakeUsbmuxd fake(json{{"connections", connections}});
  UsbmuxdProvider provider(fake.addr(), 1, "u", 1, "sweepio");
  asio::thread_pool pool(kWorkers);
  std::mutex mutex;
  std::vector<std::string> results;
  for (int i = 0; i < kWorkers; ++i) {
    asio::co_spawn(pool, pair_then_connect(provider),
                   [&](std::exception_ptr, Result<std::string> r) {
                     std::lock_guard lock(mutex);
                     results.push_back(r ? *r : r.error().debug_text());
                   });
  }
  pool.join();
  EXPECT_EQ(results, std::vector<std::string>(kWorkers, "ok"));
  EXPECT_EQ(fake.records().size(), 2u * kWorkers);
}

}  // namespace
}  // namespace mobrix
