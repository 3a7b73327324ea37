/*
 * Drives each command through invoke_handler against a scripted iOS link (FakeLink) and one fake
 * Android bridge, which a fresh BridgeRef forwards to each time the core asks for a bridge. A
 * StandInHost records each call's answers and emitted events; run() sends one call and expects
 * exactly one answer. The tests cover name matching, argument errors, device listing order and
 * error joining, Android jobs that throw or block, iOS app listing, uninstall on both platforms,
 * store links, and icon fetching with an on-disk cache under the host's cache folder.
 */
#include "main/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "ios/ios.h"
#include "phones/icon_cache.h"
#include "testkit/patience.h"
#include "testkit/threads.h"
#include "tests/fakes.h"

namespace sweepio {
namespace {

using asio::awaitable;
using nlohmann::json;
using sweepio::testing::FakeBridge;
using sweepio::testing::StandInHost;

// An iOS link with a fixed device list and scripted services.
class FakeLink : public ios::Link {
 public:
  // Returned by list_devices as is; assigning an unexpected makes each listing fail with that
  // text.
  ios::Result<std::vector<ios::ListedDevice>> devices = std::vector<ios::ListedDevice>{};
  // Read with operator[], so a udid with no entry gets a default NameAndVersion.
  std::map<std::string, ios::NameAndVersion> values;
  ios::Result<std::vector<ios::BrowseEntry>> browse = std::vector<ios::BrowseEntry>{};
  // Left default-constructed it reads as success, which the first uninstall in
  // UninstallBothPlatforms relies on.
  ios::Result<void> uninstall_result;
  std::chrono::milliseconds icon_delay{0};
  // Atomics because icon clients bump them on the runtime's threads while the test thread reads
  // them.
  std::atomic<int> icon_requests{0};
  std::atomic<int> springboard_opens{0};
  // Opens are numbered from 0, so -1 matches none and no client fails.
  std::atomic<int> fail_first_icon_of{-1};  // the nth open's client fails its first request

  awaitable<ios::Result<std::vector<ios::ListedDevice>>> list_devices() override {
    co_return devices;
  }
  awaitable<ios::NameAndVersion> read_name_and_version(const ios::ListedDevice& d) override {
    co_return values[d.udid];
  }
  awaitable<ios::Result<std::vector<ios::BrowseEntry>>> browse_user_apps(
      const ios::ListedDevice&) override {
    co_return browse;
  }
  awaitable<ios::Result<void>> uninstall(const ios::ListedDevice&, std::string) override {
    co_return uninstall_result;
  }

