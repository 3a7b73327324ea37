// The installation-proxy and springboard-services clients against the fake iPhone, and what
// bad peer input does to them: an error of the right kind, promptly, never a crash or hang.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_iphone_process.h"
#include "mobrix/services/installation_proxy.h"
#include "mobrix/services/service.h"
#include "mobrix/services/springboardservices.h"
#include "testkit/allocation_count.h"
#include "testkit/patience.h"

namespace mobrix {
namespace {

using testing::FakeIphone;
using testing::LogCapture;
using testing::Runner;
using Json = nlohmann::json;

// Limits browse to user apps and six attributes; the tests compare both the sent request and the
// key order of returned entries against this list.
plist::Dictionary user_app_options() {
  return plist::Dictionary{
      {"ApplicationType", "User"},
      {"ReturnAttributes",
       plist::Array{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                    "CFBundleShortVersionString", "StaticDiskUsage", "DynamicDiskUsage"}}};
}

// Fixture that starts a fake phone with the given arguments and connects Client to it; a failed
// connection throws, so a test fails during setup. Members are built in declaration order, so fake
// exists before provider is taken from it.
template <class Client>
struct Open {
  FakeIphone fake;
  Runner runner;
  UsbmuxdProvider provider;
  std::optional<Client> client;
  explicit Open(std::vector<std::string> args) : fake(std::move(args)), provider(fake.provider()) {
    auto c = runner.run(MobrixService::connect<Client>(provider));
    if (!c) throw std::runtime_error(c.error().debug_text());
    client.emplace(std::move(*c));
  }
  // The client, and so its connection, goes first, while the runner and the fake phone it talks to
  // still exist.
  ~Open() { client.reset(); }
  // The fake's recorded "request" events for one service; tests read each event's "keys" (order of
  // the request's keys) and "request" (its content).
  std::vector<Json> requests(std::string_view service) const {
    return fake.events("request", service);
  }
};
using Proxy = Open<InstallationProxyClient>;
using Springboard = Open<SpringboardServicesClient>;

// Maps each entry to its CFBundleIdentifier if it is a dictionary, to itself if it is a string,
// and to "?" otherwise; for example, a CurrentList of ["a", 5] gives {"a", "?"}.
std::vector<std::string> ids(const std::vector<plist::Value>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) {
    const std::string* id =
        e.as_dictionary() ? e.as_dictionary()->find_string("CFBundleIdentifier") : nullptr;
    out.push_back(id ? *id : e.as_string() ? *e.as_string() : "?");
  }
  return out;
}

// 95 user apps in batches of 40 arrive as replies of 40, 40 and 15 entries, all gathered from a
// single request.
TEST(InstallationProxyBrowse, GathersEveryBatchUntilComplete) {
  Proxy p({"--apps", "95", "--batch", "40"});
  auto apps = p.runner.run(p.client->browse(user_app_options()));
  ASSERT_TRUE(apps) << apps.error().debug_text();
  ASSERT_EQ(apps->size(), 95u) << "three batches of user apps; the system apps are filtered out";
  auto first = apps->front().as_dictionary();
  ASSERT_NE(first, nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : *first) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleIdentifier", "CFBundleDisplayName",
                                            "CFBundleName", "CFBundleShortVersionString",
                                            "StaticDiskUsage", "DynamicDiskUsage"}));
  // Index 94 is the 95th and last app, so the final, short batch was read too.
  EXPECT_EQ(ids(*apps)[94], "com.example.maps95");
  auto requests = p.requests("installation_proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["keys"], Json({"Command", "ClientOptions"}));
  EXPECT_EQ(requests[0]["request"]["ClientOptions"]["ApplicationType"], "User");
  EXPECT_EQ(requests[0]["request"]["ClientOptions"]["ReturnAttributes"].size(), 6u);
}

// A phone that sends one entry per reply: the list must grow geometrically, not by one
// reserve per reply, which moves every earlier entry again (quadratic in the entries).
TEST(InstallationProxyBrowse, OneEntryPerReplyCostsLinearMemory) {
  // 4000 apps, one per reply, over a plain connection; 60 seconds is allowed because of the many
  // round trips.
  constexpr std::size_t kApps = 4000;
  Proxy p({"--apps", std::to_string(kApps), "--batch", "1", "--no-service-ssl"});
  testkit::AllocationCount allocated;
  auto apps = p.runner.run(p.client->browse(user_app_options()),
                           testkit::long_wait(std::chrono::seconds(60)));
  // Counting stops right after browse, so the checks below add nothing to the measured bytes. The
  // bound is 20 << 10 = 20480 bytes per entry, about 82 MB for 4000 entries, far below quadratic
  // growth.
  allocated.stop();
  ASSERT_TRUE(apps) << apps.error().debug_text();
  ASSERT_EQ(apps->size(), kApps);
  RecordProperty("allocated_bytes", std::to_string(allocated.bytes()));
  // Each reply's frame, document and parsed dictionary come to a few KiB; the quadratic
  // growth alone would add kApps^2 / 2 values (hundreds of MiB).
  EXPECT_LT(allocated.bytes() / kApps, std::size_t{20} << 10)
      << allocated.bytes() << " bytes allocated for " << kApps << " entries";
}

