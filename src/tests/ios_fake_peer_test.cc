// The iOS commands against the fake iPhone, through the real device link.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "ios/ios.h"
#include "ios/mobrix_link.h"
#include "main/commands.h"
#include "phones/icon_cache.h"
#include "tests/fake_iphone.h"
#include "tests/fakes.h"

namespace sweepio {
namespace {

using nlohmann::json;
using sweepio::testing::FakeIphone;
using sweepio::testing::StandInHost;

// Wires the real device link and a FakeBridge into Services and gives the host a fresh icon cache
// folder. Each test starts its own fake iPhone, which sets the socket address the link reads.
class IosFakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<Services>();
    services_->runtime = &runtime_;
    services_->ios = ios::make_mobrix_link();
    // A default FakeBridge reports no server and empty device lists, so only the fake iPhone is
    // found.
    services_->new_bridge = [] { return std::make_unique<testing::FakeBridge>(); };
    cache_ = testkit::make_temp_dir("core-icons");
    host_.cache_dir = cache_;
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  // Starts the command, waits up to a minute and checks it was answered exactly once. If no answer
  // came, it returns an empty not-ok Answer so the test can still report mismatches.
  StandInHost::Answer run(std::string command, std::optional<json> args) {
    size_t index = 0;
    EXPECT_TRUE(invoke_handler(services_, host_.call(command, std::move(args), &index)));
    auto answer = host_.wait(index, testkit::long_wait(std::chrono::seconds(60)));
    EXPECT_TRUE(answer);
    EXPECT_EQ(host_.answer_count(index), 1);
    return answer.value_or(StandInHost::Answer{});
  }
  std::vector<std::string> icon_ids() {
    std::vector<std::string> out;
    // The bundle_id of every event so far, in arrival order.
    for (auto& [name, payload] : host_.events()) out.push_back(json::parse(payload)["bundle_id"]);
    return out;
  }
  json apps_of(const std::string& udid) {
    auto a = run("list_apps", json{{"udid", udid}});
    EXPECT_TRUE(a.ok) << a.json;
    // On failure this returns an empty array, so callers' size checks fail instead of a parse
    // throwing.
    return a.ok ? json::parse(a.json) : json::array();
  }

  std::shared_ptr<Services> services_;
  StandInHost host_;
  std::string cache_;
  // Last, so it is stopped and joined before anything its tasks use goes away.
  Runtime runtime_{4};
};

TEST_F(IosFakePeer, PhonesAreListedWithNameAndVersion) {
  // With two devices the expected list shows names numbered from 1 and os as "iOS " followed by
  // the version.
  FakeIphone phone({"--devices", "2", "--product-version", "17.4.1"});
  auto listed = run("list_devices", std::nullopt);
  EXPECT_EQ(
      listed.json,
      "[{\"udid\":\"" + phone.udid(0) +
          "\",\"name\":\"Fake iPhone 1\",\"os\":\"iOS 17.4.1\",\"platform\":\"ios\",\"note\":null},"
          "{\"udid\":\"" +
          phone.udid(1) +
          "\",\"name\":\"Fake iPhone 2\",\"os\":\"iOS "
          "17.4.1\",\"platform\":\"ios\",\"note\":null}]");
}

// Every socket the program holds is closed on exec, so that a program it starts (the store
// link opener) cannot inherit a live phone connection.
TEST_F(IosFakePeer, DeviceConnectionsAreCloseOnExec) {
  FakeIphone phone({"--fault", "getvalue:hang:3"});
  size_t index = 0;
  ASSERT_TRUE(invoke_handler(services_, host_.call("list_devices", std::nullopt, &index)));
  // The lockdown connection is open once the phone has the request.
  ASSERT_TRUE(testkit::eventually([&] { return phone.count_records("GetValue") > 0; }));
  // Looks only at descriptors whose link target starts with "socket:". Ones that close between
  // listing and fcntl are skipped.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "socket descriptor " << fd << " survives exec";
  }
  // At least one socket must be seen, or the check above would pass without testing anything.
  EXPECT_GT(sockets, 0);
  // Waits for the call to finish before the phone is stopped.
  EXPECT_TRUE(host_.wait(index, testkit::long_wait(std::chrono::seconds(60))));
}

