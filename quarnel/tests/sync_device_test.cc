// The USB device's file sync, maintenance commands and extended stat, over the loopback
// carriage against the fake phone (testkit/fake_adb_phone.py, its "sync:" settings).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "call_within.h"
#include "fake_phone.h"
#include "message_devices/adb_message_device_internal.h"
#include "models/service_answer.h"
#include "nul_texts.h"
#include "testkit/allocation_count.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using json = nlohmann::json;
using testing::FakePhone;

using testing::within;
using testkit::at_once;

// The most a phone may make one call hold, however much it sends.
constexpr size_t kMemoryBound = size_t{64} << 20;
// What a phone within flow control sends where nothing is to be kept: twice the bound.
constexpr size_t kFlood = size_t{128} << 20;

Result<std::unique_ptr<ADBMessageDevice>> open_fake(const FakePhone& phone, size_t mps = 512) {
  auto link = connect_tcp_bulk_link(phone.port(), mps);
  if (!link) return fail(link.error());
  testing::TempDir keys;
  return open_with_transport(USBTransport::over_link(std::move(*link)), keys.file("none"));
}

// A phone whose settings are `sync`; `args` are more options of the fake.
struct Phone {
  explicit Phone(json sync, std::vector<std::string> args = {})
      : fake(
            [&] {
              args.insert(args.begin(), {"--auth", "none"});
              return args;
            }(),
            json{{"sync:", std::move(sync)}}) {
    auto opened = open_fake(fake);
    if (!opened) throw std::runtime_error(opened.error().display());
    device = std::move(*opened);
  }
  // The payloads of the phone's received messages of `command` that carry data.
  std::vector<std::string> payloads(const std::string& command) const {
    std::vector<std::string> out;
    for (auto& m : fake.received(command))
      if (m.contains("payload")) out.push_back(m["payload"].get<std::string>());
    return out;
  }
  FakePhone fake;
  std::unique_ptr<ADBMessageDevice> device;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    size_t n = std::min({buffer.size(), data_.size() - at_, step_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  size_t step_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

json files() {
  return {{"/sdcard/a.txt", "hello\n"},
          {"/sdcard/Music/b.bin", {{"bytes", 200000}}},
          {"/data/root.txt", {{"text", "x"}, {"owner", {0, "root", 0, "root"}}}},
          {"/data/app.db", {{"text", "y"}, {"owner", {10123, "u0_a123", 10123, "u0_a123"}}}},
          {"/data/all", {{"text", "z"}, {"owner", {9997, "everybody", 9997, "everybody"}}}}};
}

TEST(UsbSync, StatPushPullAndListRoundTrip) {
  Phone phone(json{{"files", files()}, {"dirs", {{"/sdcard", {"a.txt", "Music"}}}}});
  ADBDevice& d = *phone.device;

  auto st = d.stat("/sdcard/a.txt");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(*st, (SyncStat{0100644, 6, 1700000000}));
  auto missing = d.stat("/sdcard/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, SyncStat{});
  // The request: header and path in two WRTE messages, then QUIT.
  auto writes = phone.payloads("WRTE");
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::string("STAT\x0d\0\0\0", 8));
  EXPECT_EQ(writes[1], "/sdcard/a.txt");
  EXPECT_EQ(writes[2], std::string("QUIT\0\0\0\0", 8));

  const std::string body = pattern(300000);
  MemorySource source(body, 7000);
  auto pushed = d.push(source, "/sdcard/up.bin");
  ASSERT_TRUE(pushed) << pushed.error().display();
  BufferSink back;
  auto pulled = d.pull("/sdcard/up.bin", back);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_TRUE(back.text() == body) << "pulled " << back.bytes().size() << " bytes";

  BufferSink generated;
  ASSERT_TRUE(d.pull("/sdcard/Music/b.bin", generated));
  EXPECT_EQ(generated.bytes().size(), 200000u);

  auto entries = d.list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (SyncDirEntry{4, "a.txt", 1700000000, 0644, 6}));
  EXPECT_EQ((*entries)[1].kind, 2u);
  EXPECT_EQ((*entries)[1].permissions, 0755u);
  EXPECT_EQ((*entries)[1].name, "Music");

  BufferSink nothing;
  auto absent = d.pull("/sdcard/nope", nothing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(),
            "Unknown response type mode is 0: source file does not exist");
}

// After QUIT the phone may say more before it closes the stream: it is read and dropped, so
// that every operation holds the same however much comes.
TEST(UsbSync, WhatThePhoneSaysAfterQuitIsDropped) {
  struct Row {
    const char* name;
    std::function<Result<void>(ADBDevice&)> run;
  };
  const Row rows[] = {
      {"stat",
       [](ADBDevice& d) -> Result<void> {
         auto r = d.stat("/sdcard/a.txt");
         if (!r) return fail(r.error());
         EXPECT_EQ(*r, (SyncStat{0100644, 6, 1700000000}));
         return {};
       }},
      {"list",
       [](ADBDevice& d) -> Result<void> {
         auto r = d.list("/sdcard");
         if (!r) return fail(r.error());
         EXPECT_EQ(r->size(), 2u);
         return {};
       }},
      {"pull",
       [](ADBDevice& d) -> Result<void> {
         BufferSink out;
         auto r = d.pull("/sdcard/a.txt", out);
         EXPECT_EQ(out.text(), "hello\n");
         return r;
       }},
      {"push",
       [](ADBDevice& d) -> Result<void> {
         MemorySource source("pushed");
         return d.push(source, "/sdcard/p");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Phone phone(json{{"files", files()},
                     {"dirs", {{"/sdcard", {"a.txt", "Music"}}}},
                     {"after_quit_bytes", kFlood}});
    testkit::AllocationCount memory;
    auto result = r.run(*phone.device);
    memory.stop();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_LT(memory.peak_held_bytes(), kMemoryBound)
        << memory.peak_held_bytes() << " bytes held at once";
    ::testing::Test::RecordProperty(std::string(r.name) + "_peak_held_bytes",
                                    std::to_string(memory.peak_held_bytes()));
    // The phone got as far as its close: every byte after QUIT was taken and acknowledged.
    size_t okays = 0;
    for (auto& m : phone.fake.transcript()) okays += m["dir"] == "rx" && m["cmd"] == "OKAY";
    EXPECT_GE(okays, kFlood / (size_t{1} << 20));
  }
}

TEST(UsbSync, PushPacksDataChunksIntoFullPayloads) {
  Phone phone(json{{"files", json::object()}});
  // 100,000 bytes in reads of 65,536 and 34,464: one WRTE of two DATA chunks.
  MemorySource source(pattern(100000), 65536);
  ASSERT_TRUE(phone.device->push(source, "/sdcard/a.txt"));
  auto writes = phone.fake.received("WRTE");
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0]["payload"], std::string("SEND\x12\0\0\0/sdcard/a.txt,0777", 26));
  EXPECT_EQ(writes[1]["len"], 100016);
  EXPECT_EQ(writes[2]["payload"].get<std::string>().substr(0, 4), "DONE");

  // An empty source: SEND, then DONE at once.
  Phone empty(json{{"files", json::object()}});
  MemorySource none("");
  ASSERT_TRUE(empty.device->push(none, "/sdcard/e"));
  auto w = empty.payloads("WRTE");
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[1].substr(0, 4), "DONE");
}

// The phone cuts every reply at these offsets: records and verdicts spanning payloads.
TEST(UsbSync, RepliesSplitAnywhere) {
  std::vector<std::vector<int>> splits = {
      {},
      {3},
      {2, 6, 11},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
      {20, 30}};
  // The listing is two DENT records of 25 bytes, then DONE and its 16-byte body from 50 to 70;
  // the pull's reply ends with DONE and its 4 bytes from 14 to 22. A phone sends the rest of a
  // record only once the payload before it is acknowledged: a cut inside DONE, at every offset
  // up to its last byte, must not leave that payload waiting.
  for (int cut = 51; cut < 70; ++cut) splits.push_back({cut});
  for (int cut = 15; cut < 22; ++cut) splits.push_back({cut});
  for (const auto& split : splits) {
    SCOPED_TRACE(json(split).dump());
    auto shared = std::make_shared<Phone>(
        json{{"files", files()}, {"split", split}, {"dirs", {{"/sdcard", {"a.txt", "Music"}}}}});
    Phone& phone = *shared;
    auto listed =
        within(testkit::long_wait(), [shared] { return shared->device->list("/sdcard"); });
    ASSERT_TRUE(listed) << "list never returned";
    auto& entries = *listed;
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "a.txt");
    EXPECT_EQ((*entries)[1].name, "Music");
    BufferSink out;
    auto pulled = phone.device->pull("/sdcard/a.txt", out);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(out.text(), "hello\n");
    MemorySource source("pushed");
    auto pushed = phone.device->push(source, "/sdcard/p");
    EXPECT_TRUE(pushed) << pushed.error().display();
  }
}