// With no ApplicationType the two system apps come back too, hence 5 for 3 user apps.
TEST(InstallationProxyBrowse, WithoutOptionsSendsAnEmptyDictionary) {
  Proxy p({"--apps", "3"});
  auto apps = p.runner.run(p.client->browse());
  ASSERT_TRUE(apps) << apps.error().debug_text();
  EXPECT_EQ(apps->size(), 5u) << "no ApplicationType: the system apps too";
  auto requests = p.requests("installation_proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["request"]["ClientOptions"].is_object());
  EXPECT_TRUE(requests[0]["request"]["ClientOptions"].empty());
}

TEST(InstallationProxyBrowse, ReplyShapes) {
  struct Case {
    const char* script;
    std::vector<std::string> ids;
    int warnings;
  };
  // Each script is the fake's sequence of browse replies. Reading continues until a Status of
  // exactly "Complete": "x", a missing Status, "complete" and 7 all continue. A reply with no
  // CurrentList, or one that is not an array, is warned about and ends browse with the entries so
  // far. A Complete reply ends reading, so a later reply is never read.
  const Case cases[] = {
      {R"([{"CurrentList": ["a", "b"], "Status": "BrowsingApplications"}, {"CurrentList": ["c"], "Status": "x"},
           {"CurrentList": [], "Status": "Complete"}])",
       {"a", "b", "c"},
       0},
      {R"([{"CurrentList": ["a"]}, {"CurrentList": ["b"], "Status": "Complete"}])", {"a", "b"}, 0},
      {R"([{"CurrentList": ["a"], "Status": "complete"}, {"CurrentList": ["b"], "Status": 7},
           {"Status": "Complete"}])",
       {"a", "b"},
       1},
      {R"([{"CurrentList": ["a"], "Status": "x"}, {"CurrentList": {"b": 1}, "Status": "x"}])",
       {"a"},
       1},
      {R"([{"Status": "Complete"}])", {}, 1},
      {R"([{"CurrentList": ["a", 5], "Status": "Complete"}, {"CurrentList": ["never read"]}])",
       {"a", "?"},
       0},
  };
  for (const Case& c : cases) {
    // A capture per case, so the warning count belongs to this script alone.
    LogCapture warnings("mobrix::services::installation_proxy");
    Proxy p({"--browse-script", c.script, "--no-service-ssl"});
    auto apps = p.runner.run(p.client->browse());
    ASSERT_TRUE(apps) << c.script << ": " << apps.error().debug_text();
    EXPECT_EQ(ids(*apps), c.ids) << c.script;
    EXPECT_EQ(warnings.count(spdlog::level::warn, "browse didn't contain current list"),
              static_cast<std::size_t>(c.warnings))
        << c.script;
  }
}

// The fault hits the third of four batches of 50; the two batches already read are dropped, and
// only the error comes back: early eof for a closed socket, DeviceLocked for an error reply.
TEST(InstallationProxyBrowse, FailureOnTheThirdReplyReturnsTheErrorAndNoEntries) {
  for (const char* fault : {"browse@3:close", "browse@3:error:DeviceLocked"}) {
    Proxy p({"--apps", "200", "--batch", "50", "--fault", fault});
    auto apps = p.runner.run(p.client->browse(user_app_options()));
    ASSERT_FALSE(apps) << fault;
    EXPECT_EQ(apps.error().debug_text(),
              std::string(fault).ends_with("close")
                  ? "Socket(Custom { kind: UnexpectedEof, error: \"early eof\" })"
                  : "DeviceLocked")
        << fault;
  }
}