  class Client : public ios::IconClient {
   public:
    Client(FakeLink* link, bool fail_once) : link_(link), fail_once_(fail_once) {}
    // Each request is counted, failed ones included. The delay waits on a timer on the coroutine's
    // own executor, so other icon workers keep running. A client made to fail answers
    // Socket(closed) to its first request only, then "png:" plus the id.
    awaitable<ios::Result<std::string>> get_icon_png_data(std::string bundle_id) override {
      ++link_->icon_requests;
      if (link_->icon_delay.count()) {
        asio::steady_timer t(co_await asio::this_coro::executor, link_->icon_delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (fail_once_) {
        fail_once_ = false;
        co_return support::unexpected(std::string("Socket(closed)"));
      }
      co_return "png:" + bundle_id;
    }

   private:
    FakeLink* link_;
    bool fail_once_;
  };
  awaitable<ios::Result<std::unique_ptr<ios::IconClient>>> open_springboard(
      const ios::ListedDevice&) override {
    // The post-increment numbers opens 0, 1, 2 and so on; with fail_first_icon_of set to 0, only
    // the first connection fails, and only once.
    int n = springboard_opens++;
    co_return std::unique_ptr<ios::IconClient>(
        std::make_unique<Client>(this, n == fail_first_icon_of));
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<Services>();
    services_->runtime = &runtime_;
    services_->ios = link_;
    // Each bridge the core makes forwards to the single bridge_, so a test scripts bridge_ once
    // for every call.
    services_->new_bridge = [this] { return std::make_unique<BridgeRef>(bridge_); };
  }

  // Forwards to the test's one fake bridge.
  struct BridgeRef : android::Bridge {
    // Holds a reference to the fixture's bridge and must not outlive it; the fixture's runtime,
    // declared last, is stopped first.
    explicit BridgeRef(FakeBridge& b) : b(b) {}
    bool probe_server(std::chrono::milliseconds t) override { return b.probe_server(t); }
    android::Result<std::vector<android::ServerEntry>> server_devices() override {
      return b.server_devices();
    }
    std::unique_ptr<android::Device> server_device(const std::string& s) override {
      return b.server_device(s);
    }
    android::Result<std::vector<android::UsbPhone>> find_usb_devices() override {
      return b.find_usb_devices();
    }
    android::Result<std::unique_ptr<android::Device>> open_usb(std::uint16_t v, std::uint16_t p,
                                                               std::filesystem::path k) override {
      return b.open_usb(v, p, std::move(k));
    }
    FakeBridge& b;
  };

  // Sends the call, expects the dispatcher to accept it and to send exactly one answer; if none
  // arrives, a default Answer is returned so later checks fail rather than crash.
  StandInHost::Answer run(std::string command, std::optional<json> args) {
    size_t index = 0;
    EXPECT_TRUE(invoke_handler(services_, host_.call(command, std::move(args), &index)));
    auto answer = host_.wait(index);
    EXPECT_TRUE(answer) << "no answer for " << command;
    EXPECT_EQ(host_.answer_count(index), 1);
    return answer.value_or(StandInHost::Answer{});
  }

  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  FakeBridge bridge_;
  std::shared_ptr<Services> services_;
  StandInHost host_;
  // Last, so it is stopped and joined before anything its tasks use goes away.
  Runtime runtime_{4};
};

TEST_F(Commands, UnknownNamesAreNotAccepted) {
  // Names match exactly: a capital letter, a dropped underscore or a trailing space make an
  // unknown name, and invoke_handler refuses it just as is_command does.
  for (const char* name : {"List_devices", "listdevices", "list_devices ", "quit"}) {
    size_t index = 0;
    EXPECT_FALSE(invoke_handler(services_, host_.call(name, json::object(), &index))) << name;
    EXPECT_FALSE(is_command(name)) << name;
  }
  for (const char* name : {"list_devices", "list_apps", "app_icons", "uninstall_app", "open_store"})
    EXPECT_TRUE(is_command(name)) << name;
}

TEST_F(Commands, ArgumentErrorsNameTheFirstBadArgument) {
  EXPECT_EQ(run("list_apps", json::object()).json,
            "\"invalid args `udid` for command `list_apps`: command list_apps missing required key "
            "udid\"");
  EXPECT_EQ(run("uninstall_app", json::object()).json,
            "\"invalid args `udid` for command `uninstall_app`: command uninstall_app missing "
            "required key udid\"");
  // The other arguments are valid, so the error points at versions, whose integer is not a list.
  auto versions =
      run("app_icons", json{{"udid", "u"}, {"bundleIds", json::array()}, {"versions", 1}});
  EXPECT_FALSE(versions.ok);
  EXPECT_NE(versions.json.find("invalid args `versions` for command `app_icons`"),
            std::string::npos);
  EXPECT_FALSE(run("open_store", std::nullopt).ok);
}

TEST_F(Commands, ListDevicesPutsIphonesFirstAndJoinsErrors) {
  // The network-connected iPhone is left out and the USB ones keep their order ahead of Android.
  // Missing name and version give "" and "iOS ". An Android entry that is NotAllowed gets the
  // adb:s: prefix and the unlock note.
  link_->devices = std::vector<ios::ListedDevice>{{"net", 1, ios::ConnectionType::Network},
                                                  {"i1", 2, ios::ConnectionType::Usb},
                                                  {"i2", 3, ios::ConnectionType::Usb}};
  link_->values["i1"] = {std::string("Ann's iPhone"), std::string("17.2")};
  link_->values["i2"] = {std::nullopt, std::nullopt};
  bridge_.server_up = true;
  bridge_.server_list = std::vector<android::ServerEntry>{{"Z", android::ServerState::NotAllowed}};
  auto both = run("list_devices", std::nullopt);
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.json,
            "[{\"udid\":\"i1\",\"name\":\"Ann's iPhone\",\"os\":\"iOS "
            "17.2\",\"platform\":\"ios\",\"note\":null},"
            "{\"udid\":\"i2\",\"name\":\"\",\"os\":\"iOS \",\"platform\":\"ios\",\"note\":null},"
            "{\"udid\":\"adb:s:Z\",\"name\":\"Android "
            "phone\",\"os\":\"Android\",\"platform\":\"android\","
            "\"note\":\"Unlock the phone and tap Allow on \xE2\x80\x9C"
            "Allow USB debugging?\xE2\x80\x9D\"}]");