// The STAT record cut into payloads anywhere, the last byte included: its 16 bytes are read
// across them, as a FAIL message is.
TEST(UsbSync, StatRecordSplitAnywhere) {
  const json record = {{"id", "STAT"}, {"words", {0100644, 6, 1700000000}}};
  std::vector<std::vector<int>> splits = {{4, 8, 12}};
  for (int cut = 1; cut < 16; ++cut) splits.push_back({cut});
  std::vector<int> every;
  for (int cut = 1; cut < 16; ++cut) every.push_back(cut);
  splits.push_back(every);
  for (const auto& split : splits) {
    SCOPED_TRACE(json(split).dump());
    auto phone =
        std::make_shared<Phone>(json{{"files", files()}, {"stat_reply", record}, {"split", split}});
    auto st = within(at_once(), [phone] { return phone->device->stat("/sdcard/a.txt"); });
    ASSERT_TRUE(st) << "stat never returned";
    ASSERT_TRUE(*st) << st->error().display();
    EXPECT_EQ(**st, (SyncStat{0100644, 6, 1700000000}));
    BufferSink out;
    auto pulled = phone->device->pull("/sdcard/a.txt", out);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(out.text(), "hello\n");
  }
}

TEST(UsbSync, ListingAcknowledgesEachPayloadOnlyWhenUsedUp) {
  // The DENT record of "a.txt" spans three payloads; the phone sends a payload only once the
  // one before it was acknowledged, so a reader that refilled once, or acknowledged nothing,
  // would fail or hang here.
  Phone phone(json{{"files", files()}, {"split", {10, 18}}, {"dirs", {{"/sdcard", {"a.txt"}}}}});
  auto entries = phone.device->list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
}