// music2 is the second of four apps; browsing afterwards lists the other three, showing the fake
// really removed it.
TEST(InstallationProxyUninstall, ProgressThenCompleteRemovesTheApp) {
  Proxy p({"--apps", "4"});
  auto done = p.runner.run(p.client->uninstall("com.example.music2"));
  ASSERT_TRUE(done) << done.error().debug_text();
  auto requests = p.requests("installation_proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["keys"], Json({"Command", "ApplicationIdentifier", "ClientOptions"}));
  EXPECT_EQ(requests[0]["request"]["ApplicationIdentifier"], "com.example.music2");
  EXPECT_TRUE(requests[0]["request"]["ClientOptions"].empty());
  EXPECT_EQ(p.fake.events("uninstalled").size(), 1u);

  auto apps = p.runner.run(p.client->browse(user_app_options()));
  ASSERT_TRUE(apps) << apps.error().debug_text();
  EXPECT_EQ(ids(*apps), (std::vector<std::string>{"com.example.photo1", "com.example.chess3",
                                                  "com.example.notes4"}));
}

// The fake's refusal and an unknown bundle id both arrive as ErrorDescription text, which becomes
// OperationFailed carrying that text unchanged.
TEST(InstallationProxyUninstall, PhoneErrorDescriptionGivesOperationFailed) {
  Proxy p({"--apps", "2", "--uninstall-fail", "com.example.photo1"});
  auto refused = p.runner.run(p.client->uninstall("com.example.photo1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug_text(),
            "InstallationProxy(OperationFailed(\"Removal of com.example.photo1 was refused by the "
            "device\"))");
  auto unknown = p.runner.run(p.client->uninstall("no.such.app"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug_text(),
            "InstallationProxy(OperationFailed(\"Could not find application no.such.app\"))");
}

// Sends the Uninstall request by hand, then drives wait_for_completion directly so each scripted
// reply sequence is seen exactly. Only non-negative integer PercentComplete values are reported
// (up to 18446744073709551615, the largest uint64); -5, 1.5 and "7" are skipped. A string
// ErrorDescription fails even beside Complete, an empty one included, while a non-string one is
// ignored. Error with ErrorDescription gives UnknownErrorType, and a script that ends before
// Complete gives early eof.
TEST(InstallationProxyUninstall, ReplyRules) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: success
    std::vector<std::uint64_t> progress;
  };
  const Case cases[] = {
      {R"([{"PercentComplete": 40, "Status": "RemovingApplication"}, {"Status": "Complete"}])",
       nullptr,
       {40}},
      {R"([{"PercentComplete": 0}, {"PercentComplete": 50}, {"PercentComplete": 100}, {"Status": "Complete"}])",
       nullptr,
       {0, 50, 100}},
      {R"([{"ErrorDescription": "nope \"quoted\"", "Status": "Complete"}])",
       "InstallationProxy(OperationFailed(\"nope \\\"quoted\\\"\"))",
       {}},
      {R"([{"ErrorDescription": ""}])", "InstallationProxy(OperationFailed(\"\"))", {}},
      {R"([{"ErrorDescription": 5, "Status": "Complete"}])", nullptr, {}},
      {R"([{"PercentComplete": -5}, {"PercentComplete": 1.5}, {"PercentComplete": "7"}, {"Status": "complete"},
           {"Other": 1}, {"PercentComplete": 18446744073709551615, "Status": "Complete"}])",
       nullptr,
       {18446744073709551615u}},
      {R"([{"Error": "APIInternalError", "ErrorDescription": "boom"}])",
       "UnknownErrorType(\"APIInternalError (boom)\")",
       {}},
      {R"([{"PercentComplete": 10}])",
       "Socket(Custom { kind: UnexpectedEof, error: \"early eof\" })",
       {10}},
  };
  for (const Case& c : cases) {
    Proxy p({"--uninstall-script", c.script, "--no-service-ssl"});
    auto sent = p.runner.run(p.client->connection().send_plist(
        plist::Dictionary{{"Command", "Uninstall"},
                          {"ApplicationIdentifier", "a"},
                          {"ClientOptions", plist::Dictionary{}}}));
    ASSERT_TRUE(sent);
    std::vector<std::uint64_t> progress;
    // The progress callback is itself a coroutine; it records by reference into progress, which
    // outlives the run.
    auto done =
        p.runner.run(p.client->wait_for_completion([&](std::uint64_t v) -> asio::awaitable<void> {
          progress.push_back(v);
          co_return;
        }));
    if (c.error) {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().debug_text(), c.error) << c.script;
    } else {
      ASSERT_TRUE(done) << c.script << ": " << done.error().debug_text();
    }
    EXPECT_EQ(progress, c.progress) << c.script;
  }
}

// Thirty icon requests over one connection: each reply starts with the eight-byte PNG signature,
// and the fake records no close for springboard.
TEST(SpringboardIcons, ManyIconsOverOneConnection) {
  Springboard s({"--apps", "30"});
  for (int i = 1; i <= 30; ++i) {
    auto png = s.runner.run(s.client->get_icon_png_data("com.example.app" + std::to_string(i)));
    ASSERT_TRUE(png) << i << ": " << png.error().debug_text();
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  }
  auto requests = s.requests("springboard");
  ASSERT_EQ(requests.size(), 30u);
  EXPECT_EQ(requests[0]["keys"], Json({"command", "bundleId"}));
  EXPECT_EQ(requests[0]["request"]["command"], "getIconPNGData");
  EXPECT_EQ(requests[29]["request"]["bundleId"], "com.example.app30");
  EXPECT_TRUE(s.fake.events("close", "springboard").empty()) << "one connection for all";
}