// Lockdown values that are not text, or whose request fails, leave that value empty; the
// other value is still read.
TEST_F(IosFakePeer, LockdownValuesThatFailOrAreNotTextStayEmpty) {
  // Options for the fake, plus the expected name and os text.
  struct Case {
    std::vector<std::string> options;
    std::string name, os;
  } cases[] = {
      {{"--value", "DeviceName=5", "--value", "ProductVersion=17"}, "", "iOS "},
      {{"--value", "DeviceName={\"$data\": \"aGk=\"}", "--value", "ProductVersion=[\"17\"]"},
       "",
       "iOS "},
      {{"--value-reply", "DeviceName={\"Request\": \"GetValue\", \"Error\": \"GetProhibited\"}"},
       "",
       "iOS 17.4.1"},
      {{"--value-reply", "ProductVersion={\"Request\": \"GetValue\"}"}, "Fake iPhone 1", "iOS "},
  };
  // Each case starts its own fake. It is destroyed at the end of the iteration, which unsets the
  // socket address before the next one starts.
  for (const auto& c : cases) {
    FakeIphone phone(c.options);
    auto listed = run("list_devices", std::nullopt);
    ASSERT_TRUE(listed.ok) << listed.json;
    // Adds the second option to the failure message to show which case failed.
    EXPECT_EQ(listed.json, "[{\"udid\":\"" + phone.udid() + "\",\"name\":\"" + c.name +
                               "\",\"os\":\"" + c.os + "\",\"platform\":\"ios\",\"note\":null}]")
        << c.options[1];
  }
}

// Browse attributes of the wrong kind count as absent: sizes of -1, 1.5 or a string are 0, the
// largest u64 passes, a name that is not text falls through to the next name.
TEST_F(IosFakePeer, BrowseAttributesOfTheWrongKindCountAsAbsent) {
  // Expected result: a.max keeps the full u64. a.str gets app size 0, skips the numeric display
  // name to use "Str", and keeps data 3. a.neg gets both sizes 0 and its id as name. The entries
  // with a non-text id or no dictionary are dropped. a.ver gets version "" and, with an empty
  // display name, its id as name. a.neg and a.ver tie at 0 and keep their input order.
  json entries = json::array({
      {{"CFBundleIdentifier", "a.neg"}, {"StaticDiskUsage", -1}, {"DynamicDiskUsage", 1.5}},
      {{"CFBundleIdentifier", "a.str"},
       {"StaticDiskUsage", "12"},
       {"CFBundleDisplayName", 5},
       {"CFBundleName", "Str"},
       {"DynamicDiskUsage", 3}},
      {{"CFBundleIdentifier", 5}, {"StaticDiskUsage", 1000}},
      "not a dictionary",
      {{"CFBundleIdentifier", "a.max"}, {"StaticDiskUsage", 18446744073709551615ull}},
      {{"CFBundleIdentifier", "a.ver"},
       {"CFBundleShortVersionString", 2},
       {"CFBundleDisplayName", ""}},
  });
  // A single browse reply carrying every entry, with Status Complete.
  json script = json::array({{{"CurrentList", entries}, {"Status", "Complete"}}});
  FakeIphone phone({"--browse-script", script.dump()});
  auto listed = run("list_apps", json{{"udid", phone.udid()}});
  EXPECT_EQ(listed.json,
            "[{\"bundle_id\":\"a.max\",\"name\":\"a.max\",\"version\":\"\",\"app_bytes\":"
            "18446744073709551615,\"data_bytes\":0},"
            "{\"bundle_id\":\"a.str\",\"name\":\"Str\",\"version\":\"\",\"app_bytes\":0,\"data_"
            "bytes\":3},"
            "{\"bundle_id\":\"a.neg\",\"name\":\"a.neg\",\"version\":\"\",\"app_bytes\":0,\"data_"
            "bytes\":0},"
            "{\"bundle_id\":\"a.ver\",\"name\":\"a.ver\",\"version\":\"\",\"app_bytes\":0,\"data_"
            "bytes\":0}]");
}