TEST(UsbSync, PeerFailuresAndBounds) {
  struct Row {
    const char* name;
    json sync;
    std::function<Result<void>(ADBDevice&)> run;
    std::string display;
  };
  auto pull = [](const char* path) {
    return [path](ADBDevice& d) -> Result<void> {
      BufferSink out;
      return d.pull(path, out);
    };
  };
  auto list = [](ADBDevice& d) -> Result<void> {
    auto r = d.list("/sdcard");
    if (!r) return fail(r.error());
    return {};
  };
  auto push = [](ADBDevice& d) -> Result<void> {
    MemorySource s("data");
    return d.push(s, "/sdcard/locked");
  };
  auto stat = [](ADBDevice& d) -> Result<void> {
    auto r = d.stat("/sdcard/a.txt");
    if (!r) return fail(r.error());
    return {};
  };
  const json refusal = {{"id", "FAIL"}, {"words", {17}}, {"text", "Permission denied"}};
  const std::vector<Row> rows = {
      {"stat refused", {{"stat_reply", refusal}}, stat, "ADB request failed - Permission denied"},
      {"stat refusal over three payloads",
       {{"stat_reply", refusal}, {"split", {6, 12}}},
       stat,
       "ADB request failed - Permission denied"},
      {"stat answered with another id",
       {{"stat_reply", {{"id", "DATA"}, {"words", {0xFFFFFFFF, 0, 0}}}}},
       stat,
       "Unknown response type unexpected sync response DATA"},
      {"pull of a path the phone will not stat",
       {{"files", files()}, {"stat_reply", refusal}},
       pull("/sdcard/a.txt"),
       "ADB request failed - Permission denied"},
      {"push refused on a stream the phone keeps open",
       {{"fail_open", {{"/sdcard/locked", "No space left on device"}}}},
       push,
       "ADB request failed - No space left on device"},
      {"push verdict of an unknown word",
       {{"send_verdict", "WHAT"}},
       push,
       "Unknown response type unexpected sync response WHAT"},
      {"listing past its entry bound",
       {{"many_dents", kSyncMaxListingEntries + 1}},
       list,
       "ADB request failed - sync listing of 1000001 entries is over the 1000000 entries limit"},
      {"listing past its entry bound, no DONE ever",
       {{"endless_dents", 1}},
       list,
       "ADB request failed - sync listing of 1000001 entries is over the 1000000 entries limit"},
      {"listing past its name bound, no DONE ever",
       {{"endless_dents", kSyncMaxText}},
       list,
       "ADB request failed - sync listing with 67174400 bytes of names is over the 67108864 "
       "bytes limit"},
      {"STAT record with a byte more",
       {{"stat_reply", {{"id", "STAT"}, {"words", {0100644, 6, 1700000000}}, {"text", "x"}}}},
       stat,
       "Conversion error"},
      {"huge DENT name, the phone silent after it",
       {{"dent_claim", 0x7FFFFFFF}, {"silent_after_list", true}},
       list,
       "ADB request failed - sync DENT name of 2147483647 bytes is over the 65536 bytes limit"},
      {"push refused",
       {{"fail", {{"/sdcard/locked", "Read-only file system"}}}},
       push,
       "ADB request failed - Read-only file system"},
      {"pull refused",
       {{"files", files()}, {"fail", {{"/sdcard/a.txt", "Permission denied"}}}},
       pull("/sdcard/a.txt"),
       "ADB request failed - Permission denied"},
      {"list refused",
       {{"fail", {{"/sdcard", "No such directory"}}}},
       list,
       "ADB request failed - No such directory"},
      {"oversized DATA chunk",
       {{"files", files()}, {"claim_data", 65537}},
       pull("/sdcard/a.txt"),
       "ADB request failed - sync DATA chunk of 65537 bytes is over the 65536 bytes limit"},
      {"huge FAIL message",
       {{"files", files()}, {"fail_claim", 0x7FFFFFFF}},
       pull("/sdcard/a.txt"),
       "ADB request failed - sync FAIL message of 2147483647 bytes is over the 65536 bytes limit"},
      {"huge DENT name",
       {{"dent_claim", 0x7FFFFFFF}},
       list,
       "ADB request failed - sync DENT name of 2147483647 bytes is over the 65536 bytes limit"},
      {"listing cut short",
       {{"files", files()}, {"dirs", {{"/sdcard", {"a.txt", "Music"}}}}, {"close_after_list", 30}},
       list,
       "ADB request failed - device closed the session during a sync transfer"},
  };
  // A reader that ignores its bounds reads the endless listings for ever. One that keeps them
  // still takes a million entries, or 64 MiB of names, before it refuses: tens of seconds in a
  // sanitizer build on a busy machine, where the other rows take milliseconds.
  const auto kBoundedListing = at_once(std::chrono::seconds(90));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto phone = std::make_shared<Phone>(row.sync);
    auto r = within(kBoundedListing, [phone, run = row.run] { return run(*phone->device); });
    ASSERT_TRUE(r) << "must fail at once";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), row.display);
    // The link stays usable.
    BufferSink out;
    EXPECT_TRUE(phone->device->shell_command("echo ok", &out, nullptr));
  }
}

