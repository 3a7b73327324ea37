// The lockdown client against the fake iPhone: request key orders, GetValue results and
// device errors, the session's edge cases and StartService's port rules.
#include "mobrix/services/lockdown.h"

#include <gtest/gtest.h>

#include "device_socket.h"
#include "fake_iphone_process.h"
#include "mobrix/pairing_file.h"
#include "mobrix/provider.h"

namespace mobrix {
namespace {

using testing::FakeIphone;
using testing::LogCapture;
using testing::Runner;
using Json = nlohmann::json;

std::vector<std::string> keys_of(const Json& event) {
  return event.at("keys").get<std::vector<std::string>>();
}

// The lockdown requests the fake received, in order.
std::vector<Json> lockdown_requests(const FakeIphone& fake) {
  return fake.events("request", "lockdown");
}

struct Session {
  FakeIphone& fake;
  Runner runner;
  UsbmuxdProvider provider;
  explicit Session(FakeIphone& f) : fake(f), provider(f.provider()) {}
  LockdownClient connect() {
    auto client = runner.run(LockdownClient::connect(provider));
    if (!client) throw std::runtime_error(client.error().debug_text());
    return std::move(*client);
  }
  PairingFile pairing() {
    auto p = runner.run(provider.get_pairing_file());
    if (!p) throw std::runtime_error(p.error().debug_text());
    return std::move(*p);
  }
};

TEST(LockdownGetValue, WritesLabelRequestKeyInOrderAndReturnsTheValue) {
  FakeIphone fake;
  Session s(fake);
  auto client = s.connect();
  auto name = s.runner.run(client.get_value("DeviceName", std::nullopt));
  ASSERT_TRUE(name) << name.error().debug_text();
  EXPECT_EQ(*name, plist::Value("Fake iPhone 1"));
  auto domain = s.runner.run(client.get_value("ProductVersion", "com.apple.disk_usage"));
  ASSERT_TRUE(domain) << domain.error().debug_text();
  auto all = s.runner.run(client.get_value(std::nullopt, std::nullopt));
  ASSERT_TRUE(all) << all.error().debug_text();
  EXPECT_TRUE(all->is_dictionary());

  auto requests = lockdown_requests(fake);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(keys_of(requests[0]), (std::vector<std::string>{"Label", "Request", "Key"}));
  EXPECT_EQ(requests[0]["request"]["Label"], "sweepio");
  EXPECT_EQ(requests[0]["request"]["Request"], "GetValue");
  EXPECT_EQ(requests[0]["request"]["Key"], "DeviceName");
  EXPECT_EQ(keys_of(requests[1]), (std::vector<std::string>{"Label", "Request", "Key", "Domain"}));
  EXPECT_EQ(keys_of(requests[2]), (std::vector<std::string>{"Label", "Request"}));
  EXPECT_TRUE(requests[0]["tls"].is_null()) << "GetValue without a session goes in plain text";
}

TEST(LockdownGetValue, ReturnsValuesOfAnyTypeAsTheyAre) {
  FakeIphone fake({"--value", R"(DeviceName={"Nested": [1, "two"]})", "--value", "ProductType=5"});
  Session s(fake);
  auto client = s.connect();
  auto dict = s.runner.run(client.get_value("DeviceName", std::nullopt));
  ASSERT_TRUE(dict) << dict.error().debug_text();
  EXPECT_EQ(*dict, plist::Value(plist::Dictionary{{"Nested", plist::Array{1, "two"}}}));
  auto number = s.runner.run(client.get_value("ProductType", std::nullopt));
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, plist::Value(5));
}

TEST(LockdownGetValue, DeviceErrorsAndMissingValueGiveTheirVariantsAndTheClientStaysUsable) {
  struct Case {
    const char* key;
    const char* reply;
    const char* debug;
  };
  const Case cases[] = {
      {"K1", R"({"Error": "DeviceLocked"})", "DeviceLocked"},
      {"K2", R"({"Error": "GetProhibited", "Key": "K2"})", "GetProhibited"},
      {"K3", R"({"Error": "MissingValue"})", "UnknownErrorType(\"MissingValue\")"},
      {"K4", R"({"Key": "K4"})", "UnexpectedResponse(\"missing Value in GetValue response\")"},
      {"K5", R"({"Error": "InvalidHostID", "Value": "ignored"})", "InvalidHostID"},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) {
    args.push_back("--value-reply");
    args.push_back(std::string(c.key) + "=" + c.reply);
  }
  FakeIphone fake(args);
  Session s(fake);
  auto client = s.connect();
  for (const Case& c : cases) {
    auto value = s.runner.run(client.get_value(c.key, std::nullopt));
    ASSERT_FALSE(value) << c.key;
    EXPECT_EQ(value.error().debug_text(), c.debug) << c.key;
    // The framing is intact after a device error: the next request works.
    auto version = s.runner.run(client.get_value("ProductVersion", std::nullopt));
    ASSERT_TRUE(version) << c.key << ": " << version.error().debug_text();
    EXPECT_EQ(*version, plist::Value("17.4.1"));
  }
}

TEST(LockdownLegacy, ProductVersionRule) {
  struct Case {
    plist::Value version;
    bool legacy;
  };
  const Case cases[] = {
      {"4.3.5", true},
      {"4", true},
      {"+4.1", true},
      {"004.2", true},
      {"0.9", true},
      {"17.2", false},
      {"5.0", false},
      {"-4.1", false},
      {".4", false},
      {"", false},
      {"256.1", false},
      {"4a.1", false},
      {" 4.1", false},
      {"+", false},
      {"++4", false},
      {plist::Value(4), false},
      {plist::Value(true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_legacy_product_version(c.version), c.legacy) << plist::debug_string(c.version);
  }
}

TEST(LockdownSession, SendsVersionThenStartSessionThenSwitchesToTls) {
  FakeIphone fake;
  Session s(fake);
  auto client = s.connect();
  auto pairing = s.pairing();
  LogCapture warnings("mobrix");
  auto legacy = s.runner.run(client.start_session(pairing));
  ASSERT_TRUE(legacy) << legacy.error().debug_text();
  EXPECT_FALSE(*legacy);
  EXPECT_EQ(warnings.count(spdlog::level::warn), 0u);
  ASSERT_TRUE(client.session_id().has_value());

  auto after = s.runner.run(client.get_value("UniqueDeviceID", std::nullopt));
  ASSERT_TRUE(after) << after.error().debug_text();
  EXPECT_EQ(*after, plist::Value(fake.udid()));

  auto requests = lockdown_requests(fake);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["request"]["Key"], "ProductVersion");
  EXPECT_TRUE(requests[0]["tls"].is_null());
  EXPECT_EQ(keys_of(requests[1]),
            (std::vector<std::string>{"Label", "Request", "HostID", "SystemBUID"}));
  EXPECT_EQ(requests[1]["request"]["Label"], "sweepio");
  EXPECT_EQ(requests[1]["request"]["Request"], "StartSession");
  EXPECT_EQ(requests[1]["request"]["HostID"], pairing.host_id);
  EXPECT_EQ(requests[1]["request"]["SystemBUID"], pairing.system_buid);
  EXPECT_TRUE(requests[1]["tls"].is_null());
  EXPECT_FALSE(requests[2]["tls"].is_null()) << "requests after the session go through TLS";
  auto tls = fake.events("tls", "lockdown");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_TRUE(tls[0]["ok"].get<bool>());
  EXPECT_EQ(tls[0]["sni"], "Device");
}

TEST(LockdownSession, LegacyVersionWarnsOnceAndStillRunsTheSameHandshake) {
  FakeIphone fake({"--product-version", "4.3.5"});
  Session s(fake);
  auto client = s.connect();
  auto pairing = s.pairing();
  LogCapture warnings("mobrix");
  auto legacy = s.runner.run(client.start_session(pairing));
  ASSERT_TRUE(legacy) << legacy.error().debug_text();
  EXPECT_TRUE(*legacy);
  EXPECT_EQ(warnings.count(spdlog::level::warn), 1u);
}

TEST(LockdownSession, FailingVersionRequestCountsAsCurrentAndTheSessionOpens) {
  FakeIphone fake({"--value-reply", R"(ProductVersion={"Error": "GetProhibited"})"});
  Session s(fake);
  auto client = s.connect();
  auto pairing = s.pairing();
  auto legacy = s.runner.run(client.start_session(pairing));
  ASSERT_TRUE(legacy) << legacy.error().debug_text();
  EXPECT_FALSE(*legacy);
}

TEST(LockdownSession, StartSessionReplyEdgeCases) {
  struct Case {
    const char* patch;
    const char* error;  // nullptr: success
    bool session_id;
  };
  const Case cases[] = {
      {R"({"EnableSessionSSL": false})",
       "UnexpectedResponse(\"EnableSessionSSL is false in StartSession response\")", false},
      {R"({"EnableSessionSSL": null})",
       "UnexpectedResponse(\"missing EnableSessionSSL in StartSession response\")", false},
      {R"({"EnableSessionSSL": "true"})",
       "UnexpectedResponse(\"missing EnableSessionSSL in StartSession response\")", false},
      {R"({"EnableSessionSSL": 1})",
       "UnexpectedResponse(\"missing EnableSessionSSL in StartSession response\")", false},
      {R"({"SessionID": null})", nullptr, false},
      {R"({"SessionID": 42})", nullptr, false},
      {R"({"Extra": [1, 2]})", nullptr, true},
  };
  for (const Case& c : cases) {
    FakeIphone fake({"--startsession-patch", c.patch});
    Session s(fake);
    auto client = s.connect();
    auto pairing = s.pairing();
    auto result = s.runner.run(client.start_session(pairing));
    if (c.error) {
      ASSERT_FALSE(result) << c.patch;
      EXPECT_EQ(result.error().debug_text(), c.error) << c.patch;
    } else {
      ASSERT_TRUE(result) << c.patch << ": " << result.error().debug_text();
      EXPECT_EQ(client.session_id().has_value(), c.session_id) << c.patch;
    }
  }
}

TEST(LockdownSession, WithoutSocketFailsAndSendsNothing) {
  FakeIphone fake;
  Session s(fake);
  auto client = s.connect();
  auto pairing = s.pairing();
  auto socket = client.connection().take_socket();
  auto result = s.runner.run(client.start_session(pairing));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_text(), "NoEstablishedConnection");
  EXPECT_TRUE(lockdown_requests(fake).empty());
}

