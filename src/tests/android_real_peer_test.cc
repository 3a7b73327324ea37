// The Android commands against Debian's adb server with fake phones behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "adb_peer.h"
#include "android/parse.h"
#include "android/quarnel_bridge.h"
#include "ios/link.h"
#include "main/commands.h"
#include "quarnel/server/tcp_server_transport.h"
#include "testkit/patience.h"
#include "tests/fakes.h"

namespace sweepio {
namespace {

using nlohmann::json;
using quarnel::testing::FakePhone;
using quarnel::testing::RealAdbServer;
using sweepio::testing::StandInHost;

// No iPhones in these tests: usbmuxd "is not running".
class NoIos : public ios::Link {
 public:
  asio::awaitable<ios::Result<std::vector<ios::ListedDevice>>> list_devices() override {
    co_return support::unexpected(std::string("Socket(refused)"));
  }
  asio::awaitable<ios::NameAndVersion> read_name_and_version(const ios::ListedDevice&) override {
    co_return ios::NameAndVersion{};
  }
  asio::awaitable<ios::Result<std::vector<ios::BrowseEntry>>> browse_user_apps(
      const ios::ListedDevice&) override {
    co_return support::unexpected(std::string("DeviceNotFound"));
  }
  asio::awaitable<ios::Result<void>> uninstall(const ios::ListedDevice&, std::string) override {
    co_return support::unexpected(std::string("DeviceNotFound"));
  }
  asio::awaitable<ios::Result<std::unique_ptr<ios::IconClient>>> open_springboard(
      const ios::ListedDevice&) override {
    co_return support::unexpected(std::string("DeviceNotFound"));
  }
};

// The real server half, with the USB half from a fake: how a phone on USB is reached when no
// server answers.
class UsbSeamBridge : public android::Bridge {
 public:
  explicit UsbSeamBridge(testing::FakeBridge* usb)
      : real_(android::make_quarnel_bridge()), usb_(usb) {}
  bool probe_server(std::chrono::milliseconds t) override { return real_->probe_server(t); }
  android::Result<std::vector<android::ServerEntry>> server_devices() override {
    return real_->server_devices();
  }
  std::unique_ptr<android::Device> server_device(const std::string& s) override {
    return real_->server_device(s);
  }
  android::Result<std::vector<android::UsbPhone>> find_usb_devices() override {
    return usb_->find_usb_devices();
  }
  android::Result<std::unique_ptr<android::Device>> open_usb(std::uint16_t v, std::uint16_t p,
                                                             std::filesystem::path k) override {
    return usb_->open_usb(v, p, std::move(k));
  }

 private:
  std::unique_ptr<android::Bridge> real_;
  testing::FakeBridge* usb_;
};

const char* kStatCommand = "stat -c '%s %n' -- '/data/app/~~q==/com.example.game-1==/base.apk'";

std::string phone_table() {
  json commands = {
      {"getprop ro.product.marketname; getprop ro.product.model; getprop ro.build.version.release",
       {{"stdout", "\nPixel 8\n14\n"}}},
      {"pm list packages -3 -f",
       {{"stdout",
         "package:/data/app/~~a==/com.example.notes-2==/base.apk=com.example.notes\n"
         "package:/data/app/~~q==/com.example.game-1==/base.apk=com.example.game\n"}}},
      {"dumpsys diskstats",
       {{"stdout",
         "Latency: 3ms [512B Data Write]\nPackage Names: [\"com.example.notes\"]\n"
         "App Sizes: [1000]\nApp Data Sizes: [300]\nCache Sizes: [200]\n"}}},
      {kStatCommand, {{"stdout", "52000 /data/app/~~q==/com.example.game-1==/base.apk\n"}}},
      {"pm uninstall com.example.notes", {{"stdout", "Success\n"}}},
      {"pm uninstall com.example.game", {{"stdout", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"}}},
  };
  return json{{"commands", commands}}.dump();
}

class AndroidRealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quarnel::testing::adb_available()) GTEST_SKIP() << "adb not installed";
    server_ = std::make_unique<RealAdbServer>();
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server_->port()).c_str(), 1);
    services_ = std::make_shared<Services>();
    services_->runtime = &runtime_;
    services_->ios = std::make_shared<NoIos>();
    services_->new_bridge = [this] { return std::make_unique<UsbSeamBridge>(&usb_); };
  }
  void TearDown() override { ::unsetenv("ANDROID_ADB_SERVER_PORT"); }

  StandInHost::Answer run(std::string command, std::optional<json> args,
                          std::chrono::milliseconds limit = testkit::long_wait()) {
    size_t index = 0;
    EXPECT_TRUE(invoke_handler(services_, host_.call(command, std::move(args), &index)));
    auto answer = host_.wait(index, limit);
    EXPECT_TRUE(answer);
    EXPECT_EQ(host_.answer_count(index), 1);
    return answer.value_or(StandInHost::Answer{});
  }