  // With both platforms failing, the answer joins their errors, iOS first.
  link_->devices = support::unexpected(std::string("Socket(refused)"));
  bridge_.server_list = support::unexpected(std::string("IO error"));
  EXPECT_EQ(run("list_devices", std::nullopt).json, "\"iOS: Socket(refused); Android: IO error\"");
  // With the server down, the same iOS failure is no longer reported: the answer is an empty list.
  bridge_.server_up = false;
  EXPECT_EQ(run("list_devices", std::nullopt).json, "[]");
}

TEST_F(Commands, PanickingAndroidJobAnswersAndTheNextCommandWorks) {
  bridge_.server_up = true;
  // A throw inside the Android job becomes an error answer that begins with "task " and carries
  // the message debug-quoted, then JSON-escaped once more.
  bridge_.script = [](const std::string&) -> android::Result<std::string> {
    throw std::runtime_error("boom \"x\"");
  };
  auto a = run("list_apps", json{{"udid", "adb:s:S"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind("\"task ", 0), 0u) << a.json;
  EXPECT_NE(a.json.find(" panicked with message \\\"boom \\\\\\\"x\\\\\\\"\\\"\""),
            std::string::npos)
      << a.json;
  // The same bridge still serves the next call: the one package line gives bundle a.b, the name "A
  // B" made from the id, and zero sizes.
  bridge_.script = [](const std::string&) {
    return android::Result<std::string>("package:/a=a.b\n");
  };
  EXPECT_EQ(run("list_apps", json{{"udid", "adb:s:S"}}).json,
            "[{\"bundle_id\":\"a.b\",\"name\":\"A "
            "B\",\"version\":\"\",\"app_bytes\":0,\"data_bytes\":0}]");
}

// A phone whose shell never answers holds up only the calls that talk to it, however many
// of them pile up (a page that keeps refreshing).
TEST_F(Commands, StuckPhoneCallsLeaveOtherAndroidCommandsAnswered) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int waiting = 0;
  bridge_.server_up = true;
  // Each call counts itself under the mutex, wakes the test, and blocks until released.
  bridge_.script = [&](const std::string&) -> android::Result<std::string> {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::string();
  };
  constexpr int kStuck = 24;  // more than any fixed pool would hold
  std::vector<size_t> stuck(kStuck);
  for (auto& index : stuck)
    ASSERT_TRUE(
        invoke_handler(services_, host_.call("list_apps", json{{"udid", "adb:s:silent"}}, &index)));
  {
    // All 24 calls must be inside the script at once, which needs a thread for each of them.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, testkit::long_wait(), [&] { return waiting == kStuck; }))
        << waiting << " of " << kStuck << " calls reached the phone";
  }
  size_t quick = 0;
  // An invalid package name is refused without the bridge, so this answer must not queue behind
  // the stuck calls.
  ASSERT_TRUE(invoke_handler(
      services_,
      host_.call("uninstall_app", json{{"udid", "adb:s:other"}, {"bundleId", "a b"}}, &quick)));
  auto answer = host_.wait(quick);  // the stuck calls wait for ever: any bound tells
  {
    // Released before asserting, so a failed ASSERT does not leave threads blocked while the
    // runtime stops and joins them.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(answer) << "a command for another phone waited for the stuck ones";
  EXPECT_EQ(answer->json, "\"bad package name\"");
  for (size_t index : stuck) EXPECT_TRUE(host_.wait(index));
  // Finished threads are reused rather than started anew.
  size_t threads = runtime_.blocking().threads();
  // The thread count taken before this further blocking call must be unchanged after it.
  EXPECT_EQ(run("uninstall_app", json{{"udid", "adb:s:other"}, {"bundleId", "a b"}}).json,
            "\"bad package name\"");
  EXPECT_EQ(runtime_.blocking().threads(), threads);
  // The kernel keeps a thread name of at most 15 characters and refuses a longer one.
  EXPECT_TRUE(testkit::has_thread("sweepio-block"));
}

TEST_F(Commands, IosListAppsSortsLargestFirstAndSkipsUnusableEntries) {
  link_->devices = std::vector<ios::ListedDevice>{{"i1", 7, ios::ConnectionType::Network}};
  // big has an empty name, so its bundle id is shown instead; its missing data size becomes 0. The
  // nullopt entry and the entry with an empty id are dropped, and the rest are sorted by app
  // bytes, largest first.
  ios::AppAttrs small{"s.x", std::nullopt, std::string("Small"), std::string("1.0"), 5, 5};
  ios::AppAttrs big{"b.x", std::string(""), std::string(""), std::nullopt, 100, std::nullopt};
  ios::AppAttrs no_id{std::string(""), std::string("N"), std::nullopt, std::nullopt, 9, 9};
  link_->browse = std::vector<ios::BrowseEntry>{small, std::nullopt, big, no_id};
  EXPECT_EQ(run("list_apps", json{{"udid", "i1"}}).json,
            "[{\"bundle_id\":\"b.x\",\"name\":\"b.x\",\"version\":\"\",\"app_bytes\":100,\"data_"
            "bytes\":0},"
            "{\"bundle_id\":\"s.x\",\"name\":\"Small\",\"version\":\"1.0\",\"app_bytes\":5,\"data_"
            "bytes\":5}]");
  // Udids match case-sensitively; "adb" without a colon is not taken as an Android id and gets the
  // iOS DeviceNotFound.
  EXPECT_EQ(run("list_apps", json{{"udid", "I1"}}).json, "\"DeviceNotFound\"");
  EXPECT_EQ(run("list_apps", json{{"udid", "adb"}}).json, "\"DeviceNotFound\"");
}

TEST_F(Commands, UninstallBothPlatforms) {
  link_->devices = std::vector<ios::ListedDevice>{{"i1", 7, ios::ConnectionType::Usb}};
  EXPECT_EQ(run("uninstall_app", json{{"udid", "i1"}, {"bundleId", "a.b"}}).json, "null");
  // The iOS error text is passed through as is, with its quotes JSON-escaped.
  link_->uninstall_result =
      support::unexpected(std::string("InstallationProxy(OperationFailed(\"no\"))"));
  EXPECT_EQ(run("uninstall_app", json{{"udid", "i1"}, {"bundleId", "a.b"}}).json,
            "\"InstallationProxy(OperationFailed(\\\"no\\\"))\"");
  EXPECT_EQ(run("uninstall_app", json{{"udid", "adb:s:S"}, {"bundleId", "a;b"}}).json,
            "\"bad package name\"");
  // "adb:" with nothing after the prefix is refused as an id before any phone is looked for.
  EXPECT_EQ(run("uninstall_app", json{{"udid", "adb:"}, {"bundleId", "a.b"}}).json,
            "\"bad Android id\"");
}

TEST_F(Commands, OpenStoreRunsInlineAndRefusesOtherLinks) {
  // "true" is a command that exits with success; the non-store URL is refused, and one answer is
  // already counted before wait, so the call ran on the calling thread.
  services_->store_opener = "true";
  size_t index = 0;
  EXPECT_TRUE(
      invoke_handler(services_, host_.call("open_store", json{{"url", "https://x.com/"}}, &index)));
  EXPECT_EQ(host_.answer_count(index), 1);  // answered before the dispatcher returned
  EXPECT_EQ(host_.wait(index)->json, "\"Not a store link\"");
  EXPECT_EQ(run("open_store", json{{"url", "https://apps.apple.com/app/id1"}}).json, "null");
}

class IconCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    // The folder name carries the pid and test name so no two runs or tests share a cache; it is
    // removed first so each test starts without one.
    dir_ = std::filesystem::temp_directory_path() /
           ("sweepio-iconcmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    host_.cache_dir = dir_;
    link_->devices = std::vector<ios::ListedDevice>{{"i1", 7, ios::ConnectionType::Usb}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every event must be app-icon; the bundle ids are returned in the order they were sent.
  std::vector<std::string> icon_ids() {
    std::vector<std::string> out;
    for (auto& [name, payload] : host_.events()) {
      EXPECT_EQ(name, "app-icon");
      out.push_back(json::parse(payload)["bundle_id"]);
    }
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(IconCommands, AndroidAnswersNullWithoutEventsOrFolder) {
  // Android answers null at once: no events, no cache folder created, and the icon generation
  // counter unchanged.
  auto before = ios::icon_generation().load();
  EXPECT_EQ(run("app_icons", json{{"udid", "adb:s:S"}, {"bundleIds", {"a"}}}).json, "null");
  EXPECT_TRUE(host_.events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_EQ(ios::icon_generation().load(), before);
}

TEST_F(IconCommands, FetchedIconsAreSentThenCachedAndServedFromCacheInOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("app." + std::to_string(i));
  // Ten ids but one version: app.0 is cached under "1" and app.1 under "", so missing versions
  // count as empty. The fetches arrive in any order, hence the sort, and they share four
  // connections.
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", ids}, {"versions", {"1"}}}).json,
            "null");
  auto fetched = icon_ids();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, ids);
  EXPECT_EQ(link_->springboard_opens.load(), 4);
  EXPECT_EQ(*read_cached_icon(icon_cache_path(dir_ / "icons", "app.0", "1")), "png:app.0");
  EXPECT_EQ(*read_cached_icon(icon_cache_path(dir_ / "icons", "app.1", "")), "png:app.1");

  auto payload = json::parse(host_.events()[0].second);
  EXPECT_EQ(payload["udid"], "i1");
  EXPECT_EQ(std::string(payload["data"]).rfind("data:image/png;base64,", 0), 0u);

  // With the phone gone, a second pass sends no request and emits the ids in request order, all
  // from the cache.
  link_->devices = std::vector<ios::ListedDevice>{};  // the phone is gone: cache alone serves
  int requests = link_->icon_requests.load();
  size_t before = host_.events().size();
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", ids}, {"versions", {"1"}}}).json,
            "null");
  auto all = icon_ids();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), ids);
  EXPECT_EQ(link_->icon_requests.load(), requests);
}

// The file names tell which apps are on the phone: other local users may not list them.
TEST_F(IconCommands, CacheFolderIsPrivateToTheUser) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits, setuid, setgid and sticky bits included, so any extra bit fails
    // the 0700 check.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", {"a"}}}).json, "null");
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "icons"), 0700u);
  // A folder left readable by an earlier run is closed as well.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "icons");
  ::chmod((dir_ / "icons").c_str(), 0755);
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", {"b"}}}).json, "null");
  EXPECT_EQ(mode(dir_ / "icons"), 0700u);
}

TEST_F(IconCommands, MissingPhoneAfterCachePassFailsWithDeviceNotFound) {
  link_->devices = std::vector<ios::ListedDevice>{};
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", {"a"}}}).json,
            "\"DeviceNotFound\"");
}