TEST(UsbSync, UnknownListingRecordIsSkipped) {
  Phone phone(
      json{{"files", files()}, {"junk_record", "JUNK"}, {"dirs", {{"/sdcard", {"a.txt"}}}}});
  auto entries = phone.device->list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
}

TEST(UsbSync, PayloadTooSmallForADataChunkFails) {
  auto phone = std::make_shared<Phone>(json{{"files", json::object()}},
                                       std::vector<std::string>{"--max-payload", "8"});
  auto r = within(at_once(), [phone] {
    MemorySource source("data");
    return phone->device->push(source, "/sdcard/x");
  });
  ASSERT_TRUE(r) << "a push that cannot send a byte must fail at once, not loop";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().display(),
            "ADB request failed - maximum payload of 8 bytes leaves no room for a sync DATA chunk");
}

// Whether the phone dropped the link at a message past the payload it offered.
bool link_dropped(const FakePhone& fake) {
  for (auto& m : fake.transcript())
    if (m.value("dropped", false)) return true;
  return false;
}

// A phone of an older Android offers 4096 bytes and drops the link at a longer message: a
// request at that edge goes; one past it is refused before anything is sent, a sync path goes
// in several messages (the phone answers one over its 1024 bytes with FAIL), and the link
// serves on after each.
TEST(UsbRequestBounds, NothingPastThePhonesPayloadIsSent) {
  Phone phone(json{{"files", files()}, {"dirs", {{"/sdcard", {"a.txt"}}}}},
              {"--max-payload", "4096"});
  ADBDevice& d = *phone.device;
  const std::string edge(4096 - std::string_view("shell:echo \0", 12).size(), 'x');
  BufferSink out;
  auto r = d.shell_command("echo " + edge, &out, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(out.text(), edge + "\n");

  const std::string name(5000, 'a');
  const std::string path = "/sdcard/" + name;
  const std::string too_long = "path too long";
  const std::string past = " bytes is longer than the 4096 bytes the phone reads in one message";
  testing::TempDir dir;
  dir.write("app.apk", "x");
  struct Row {
    const char* what;
    std::function<Result<void>()> call;
    std::string error;  // a part of the error's text
  };
  auto done = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<Row> rows = {
      {"a command one byte past the edge",
       [&] { return done(d.shell_command("echo " + edge + "x", nullptr, nullptr)); },
       "service request of 4097" + past},
      {"stat of a long path", [&] { return done(d.stat(path)); }, too_long},
      {"stat of a path one message holds", [&] { return done(d.stat(path.substr(0, 2000))); },
       too_long},
      {"list", [&] { return done(d.list(path)); }, too_long},
      {"pull",
       [&] {
         BufferSink sink;
         return d.pull(path, sink);
       },
       too_long},
      {"push",
       [&] {
         MemorySource source("data");
         return d.push(source, path);
       },
       too_long},
      {"extended stat", [&] { return done(d.stat_extended(path)); }, past},
      {"activity", [&] { return done(d.run_activity("com.x", name)); }, past},
      {"uninstall", [&] { return d.uninstall(name, std::nullopt); }, past},
      {"reverse", [&] { return d.reverse("localabstract:" + name, "tcp:9400"); }, past},
      {"forward", [&] { return done(d.forward("localabstract:" + name, "tcp:0")); },
       "forward's remote of 5015" + past},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto refused = row.call();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(row.error), std::string::npos)
        << refused.error().display();
    BufferSink after;
    auto still = d.shell_command("echo still here", &after, nullptr);
    ASSERT_TRUE(still) << still.error().display();
    EXPECT_EQ(after.text(), "still here\n");
  }
  EXPECT_FALSE(link_dropped(phone.fake));
  for (auto& m : phone.fake.transcript())
    EXPECT_LE(m["len"].get<size_t>(), 4096u) << m.dump().substr(0, 200);
}