// Each --icon-reply maps a bundle id to the reply the fake sends for it, so one connection covers
// every reply shape.
TEST(SpringboardIcons, ReplyShapes) {
  Springboard s({"--icon-reply", R"(four={"pngData": {"$data": "AQIDBA=="}})", "--icon-reply",
                 R"(empty={"pngData": {"$data": ""}})", "--icon-reply",
                 R"(text={"pngData": "iVBORw0KGgo="})", "--icon-reply", R"(missing={"other": 1})",
                 "--icon-reply", R"(locked={"Error": "DeviceLocked"})"});
  auto four = s.runner.run(s.client->get_icon_png_data("four"));
  ASSERT_TRUE(four) << four.error().debug_text();
  EXPECT_EQ(*four, (plist::Bytes{1, 2, 3, 4}));
  auto empty = s.runner.run(s.client->get_icon_png_data("empty"));
  ASSERT_TRUE(empty) << empty.error().debug_text();
  EXPECT_TRUE(empty->empty());
  // A string pngData and a missing pngData give the same UnexpectedResponse error.
  for (const char* id : {"text", "missing"}) {
    auto bad = s.runner.run(s.client->get_icon_png_data(id));
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().debug_text(), "UnexpectedResponse(\"missing pngData in icon response\")")
        << id;
  }
  // An error reply surfaces as its own error kind rather than as missing pngData.
  auto locked = s.runner.run(s.client->get_icon_png_data("locked"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().debug_text(), "DeviceLocked");
}

// Broken frames from the phone, over TLS and in plain text: each gives its error at once.
TEST(BadPeerInput, BrokenRepliesGiveErrorsNotCrashesOrHangs) {
  struct Case {
    const char* fault;
    MobrixError::Kind kind;
    const char* debug;  // nullptr: any text
  };
  const char* early_eof = "Socket(Custom { kind: UnexpectedEof, error: \"early eof\" })";
  // A closed socket, a frame cut short and a short length field all end as early eof; an
  // unparsable, empty or array-rooted body is a Plist error; an oversize length, including
  // 4294967295, is UnexpectedResponse.
  const Case cases[] = {
      {"icon@2:close", MobrixError::Kind::Socket, early_eof},
      {"icon@2:truncated", MobrixError::Kind::Socket, early_eof},
      {"icon@2:short-length", MobrixError::Kind::Socket, early_eof},
      {"icon@2:non-plist", MobrixError::Kind::Plist, nullptr},
      {"icon@2:empty-body", MobrixError::Kind::Plist, nullptr},
      {"icon@2:array-root", MobrixError::Kind::Plist, nullptr},
      {"icon@2:oversize", MobrixError::Kind::UnexpectedResponse, nullptr},
      {"icon@2:oversize:4294967295", MobrixError::Kind::UnexpectedResponse, nullptr},
  };
  // Every case runs once over TLS and once over a plain connection.
  for (bool tls : {true, false}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"--fault", c.fault};
      if (!tls) args.push_back("--no-service-ssl");
      Springboard s(args);
      // The fault is set on the second icon request, so this first one must still succeed.
      auto good = s.runner.run(s.client->get_icon_png_data("com.example.photo1"));
      ASSERT_TRUE(good) << c.fault << ": " << good.error().debug_text();
      // A client that waits for the rest of a bad frame waits for ever.
      const auto kAtOnce = testkit::at_once();
      auto started = std::chrono::steady_clock::now();
      auto bad = s.runner.run(s.client->get_icon_png_data("com.example.music2"), kAtOnce);
      ASSERT_FALSE(bad) << c.fault << (tls ? " tls" : " plain");
      EXPECT_EQ(bad.error().kind(), c.kind)
          << c.fault << (tls ? " tls: " : " plain: ") << bad.error().debug_text();
      if (c.debug) {
        EXPECT_EQ(bad.error().debug_text(), c.debug) << c.fault << (tls ? " tls" : " plain");
      }
      // The error must come within the at_once bound, not after a timeout waiting for bytes that
      // never arrive.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce)
          << c.fault << ": the error must not wait for more bytes";
    }
  }
}

// Binary plist replies are gathered like XML ones: 45 apps in batches of 20, 20 and 5.
TEST(BadPeerInput, BinaryRepliesReadLikeXml) {
  Proxy p({"--apps", "45", "--batch", "20", "--binary-replies"});
  auto apps = p.runner.run(p.client->browse(user_app_options()));
  ASSERT_TRUE(apps) << apps.error().debug_text();
  EXPECT_EQ(apps->size(), 45u);
}

}  // namespace
}  // namespace mobrix