TEST_F(IosFakePeer, AppsInSeveralBatchesComeLargestFirst) {
  // 25 apps in batches of 7 take more than one browse reply, so the listing must join them.
  FakeIphone phone({"--apps", "25", "--batch", "7"});
  json apps = apps_of(phone.udid());
  ASSERT_EQ(apps.size(), 25u);
  // Starting at the largest value lets the first total pass, and each later total must be no
  // larger than the previous one.
  std::uint64_t last = ~0ull;
  for (const auto& a : apps) {
    std::uint64_t total =
        a["app_bytes"].get<std::uint64_t>() + a["data_bytes"].get<std::uint64_t>();
    EXPECT_LE(total, last);
    last = total;
    EXPECT_EQ(a["bundle_id"].get<std::string>().rfind("com.example.", 0), 0u);
    EXPECT_FALSE(a["version"].get<std::string>().empty());
  }
  // A udid with a trailing space does not match, and the rejection text is a JSON string.
  EXPECT_EQ(run("list_apps", json{{"udid", phone.udid() + " "}}).json, "\"DeviceNotFound\"");
}

TEST_F(IosFakePeer, UninstallSucceedsAndReportsTheDevicesFailure) {
  FakeIphone phone({"--apps", "3", "--uninstall-fail", "com.example.music2"});
  EXPECT_EQ(
      run("uninstall_app", json{{"udid", phone.udid()}, {"bundleId", "com.example.photo1"}}).json,
      "null");
  // The list shrinks from three apps to two after the first uninstall.
  EXPECT_EQ(apps_of(phone.udid()).size(), 2u);
  auto failed =
      run("uninstall_app", json{{"udid", phone.udid()}, {"bundleId", "com.example.music2"}});
  EXPECT_FALSE(failed.ok);
  // Only the prefix is fixed; the rest carries the phone's own error.
  EXPECT_EQ(
      json::parse(failed.json).get<std::string>().rfind("InstallationProxy(OperationFailed(\"", 0),
      0u)
      << failed.json;
}

TEST_F(IosFakePeer, IconsFromThePhoneWithFourWorkersThenFromTheCache) {
  FakeIphone phone({"--apps", "12", "--icon-delay", "20"});
  std::vector<std::string> ids, versions;
  for (const auto& a : apps_of(phone.udid())) {
    ids.push_back(a["bundle_id"]);
    versions.push_back(a["version"]);
  }
  ASSERT_EQ(ids.size(), 12u);
  // app_icons itself answers null, and the icons arrive as events.
  EXPECT_EQ(
      run("app_icons", json{{"udid", phone.udid()}, {"bundleIds", ids}, {"versions", versions}})
          .json,
      "null");
  auto got = icon_ids();
  // With four workers the arrival order is not fixed, so the ids are compared as sorted sets.
  std::vector<std::string> sorted_got = got, sorted_ids = ids;
  std::sort(sorted_got.begin(), sorted_got.end());
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(sorted_got, sorted_ids);
  EXPECT_EQ(phone.count_records("com.apple.springboardservices"), 4);  // one connection per worker
  int requests = phone.count_records("getIconPNGData");
  EXPECT_EQ(requests, 12);
  // Each icon was stored under its id and version in the cache's icons folder, and its bytes 1 to
  // 3 spell PNG.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto bytes = read_cached_icon(
        icon_cache_path(std::filesystem::path(cache_) / "icons", ids[i], versions[i]));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(1, 3), "PNG");
  }
  // Counting the events so far lets only the second request's events be compared.
  size_t before = host_.events().size();
  EXPECT_EQ(
      run("app_icons", json{{"udid", phone.udid()}, {"bundleIds", ids}, {"versions", versions}})
          .json,
      "null");
  auto all = icon_ids();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            ids);                                              // request order
  EXPECT_EQ(phone.count_records("getIconPNGData"), requests);  // the phone was not asked again
}