// The phone reads a service name, and its sync service a path, only up to the first NUL: a
// path holding one would name another file, so it never leaves; nor an empty command, which
// opens the phone's interactive shell and never returns.
TEST(UsbRequestBounds, NulPathsAndAnEmptyCommandAreRefused) {
  auto phone = std::make_shared<Phone>(json{{"files", files()}});
  ADBDevice& d = *phone->device;
  testing::TempDir dir;
  testing::expect_nul_texts_refused(d, "/sdcard/a.txt", dir.path());
  EXPECT_TRUE(phone->fake.received("OPEN").empty()) << "nothing may reach the phone";
  auto st = d.stat("/sdcard/n");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->mode, 0u) << "the push reached the phone cut at the NUL";

  auto empty = within(at_once(), [phone] {
    BufferSink out;
    return phone->device->shell_command("", &out, nullptr);
  });
  ASSERT_TRUE(empty) << "an empty command must be refused at once, not open a shell";
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().display(),
            "empty shell command: the phone would open an interactive shell");
}

TEST(UsbMaintenance, RebootRootRemountAndVerity) {
  {
    Phone phone(json::object());
    EXPECT_TRUE(phone.device->reboot(RebootType::SideloadAutoReboot));
    auto opens = phone.fake.received("OPEN");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["payload"], std::string("reboot:sideload-auto-reboot\0", 28));
  }
  {
    Phone phone(json::object());
    EXPECT_TRUE(phone.device->root()) << "the phone dropping the link while adbd restarts";
  }
  {
    Phone phone(json{{"reboot", "  \n"}});
    auto r = phone.device->reboot(RebootType::System);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "ADB request failed - ");
    EXPECT_EQ(phone.fake.received("OPEN")[0]["payload"], std::string("reboot:\0", 8));
  }
  {
    Phone phone(json{{"reboot", ""}, {"root", "adbd is already running as root\n"}});
    EXPECT_TRUE(phone.device->reboot(RebootType::Bootloader));
    EXPECT_TRUE(phone.device->root());
    EXPECT_TRUE(phone.device->enable_verity());
    EXPECT_TRUE(phone.device->disable_verity());
    auto remounted = phone.device->remount();
    ASSERT_TRUE(remounted) << remounted.error().display();
    EXPECT_TRUE(remounted->empty());
  }
  {
    Phone phone(json{
        {"remount", "Using overlay for /system\nUsing overlay for /vendor\nremount succeeded\n"},
        {"split", {4, 30}}});
    auto remounted = phone.device->remount();
    ASSERT_TRUE(remounted) << remounted.error().display();
    EXPECT_EQ(*remounted,
              (std::vector<RemountInfo>{{"overlay", "/system"}, {"overlay", "/vendor"}}));
  }
  {
    Phone phone(json{{"remount", "remount failed\n"}});
    auto r = phone.device->remount();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot remount filesystem: remount failed");
  }
}