  std::unique_ptr<RealAdbServer> server_;
  testing::FakeBridge usb_;
  std::shared_ptr<Services> services_;
  StandInHost host_;
  // Last, so it is stopped and joined before anything its tasks use goes away.
  Runtime runtime_{2};
};

TEST_F(AndroidRealPeer, ReadyPhoneIsListedAndItsAppsSizedAndRemoved) {
  FakePhone phone(phone_table());
  ASSERT_TRUE(quarnel::testing::attach(*server_, phone, "device"));
  std::string udid = "adb:s:" + phone.serial();

  auto listed = run("list_devices", std::nullopt);
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(
      listed.json,
      "[{\"udid\":\"" + udid +
          "\",\"name\":\"Pixel 8\",\"os\":\"Android 14\",\"platform\":\"android\",\"note\":null}]");

  auto apps = run("list_apps", json{{"udid", udid}});
  EXPECT_EQ(apps.json,
            "[{\"bundle_id\":\"com.example.game\",\"name\":\"Example "
            "Game\",\"version\":\"\",\"app_bytes\":52000,\"data_bytes\":0},"
            "{\"bundle_id\":\"com.example.notes\",\"name\":\"Example "
            "Notes\",\"version\":\"\",\"app_bytes\":1000,\"data_bytes\":300}]");

  EXPECT_EQ(run("uninstall_app", json{{"udid", udid}, {"bundleId", "com.example.notes"}}).json,
            "null");
  EXPECT_EQ(run("uninstall_app", json{{"udid", udid}, {"bundleId", "com.example.game"}}).json,
            "\"Failure [DELETE_FAILED_INTERNAL_ERROR]\"");
  EXPECT_EQ(run("uninstall_app", json{{"udid", udid}, {"bundleId", "com.x;reboot"}}).json,
            "\"bad package name\"");
  EXPECT_EQ(run("app_icons", json{{"udid", udid}, {"bundleIds", {"com.example.notes"}}}).json,
            "null");
  EXPECT_TRUE(host_.events().empty());
}

// The phone goes away in the middle of the package list: the shell protocol's missing exit
// status tells the listing that what arrived is not the whole list.
TEST_F(AndroidRealPeer, PackageListCutShortFailsTheListing) {
  std::string transcript = std::filesystem::temp_directory_path() /
                           ("sweepio-cut-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(transcript);
  json commands = {{"pm list packages -3 -f", {{"stall_mid_header", true}}}};
  FakePhone phone(json{{"commands", commands}}.dump(), {"--transcript", transcript});
  ASSERT_TRUE(quarnel::testing::attach(*server_, phone, "device"));
  size_t index = 0;
  ASSERT_TRUE(invoke_handler(
      services_, host_.call("list_apps", json{{"udid", "adb:s:" + phone.serial()}}, &index)));
  // The phone goes away only once it has accepted the command and begun its answer; gone
  // before its OKAY, it would have refused the command rather than cut it short.
  auto answering = [&] {
    std::ifstream in(transcript);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("\"partial\"") != std::string::npos;
  };
  ASSERT_TRUE(testkit::eventually(answering));
  phone.kill();
  auto answer = host_.wait(index);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, "\"" + std::string(android::kShellCutShort) + "\"");
  std::filesystem::remove(transcript);
}

// A phone that answers a command with more than the core keeps: the listing fails rather than
// fill memory; an answer at the bound is still read.
TEST_F(AndroidRealPeer, ShellOutputPastItsBoundFailsTheListing) {
  struct Case {
    size_t bytes;
    bool refused;
  };
  for (Case c : {Case{android::kMaxShellOutputBytes, false},
                 Case{android::kMaxShellOutputBytes + 1, true}}) {
    SCOPED_TRACE(c.bytes);
    json commands = {{"pm list packages -3 -f", {{"stdout_bytes", c.bytes}}}};
    FakePhone phone(json{{"commands", commands}}.dump());
    ASSERT_TRUE(quarnel::testing::attach(*server_, phone, "device"));
    // 16 MiB through the server, and the core's read of it: a minute and more for a sanitizer
    // build on a busy machine.
    auto apps = run("list_apps", json{{"udid", "adb:s:" + phone.serial()}},
                    testkit::long_wait(std::chrono::seconds(120)));
    if (c.refused)
      EXPECT_EQ(apps.json, "\"" + std::string(android::kShellOutputTooLong) + "\"");
    else
      EXPECT_TRUE(apps.ok) << apps.json;
  }
}

// Whether the server still answers a request of its own.
bool server_answers(const RealAdbServer& server) {
  quarnel::TcpServerTransport transport(server.address());
  return transport.connect() &&
         transport.send_request_with_reply(quarnel::ADBHostCommand::version(), true);
}