TEST_F(IosFakePeer, ANewerRequestStopsTheOlderWorkers) {
  // 80 icons with a delay each keep the first request busy when the second one arrives.
  FakeIphone phone({"--apps", "80", "--icon-delay", "40"});
  std::vector<std::string> ids;
  for (const auto& a : apps_of(phone.udid())) ids.push_back(a["bundle_id"]);
  size_t first = 0, second = 0;
  ASSERT_TRUE(invoke_handler(
      services_,
      host_.call("app_icons", json{{"udid", phone.udid()}, {"bundleIds", ids}}, &first)));
  // The older request is fetching once its first icon has arrived.
  ASSERT_TRUE(testkit::eventually([&] { return !host_.events().empty(); }));
  // The second request, with no ids, stops the first, and both are then answered with null.
  ASSERT_TRUE(invoke_handler(
      services_, host_.call("app_icons", json{{"udid", phone.udid()}, {"bundleIds", json::array()}},
                            &second)));
  EXPECT_EQ(host_.wait(second)->json, "null");
  EXPECT_EQ(host_.wait(first)->json, "null");
  // Fewer than 60 of the 80 icons were requested, so the first request was cut short.
  EXPECT_LT(phone.count_records("getIconPNGData"), 60);
}

TEST_F(IosFakePeer, APhoneThatClosesMidIconIsReconnectedOnce) {
  FakeIphone phone({"--apps", "6", "--fault", "icon@3:close"});
  std::vector<std::string> ids;
  for (const auto& a : apps_of(phone.udid())) ids.push_back(a["bundle_id"]);
  // All six icons still arrive despite the fault.
  EXPECT_EQ(run("app_icons", json{{"udid", phone.udid()}, {"bundleIds", ids}}).json, "null");
  EXPECT_EQ(icon_ids().size(), 6u);
  EXPECT_EQ(phone.count_records("com.apple.springboardservices"),
            5);  // four workers and one reconnect
}

TEST_F(IosFakePeer, UnknownPhoneSendsCachedIconsThenFails) {
  FakeIphone phone({"--apps", "1"});
  auto folder = std::filesystem::path(cache_) / "icons";
  std::filesystem::create_directories(folder);
  // Only com.cached has a cached icon, and the versions list covers only the first id.
  ASSERT_TRUE(write_cached_icon(icon_cache_path(folder, "com.cached", "1"), "png"));
  auto r = run("app_icons", json{{"udid", "no-such-phone"},
                                 {"bundleIds", {"com.cached", "com.other"}},
                                 {"versions", {"1"}}});
  // The cached icon is sent as an event before the unknown udid is rejected, and com.other
  // produces no event.
  EXPECT_EQ(r.json, "\"DeviceNotFound\"");
  EXPECT_EQ(icon_ids(), std::vector<std::string>{"com.cached"});
}

// The fake's keys are made once and kept in the build folder: a later start takes them from
// there, so that a busy machine does not spend a suite's start waits on RSA key generation.
TEST(FakeIphoneFixture, ALaterStartMakesNoKeys) {
  { FakeIphone first({}); }              // fills the cache if this build has none yet
  ::setenv("OPENSSL", "/bin/false", 1);  // from here on, making a key fails the start
  // The optional lets the start happen inside EXPECT_NO_THROW while the phone lives to the end of
  // the test.
  std::optional<FakeIphone> second;
  EXPECT_NO_THROW(second.emplace(std::vector<std::string>{}));
  ::unsetenv("OPENSSL");
}

}  // namespace
}  // namespace sweepio