// An answer or a verdict is kept up to 64 KiB; past that it is refused with the too-long error
// at once, however much more the phone would send.
TEST(UsbMaintenance, AnswersAndVerdictsAreBounded) {
  testing::TempDir dir;
  dir.write("app.apk", pattern(5000));
  const std::string apk = dir.file("app.apk");
  const std::string too_long = "ADB request failed - answer of more than 65536 bytes";
  struct Row {
    const char* name;
    json commands;  // the fake phone's table
    std::function<Result<void>(ADBDevice&)> run;
    std::string error;
  };
  auto install = [apk](ADBDevice& d) { return d.install(apk, std::nullopt); };
  auto reboot = [](ADBDevice& d) { return d.reboot(RebootType::System); };
  auto reverse = [](ADBDevice& d) { return d.reverse("tcp:9300", "tcp:9400"); };
  const json reverse_flood = {{"reverse:forward:tcp:9300;tcp:9400", {{"answer_bytes", kFlood}}}};
  const std::vector<Row> rows = {
      {"install verdict at the bound",
       {{"sync:", {{"install_answer_bytes", kMaxServiceAnswer}}}},
       install,
       ""},
      {"install verdict one past it",
       {{"sync:", {{"install_answer_bytes", kMaxServiceAnswer + 1}}}},
       install,
       too_long},
      {"install verdict of a flood",
       {{"sync:", {{"install_answer_bytes", kFlood}}}},
       install,
       too_long},
      {"reboot answer of a flood", {{"sync:", {{"answer_bytes", kFlood}}}}, reboot, too_long},
      {"reverse answer of a flood", reverse_flood, reverse, too_long},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto phone =
        std::make_shared<FakePhone>(std::vector<std::string>{"--auth", "none"}, r.commands);
    auto opened = open_fake(*phone);
    ASSERT_TRUE(opened) << opened.error().display();
    std::shared_ptr<ADBMessageDevice> device = std::move(*opened);
    testkit::AllocationCount memory;
    auto result = within(at_once(), [device, run = r.run] { return run(*device); });
    memory.stop();
    ASSERT_TRUE(result) << "the call took the whole answer";
    ASSERT_FALSE(*result);
    if (r.error.empty()) {
      // The verdict itself, whole: a failure carrying the phone's 64 KiB.
      EXPECT_EQ(result->error().kind(), ADBError::Kind::ADBRequestFailed);
      EXPECT_NE(result->error().display(), too_long);
      EXPECT_GE(result->error().display().size(), kMaxServiceAnswer);
    } else {
      const std::string& display = result->error().display();
      EXPECT_TRUE(display == r.error) << display.size() << " bytes: " << display.substr(0, 80);
    }
    EXPECT_LT(memory.peak_held_bytes(), kMemoryBound)
        << memory.peak_held_bytes() << " bytes held at once";
    BufferSink out;
    EXPECT_TRUE(device->shell_command("echo ok", &out, nullptr)) << "the link stays usable";
  }
}