// An older phone: 4096-byte payload, no shell_v2, 120 apps missing from its storage report,
// whose APK paths (as long as a current phone's) take some 11 KB on one command line. Debian's
// server ends itself on a request longer than the phone reads, taking every client with it;
// the listing must size every app in command lines the phone reads, and leave the server up.
TEST_F(AndroidRealPeer, FourKibPhoneHasEveryAppSizedAndTheServerKeepsRunning) {
  const size_t kUnsized = 120;
  std::string packages;
  std::vector<std::string> paths;
  std::map<std::string, uint64_t> expected;  // package name -> app bytes
  for (size_t i = 0; i < kUnsized; ++i) {
    std::string package = "com.example.app" + std::to_string(i);
    std::string tag = std::to_string(1000000 + i) + "Qk3vYx0aZ1bC2dE3fG4h";
    paths.push_back("/data/app/~~" + tag.substr(0, 22) + "==/" + package + "-" + tag.substr(0, 22) +
                    "==/base.apk");
    packages += "package:" + paths.back() + "=" + package + "\n";
    expected[package] = 100000 + i;
  }
  packages += "package:/data/app/~~k==/com.example.kept-1==/base.apk=com.example.kept\n";
  expected["com.example.kept"] = 1000;
  json commands = {
      {android::kGetpropCommand, {{"stdout", "\nPixel 3\n9\n"}}},
      {"pm list packages -3 -f", {{"stdout", packages}}},
      {"dumpsys diskstats",
       {{"stdout",
         "Package Names: [com.example.kept]\nApp Sizes: [1000]\nApp Data Sizes: "
         "[300]\nCache Sizes: [0]\n"}}},
  };
  // The phone's own stat answers every file-size query, however the core cuts them.
  json sizes;
  for (size_t i = 0; i < kUnsized; ++i) sizes[paths[i]] = 100000 + i;
  commands["sync:"] = {{"sizes", sizes}};
  FakePhone phone(json{{"commands", commands}}.dump(),
                  {"--max-payload", "4096", "--features", "cmd,stat_v2,ls_v2"});
  ASSERT_TRUE(quarnel::testing::attach(*server_, phone, "device"));
  std::string udid = "adb:s:" + phone.serial();

  auto apps = run("list_apps", json{{"udid", udid}});
  ASSERT_TRUE(apps.ok) << apps.json;
  std::map<std::string, uint64_t> sized;
  for (const auto& a : json::parse(apps.json))
    sized[a["bundle_id"].get<std::string>()] = a["app_bytes"].get<uint64_t>();
  EXPECT_EQ(sized, expected);
  EXPECT_TRUE(server_answers(*server_));

  // A package name that no command line the phone reads can hold is refused unsent.
  auto removed = run("uninstall_app", json{{"udid", udid}, {"bundleId", std::string(5000, 'a')}});
  EXPECT_FALSE(removed.ok);
  EXPECT_EQ(removed.json, "\"the package name is too long for this phone: 5000 bytes, at most " +
                              std::to_string(4096 - android::Device::kServiceOverhead -
                                             android::uninstall_command("").size()) +
                              "\"");
  EXPECT_TRUE(server_answers(*server_));
  EXPECT_EQ(run("list_devices", std::nullopt).json,
            "[{\"udid\":\"" + udid +
                "\",\"name\":\"Pixel 3\",\"os\":\"Android 9\",\"platform\":\"android\","
                "\"note\":null}]");
}

TEST_F(AndroidRealPeer, UnauthorizedPhoneCarriesTheNote) {
  FakePhone phone(phone_table(), {"--auth", "keep-asking"});
  ASSERT_TRUE(quarnel::testing::attach(*server_, phone, "unauthorized"));
  auto listed = run("list_devices", std::nullopt);
  EXPECT_EQ(listed.json,
            "[{\"udid\":\"adb:s:" + phone.serial() +
                "\",\"name\":\"Android phone\",\"os\":\"Android\",\"platform\":\"android\","
                "\"note\":\"Unlock the phone and tap Allow on \xE2\x80\x9C"
                "Allow USB debugging?\xE2\x80\x9D\"}]");
}

TEST_F(AndroidRealPeer, NoServerFallsBackToUsb) {
  server_.reset();  // nothing answers on the port any more
  usb_.usb_list = std::vector<android::UsbPhone>{{" Google Pixel 7 ", 0x18D1, 0x4EE7}};
  usb_.usb_open_error = "wrong response: received AUTH, expected CNXN";
  auto listed = run("list_devices", std::nullopt);
  EXPECT_EQ(listed.json,
            "[{\"udid\":\"adb:u:18d1:4ee7\",\"name\":\"Google Pixel 7\",\"os\":\"Android\","
            "\"platform\":\"android\",\"note\":\"Unlock the phone and tap Allow on \xE2\x80\x9C"
            "Allow USB debugging?\xE2\x80\x9D\"}]");
  usb_.usb_list = std::vector<android::UsbPhone>{};
  EXPECT_EQ(run("list_devices", std::nullopt).json, "[]");
}

}  // namespace
}  // namespace sweepio
