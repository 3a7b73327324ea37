// Opening device services through lockdown against the fake iPhone: the order of what usbmuxd
// and the phone see, the second pairing-record read for TLS services, the udid, and the
// closing of the lockdown connection.
#include "mobrix/services/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "fake_iphone_process.h"
#include "mobrix/services/installation_proxy.h"
#include "mobrix/services/springboardservices.h"

namespace mobrix {
namespace {

using testing::FakeIphone;
using testing::LogCapture;
using testing::Runner;
using Json = nlohmann::json;

// The story of one run as text lines: usbmuxd requests and lockdown requests in order.
std::vector<std::string> story(const FakeIphone& fake) {
  std::vector<std::string> out;
  for (auto& e : fake.events()) {
    std::string t = e.value("t", "");
    if (t == "usbmuxd") {
      std::string line = e["request"]["MessageType"];
      if (line == "Connect") {
        int wire = e["request"]["PortNumber"];
        int port = ((wire & 0xFF) << 8) | (wire >> 8);
        line += port == 62078 ? " lockdown" : " service";
      }
      out.push_back(line);
    } else if (t == "request" && e["service"] == "lockdown") {
      std::string line = e["request"].value("Request", "?");
      if (e["request"].contains("Key")) line += " " + e["request"]["Key"].get<std::string>();
      out.push_back(line + (e["tls"].is_null() ? " (plain)" : " (tls)"));
    } else if (t == "tls") {
      out.push_back("TLS " + e["service"].get<std::string>());
    }
  }
  return out;
}

TEST(MobrixServiceConnect, RunsTheStepsInOrderWithTwoPairingRecordsForATlsService) {
  FakeIphone fake;
  Runner runner;
  auto provider = fake.provider();
  auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
  ASSERT_TRUE(client) << client.error().debug_text();
  EXPECT_EQ(client->connection().udid(), fake.udid());
  const std::vector<std::string> expected = {
      "Connect lockdown",     "ReadPairRecord",  "GetValue ProductVersion (plain)",
      "StartSession (plain)", "TLS lockdown",    "GetValue UniqueDeviceID (tls)",
      "StartService (tls)",   "Connect service", "ReadPairRecord",
      "TLS springboard"};
  // The phone notes a TLS 1.3 handshake after the client has finished its part.
  fake.wait_for([&](const std::vector<Json>&) { return story(fake).size() >= expected.size(); });
  EXPECT_EQ(story(fake), expected);
  auto start = fake.events("request", "lockdown").back();
  EXPECT_EQ(start["request"]["Service"], "com.apple.springboardservices");
  // Every usbmuxd request carries the provider's tag; "Connect" names the device id.
  for (auto& e : fake.events("usbmuxd")) EXPECT_EQ(e["tag"], fake.device_id());

  // The lockdown connection is closed; the service connection stays open and answers.
  EXPECT_TRUE(fake.wait_for([](const std::vector<Json>& events) {
    for (auto& e : events)
      if (e["t"] == "close" && e["service"] == "lockdown") return true;
    return false;
  }));
  EXPECT_TRUE(fake.events("close", "springboard").empty());
  auto icon = runner.run(client->get_icon_png_data("com.example.photo1"));
  ASSERT_TRUE(icon) << icon.error().debug_text();
}

TEST(MobrixServiceConnect, PlainServiceReadsThePairingRecordOnce) {
  FakeIphone fake({"--no-service-ssl"});
  Runner runner;
  auto provider = fake.provider();
  auto client = runner.run(InstallationProxyClient::connect(provider));
  ASSERT_TRUE(client) << client.error().debug_text();
  auto lines = story(fake);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ReadPairRecord"), 1);
  EXPECT_EQ(lines.back(), "Connect service");
  EXPECT_EQ(fake.events("tls", "installation_proxy").size(), 0u);
  auto apps = runner.run(client->browse());
  ASSERT_TRUE(apps) << apps.error().debug_text();
}

TEST(MobrixServiceConnect, WorksOverAUnixSocketAsUsbmuxdServesOnLinux) {
  std::string path = "/tmp/fake-usbmuxd-" + std::to_string(::getpid());
  FakeIphone fake({"--socket", "UNIX:" + path});
  EXPECT_EQ(fake.address(), "UNIX:" + path);
  Runner runner;
  auto provider = fake.provider();
  auto client = runner.run(MobrixService::connect<InstallationProxyClient>(provider));
  ASSERT_TRUE(client) << client.error().debug_text();
  auto apps = runner.run(client->browse());
  ASSERT_TRUE(apps) << apps.error().debug_text();
  EXPECT_EQ(apps->size(), 22u);
}

TEST(MobrixServiceConnect, UniqueDeviceIdFailureOrNonTextIsIgnored) {
  for (auto args :
       {std::vector<std::string>{"--value-reply", R"(UniqueDeviceID={"Error": "GetProhibited"})"},
        std::vector<std::string>{"--value", "UniqueDeviceID=5"}}) {
    FakeIphone fake(args);
    Runner runner;
    auto provider = fake.provider();
    auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
    ASSERT_TRUE(client) << args[1] << ": " << client.error().debug_text();
    EXPECT_FALSE(client->connection().udid().has_value()) << args[1];
  }
}

TEST(MobrixServiceConnect, LegacyPhoneWarnsForBothTlsConnections) {
  FakeIphone fake({"--product-version", "4.3"});
  Runner runner;
  auto provider = fake.provider();
  LogCapture warnings("mobrix");
  auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
  ASSERT_TRUE(client) << client.error().debug_text();
  EXPECT_EQ(warnings.count(spdlog::level::warn), 2u);
}

TEST(MobrixServiceConnect, RefusedServicePortGivesTheUsbmuxdErrorAfterClosingLockdown) {
  // 65537 wraps to port 1, where nothing listens: usbmuxd refuses the Connect.
  FakeIphone fake({"--startservice-patch", R"({"Port": 65537})"});
  Runner runner;
  auto provider = fake.provider();
  auto client = runner.run(MobrixService::connect<InstallationProxyClient>(provider));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().debug_text(), "Usbmuxd(ConnectionRefused)");
  EXPECT_TRUE(fake.wait_for([](const std::vector<Json>& events) {
    for (auto& e : events)
      if (e["t"] == "close" && e["service"] == "lockdown") return true;
    return false;
  }));
}

TEST(MobrixServiceConnect, StepFailuresEndTheSequenceWithTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--startsession-patch", R"({"EnableSessionSSL": false})"},
       "UnexpectedResponse(\"EnableSessionSSL is false in StartSession response\")"},
      {{"--startservice-patch", R"({"Port": -1})"},
       "UnexpectedResponse(\"Port is not an unsigned integer in StartService response\")"},
      {{"--fault", "startservice:error:InvalidService"}, "UnknownErrorType(\"InvalidService\")"},
  };
  for (const Case& c : cases) {
    FakeIphone fake(c.args);
    Runner runner;
    auto provider = fake.provider();
    auto client = runner.run(MobrixService::connect<InstallationProxyClient>(provider));
    ASSERT_FALSE(client) << c.args[1];
    EXPECT_EQ(client.error().debug_text(), c.error) << c.args[1];
  }
}

TEST(MobrixServiceConnect, UnpairedPhoneFailsBeforeAnySession) {
  FakeIphone fake({"--unpaired", "*"});
  Runner runner;
  auto provider = fake.provider();
  auto client = runner.run(MobrixService::connect<InstallationProxyClient>(provider));
  ASSERT_FALSE(client);
  EXPECT_TRUE(fake.events("request", "lockdown").empty());
}

// The fake's keys are made once and kept in the build folder: a later start takes them from
// there, so that a busy machine does not spend a suite's start waits on RSA key generation.
TEST(FakeIphoneFixture, ALaterStartMakesNoKeys) {
  { FakeIphone first; }                  // fills the cache if this build has none yet
  ::setenv("OPENSSL", "/bin/false", 1);  // from here on, making a key fails the start
  std::optional<FakeIphone> second;
  EXPECT_NO_THROW(second.emplace());
  ::unsetenv("OPENSSL");
}

}  // namespace
}  // namespace mobrix