TEST(UsbMaintenance, InstallSendsExactlyTheAnnouncedBytes) {
  Phone phone(json::object());
  testing::TempDir dir;
  dir.write("app.apk", pattern(5000));
  ASSERT_TRUE(phone.device->install(dir.file("app.apk"), std::nullopt));
  ASSERT_TRUE(phone.device->install(dir.file("app.apk"), std::string_view("10")));
  auto opens = phone.fake.received("OPEN");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["payload"], std::string("exec:cmd package 'install' -S 5000\0", 35));
  EXPECT_EQ(opens[1]["payload"], std::string("exec:cmd package 'install' --user 10 -S 5000\0", 45));

  // A file that reads longer than it measures (procfs: size 0): only the announced bytes go.
  if (::access("/proc/self/status", R_OK) == 0) {
    auto r = phone.device->install("/proc/self/status", std::nullopt);
    EXPECT_TRUE(r) << r.error().display();
  }
  // One that reads shorter than it measured (the phone cuts it before it accepts the install,
  // after the size went out): a failure, not a short APK that the phone would wait on.
  dir.write("short.apk", pattern(5000));
  auto shrinking =
      std::make_shared<Phone>(json{{"truncate_before_install", {dir.file("short.apk"), 1000}}});
  auto shrunk = within(testkit::long_wait(), [shrinking, path = dir.file("short.apk")] {
    return shrinking->device->install(path, std::nullopt);
  });
  ASSERT_TRUE(shrunk) << "the install of a file that shrank never returned";
  ASSERT_FALSE(*shrunk);
  EXPECT_EQ(shrunk->error().display(), "APK file ended after 1000 of the 5000 bytes announced");
  EXPECT_EQ(shrinking->fake.received("OPEN")[0]["payload"],
            std::string("exec:cmd package 'install' -S 5000\0", 35));

  dir.write("app.APK", "x");
  auto wrong = phone.device->install(dir.file("app.APK"), std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "wrong file extension: APK is not an APK file");
  auto absent = phone.device->install(dir.file("none.txt"), std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ADBError::Kind::IOError)
      << "opened before the extension is looked at";
}