TEST_F(IconCommands, OneFailedRequestIsRetriedOnANewConnection) {
  // The first connection fails its first request: five icons take five opens and six requests, the
  // failed one retried on a new connection.
  link_->fail_first_icon_of = 0;
  EXPECT_EQ(run("app_icons", json{{"udid", "i1"}, {"bundleIds", {"a", "b", "c", "d", "e"}}}).json,
            "null");
  EXPECT_EQ(icon_ids().size(), 5u);
  EXPECT_EQ(link_->springboard_opens.load(), 5);
  EXPECT_EQ(link_->icon_requests.load(), 6);
}

TEST_F(IconCommands, ANewerRequestStopsTheOlderWorkers) {
  // At 30 ms per icon the hundred would take far longer; the empty second request stops the older
  // workers, both answer null, and fewer than 40 requests were made.
  link_->icon_delay = std::chrono::milliseconds(30);
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("slow." + std::to_string(i));
  size_t first = 0, second = 0;
  ASSERT_TRUE(invoke_handler(
      services_, host_.call("app_icons", json{{"udid", "i1"}, {"bundleIds", ids}}, &first)));
  // The older request is fetching once its first icon has arrived.
  ASSERT_TRUE(testkit::eventually([&] { return !host_.events().empty(); }));
  ASSERT_TRUE(invoke_handler(
      services_,
      host_.call("app_icons", json{{"udid", "i1"}, {"bundleIds", json::array()}}, &second)));
  EXPECT_EQ(host_.wait(second)->json, "null");
  EXPECT_EQ(host_.wait(first)->json, "null");
  EXPECT_LT(link_->icon_requests.load(), 40);
}

}  // namespace
}  // namespace sweepio