TEST(LockdownSession, WrongHostIdIsRefusedByThePhone) {
  FakeIphone fake;
  Session s(fake);
  auto client = s.connect();
  auto pairing = s.pairing();
  pairing.host_id = "00000000-0000-0000-0000-000000000000";
  auto result = s.runner.run(client.start_session(pairing));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_text(), "InvalidHostID");
}

// Opens a session and asks for a service, with the StartService reply patched.
Result<ServicePort> start_service_with(const char* patch, FakeIphone** out_fake = nullptr) {
  std::vector<std::string> args;
  if (patch) args = {"--startservice-patch", patch};
  static std::unique_ptr<FakeIphone> keep;
  keep = std::make_unique<FakeIphone>(args);
  if (out_fake) *out_fake = keep.get();
  Session s(*keep);
  auto client = s.connect();
  auto pairing = s.pairing();
  auto session = s.runner.run(client.start_session(pairing));
  if (!session) throw std::runtime_error(session.error().debug_text());
  return s.runner.run(client.start_service("com.apple.springboardservices"));
}

TEST(LockdownStartService, PortAndSslRules) {
  struct Case {
    const char* patch;
    std::optional<ServicePort> port;
    const char* error;
    const char* log;
  };
  const Case cases[] = {
      {R"({"Port": 62078})", ServicePort{62078, true}, nullptr, nullptr},
      {R"({"Port": 65537})", ServicePort{1, true}, nullptr, nullptr},
      {R"({"Port": 18446744073709551615})", ServicePort{65535, true}, nullptr, nullptr},
      {R"({"Port": 49152, "EnableServiceSSL": null})", ServicePort{49152, false}, nullptr, nullptr},
      {R"({"Port": 49152, "EnableServiceSSL": "yes"})", ServicePort{49152, false}, nullptr,
       nullptr},
      {R"({"Port": 49152, "EnableServiceSSL": false})", ServicePort{49152, false}, nullptr,
       nullptr},
      {R"({"Port": -1})", std::nullopt,
       "UnexpectedResponse(\"Port is not an unsigned integer in StartService response\")",
       "Port isn't an unsigned integer!"},
      {R"({"Port": "49152"})", std::nullopt,
       "UnexpectedResponse(\"missing Port in StartService response\")",
       "Response didn't contain an integer port"},
      {R"({"Port": null})", std::nullopt,
       "UnexpectedResponse(\"missing Port in StartService response\")",
       "Response didn't contain an integer port"},
      {R"({"Port": 1.5})", std::nullopt,
       "UnexpectedResponse(\"missing Port in StartService response\")",
       "Response didn't contain an integer port"},
  };
  for (const Case& c : cases) {
    LogCapture errors("mobrix::services::lockdown");
    FakeIphone* fake = nullptr;
    auto result = start_service_with(c.patch, &fake);
    if (c.port) {
      ASSERT_TRUE(result) << c.patch << ": " << result.error().debug_text();
      EXPECT_EQ(*result, *c.port) << c.patch;
      EXPECT_EQ(errors.count(spdlog::level::err), 0u) << c.patch;
    } else {
      ASSERT_FALSE(result) << c.patch;
      EXPECT_EQ(result.error().debug_text(), c.error) << c.patch;
      EXPECT_EQ(errors.count(spdlog::level::err, c.log), 1u) << c.patch;
    }
    auto requests = lockdown_requests(*fake);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(keys_of(requests.back()), (std::vector<std::string>{"Request", "Service"}))
        << "no Label, no EscrowBag";
  }
}

TEST(LockdownStartService, DefaultReplyGivesTheStartedPortWithTls) {
  auto result = start_service_with(nullptr);
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_GE(result->port, 49152);
  EXPECT_TRUE(result->ssl);
}

}  // namespace
}  // namespace mobrix