TEST(UsbMaintenance, InstallAndUninstallVerdicts) {
  Phone phone(json{{"missing_packages", {"com.gone"}}});
  EXPECT_TRUE(phone.device->uninstall("com.example.app", std::nullopt));
  EXPECT_TRUE(phone.device->uninstall("com.example.app", std::string_view("current")));
  auto gone = phone.device->uninstall("com.gone", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            "ADB request failed - Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  auto opens = phone.fake.received("OPEN");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0]["payload"], std::string("exec:cmd package 'uninstall' com.example.app\0", 45));
  EXPECT_EQ(opens[1]["payload"],
            std::string("exec:cmd package 'uninstall' --user current com.example.app\0", 60));

  Phone failing(json{{"install_answer", "Failure [INSTALL_FAILED_OLDER_SDK]\n"}});
  testing::TempDir dir;
  dir.write("app", "bytes");
  auto r = failing.device->install(dir.file("app"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ADB request failed - Failure [INSTALL_FAILED_OLDER_SDK]\n");
  Phone bare(json{{"install_answer", "Success"}});
  r = bare.device->install(dir.file("app"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ADB request failed - Success");
}

TEST(UsbMaintenance, NamesThatAreNotPlainNeverReachThePhone) {
  Phone phone(json::object());
  struct Row {
    std::string package;
    std::optional<std::string> user;
  };
  for (const Row& row :
       {Row{"com.x;reboot", std::nullopt}, Row{"com.x reboot", std::nullopt}, Row{"", std::nullopt},
        Row{"com.x", "10;reboot"}, Row{"com.x", "-1"}, Row{"com.x", ""}}) {
    std::optional<std::string_view> user;
    if (row.user) user = *row.user;
    auto r = phone.device->uninstall(row.package, user);
    ASSERT_FALSE(r) << row.package;
    EXPECT_EQ(r.error().kind(), ADBError::Kind::IOError);
  }
  testing::TempDir dir;
  dir.write("app.apk", "x");
  EXPECT_FALSE(phone.device->install(dir.file("app.apk"), std::string_view("0 && reboot")));
  EXPECT_FALSE(phone.device->run_activity("com.x", "Main;reboot"));
  EXPECT_FALSE(phone.device->run_activity("com.x;reboot", "Main"));
  EXPECT_TRUE(phone.fake.received("OPEN").empty());
}

TEST(UsbExtendedStat, PaddedOwnersQuotedPathsAndMissingFiles) {
  Phone phone(json{{"files", files()}});
  ADBDevice& d = *phone.device;
  struct Row {
    const char* path;
    uint32_t uid;
    const char* name;
  };
  for (const Row& row :
       {Row{"/data/root.txt", 0, "root"}, Row{"/data/app.db", 10123, "u0_a123"},
        Row{"/data/all", 9997, "everybody"}, Row{"/sdcard/a.txt", 2000, "shell"}}) {
    SCOPED_TRACE(row.path);
    auto st = d.stat_extended(row.path);
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(st->has_value());
    EXPECT_EQ((*st)->path, row.path);
    EXPECT_EQ((*st)->uid, row.uid);
    EXPECT_EQ((*st)->uid_name, row.name);
    EXPECT_EQ((*st)->perms, 644u);
    EXPECT_EQ((*st)->mtime, 1700000000u);
  }
  auto missing = d.stat_extended("/sdcard/it's; reboot");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());
  auto opens = phone.fake.received("OPEN");
  EXPECT_EQ(opens.back()["payload"], std::string("shell:stat -- '/sdcard/it'\\''s; reboot'\0", 40));

  auto started = d.run_activity("com.example.app", "MainActivity");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(std::string(started->begin(), started->end()),
            "Starting: Intent { cmp=com.example.app/com.example.app.MainActivity }\n");
}

// The "$" of an inner class is no parameter to the phone's shell: am gets the component whole.
TEST(UsbExtendedStat, ActivitiesReachAmWhole) {
  Phone phone(json::object());
  for (const char* activity : {"MainActivity", "ui.Main$Inner", "$Inner", "_x.$y1"}) {
    auto started = phone.device->run_activity("com.x", activity);
    ASSERT_TRUE(started) << activity << ": " << started.error().display();
    EXPECT_EQ(std::string(started->begin(), started->end()),
              std::string("Starting: Intent { cmp=com.x/com.x.") + activity + " }\n");
  }
  const auto opens = phone.payloads("OPEN");
  EXPECT_NE(std::find(opens.begin(), opens.end(),
                      std::string("shell:am start 'com.x/com.x.ui.Main$Inner'\0", 43)),
            opens.end());
}

// A phone that answers stat or am start with more than a one-line answer is refused at the
// bound, whichever kind of device it is (the bodies are shared).
TEST(UsbExtendedStat, AnswersPastTheirBoundAreRefused) {
  const size_t at = kMaxServiceAnswer;
  json table = {{"stat -- '/at'", {{"stdout_bytes", at}}},
                {"stat -- '/past'", {{"stdout_bytes", at + 1}}},
                {"am start 'com.x/com.x.At'", {{"stdout_bytes", at}}},
                {"am start 'com.x/com.x.Past'", {{"stdout_bytes", 4 * at}}}};
  FakePhone fake({"--auth", "none"}, table);
  auto device = open_fake(fake);
  ASSERT_TRUE(device) << device.error().display();
  const std::string too_long = service_answer_too_long().display();

  auto past = (*device)->stat_extended("/past");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), too_long);
  auto kept = (*device)->stat_extended("/at");  // read whole, then found no stat output
  if (!kept) {
    EXPECT_NE(kept.error().display(), too_long);
  }

  auto started = (*device)->run_activity("com.x", "Past");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), too_long);
  started = (*device)->run_activity("com.x", "At");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->size(), at);
}

}  // namespace
}  // namespace quarnel
