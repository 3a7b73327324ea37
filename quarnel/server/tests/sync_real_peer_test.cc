// The server device's file sync, maintenance commands and extended stat through Debian's adb
// server, with testkit/fake_adb_phone.py behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "adb_peer.h"
#include "call_within.h"
#include "nul_texts.h"
#include "quarnel/server/adb_server.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using testing::FakePhone;
using testing::RealAdbServer;

const char* kPhone = R"({"commands": {"sync:": {
  "files": {"/data/root.txt": {"text": "x", "owner": [0, "root", 0, "root"]},
            "/data/app.db": {"text": "y", "owner": [10123, "u0_a123", 10123, "u0_a123"]}},
  "fail": {"/sdcard/locked": "Permission denied"},
  "missing_packages": ["com.gone"],
  "remount": "Using overlay for /system\nremount succeeded\n"}}})";

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    size_t n = std::min(buffer.size(), data_.size() - at_);
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

class RealServerSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
    ::unsetenv("TERM");
    server_ = std::make_unique<RealAdbServer>();
    phone_ = std::make_unique<FakePhone>(kPhone);
    ASSERT_TRUE(testing::attach(*server_, *phone_, "device"));
    device_ = std::make_unique<ADBServerDevice>(phone_->serial(), server_->address());
  }
  std::unique_ptr<RealAdbServer> server_;
  std::unique_ptr<FakePhone> phone_;
  std::unique_ptr<ADBServerDevice> device_;
};

TEST_F(RealServerSync, PushPullStatAndList) {
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  MemorySource source(body);
  auto pushed = device_->push(source, "/sdcard/big.bin");
  ASSERT_TRUE(pushed) << pushed.error().display();
  BufferSink back;
  auto pulled = device_->pull("/sdcard/big.bin", back);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(back.bytes().size(), body.size());
  EXPECT_TRUE(back.text() == body) << "the pulled bytes differ";

  auto st = device_->stat("/sdcard/big.bin");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->mode, 0100777u);
  EXPECT_EQ(st->size, 1u << 20);
  auto missing = device_->stat("/sdcard/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, SyncStat{});

  auto entries = device_->list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0], (SyncDirEntry{4, "big.bin", st->mtime, 0777, 1u << 20}));

  // The phone refuses: FAIL records reach us through the server.
  BufferSink none;
  auto refused = device_->pull("/sdcard/locked", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "ADB request failed: Permission denied");
  MemorySource small("data");
  auto denied = device_->push(small, "/sdcard/locked");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "ADB request failed - Permission denied");
}

TEST_F(RealServerSync, ExtendedStatAndActivity) {
  auto root = device_->stat_extended("/data/root.txt");
  ASSERT_TRUE(root) << root.error().display();
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ((*root)->uid, 0u);
  EXPECT_EQ((*root)->gid_name, "root");
  auto app = device_->stat_extended("/data/app.db");
  ASSERT_TRUE(app && app->has_value());
  EXPECT_EQ((*app)->uid_name, "u0_a123");
  auto missing = device_->stat_extended("/data/none");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());
  auto started = device_->run_activity("com.example.app", "MainActivity");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(std::string(started->begin(), started->end()),
            "Starting: Intent { cmp=com.example.app/com.example.app.MainActivity }\n");
  // The "$" of an inner class reaches am whole through the server too.
  started = device_->run_activity("com.x", "ui.Main$Inner");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(std::string(started->begin(), started->end()),
            "Starting: Intent { cmp=com.x/com.x.ui.Main$Inner }\n");
}

TEST_F(RealServerSync, InstallUninstallRemountVerityThenRebootAndRoot) {
  std::string dir = testkit::make_temp_dir("apk");
  std::ofstream(dir + "/app.apk") << std::string(70000, 'k');
  auto installed = device_->install(dir + "/app.apk", std::nullopt);
  EXPECT_TRUE(installed) << installed.error().display();
  EXPECT_TRUE(device_->uninstall("com.example.app", std::string_view("0")));
  auto gone = device_->uninstall("com.gone", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            "ADB request failed - Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  auto remounted = device_->remount();
  ASSERT_TRUE(remounted) << remounted.error().display();
  EXPECT_EQ(*remounted, (std::vector<RemountInfo>{{"overlay", "/system"}}));
  EXPECT_TRUE(device_->disable_verity());
  EXPECT_TRUE(device_->enable_verity());

  // The fake phone drops its link on reboot and on root, as a real one does.
  auto rebooted = device_->reboot(RebootType::System);
  EXPECT_TRUE(rebooted) << rebooted.error().display();
  FakePhone other(kPhone);
  ASSERT_TRUE(testing::attach(*server_, other, "device"));
  ADBServerDevice second(other.serial(), server_->address());
  auto rooted = second.root();
  EXPECT_TRUE(rooted) << rooted.error().display();
}

// What the phone would read otherwise never leaves: a path holding a NUL (the phone cuts it
// there and names another file), an empty command (the phone's interactive shell, which never
// returns). A path over the 1024 bytes the phone takes gets its own FAIL through the server.
TEST_F(RealServerSync, PathsThePhoneWouldCutAndAnEmptyCommand) {
  ADBServerDevice& d = *device_;
  testing::expect_nul_texts_refused(d, "/data/root.txt", testkit::make_temp_dir("apk"));
  auto st = d.stat("/sdcard/n");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->mode, 0u) << "the push reached the phone cut at the NUL";

  const std::string long_path = "/sdcard/" + std::string(5000, 'a');
  auto too_long = d.stat(long_path);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().display().find("path too long"), std::string::npos)
      << too_long.error().display();
  MemorySource source("data");
  auto not_sent = d.push(source, long_path);
  ASSERT_FALSE(not_sent);
  EXPECT_NE(not_sent.error().display().find("path too long"), std::string::npos)
      << not_sent.error().display();

  std::shared_ptr<ADBServerDevice> shared(std::move(device_));
  auto empty = testing::within(testkit::at_once(), [shared] {
    BufferSink out;
    return shared->shell_command("", &out, nullptr);
  });
  ASSERT_TRUE(empty) << "an empty command must be refused at once, not open a shell";
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().display(),
            "empty shell command: the phone would open an interactive shell");
  EXPECT_TRUE(server_reachable(server_->address(), testkit::long_wait())) << "the server is gone";
}

// Debian's server passes a listing on as the phone sends it: one cut inside DONE's body is read
// whole, and one past the bound is refused as on USB, leaving the server and phone usable.
TEST(RealServerListing, CutInsideDoneAndPastItsBound) {
  if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
  ::unsetenv("TERM");
  RealAdbServer server;
  // One DENT of 25 bytes, then DONE and its body from 25 to 45.
  FakePhone cut(R"({"commands": {"sync:": {"files": {"/sdcard/a.txt": "hello\n"},
                                          "split": [33]}}})");
  ASSERT_TRUE(testing::attach(server, cut, "device"));
  auto entries = ADBServerDevice(cut.serial(), server.address()).list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(*entries, (std::vector<SyncDirEntry>{{4, "a.txt", 1700000000, 0644, 6}}));

  // Entries past the bound and never a DONE: the bound alone ends the listing. Should it wait
  // for more, the phone is pulled out once the patience is spent, which ends the wait. A million
  // records through the server take a sanitizer build on a busy machine well over one long wait.
  FakePhone many(R"({"commands": {"sync:": {"files": {"/sdcard/a.txt": "hello\n"},
                                           "many_dents": 1000001, "no_done": true}}})");
  ASSERT_TRUE(testing::attach(server, many, "device"));
  ADBServerDevice device(many.serial(), server.address());
  auto listing = std::async(std::launch::async, [&] { return device.list("/sdcard"); });
  const bool ended =
      listing.wait_for(testkit::long_wait(std::chrono::seconds(120))) == std::future_status::ready;
  if (!ended) many.kill();
  auto refused = listing.get();
  ASSERT_TRUE(ended) << "the listing waited for a DONE that never comes";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "ADB request failed - sync listing of 1000001 entries is over the 1000000 entries "
            "limit");
  auto st = device.stat("/sdcard/a.txt");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->size, 6u);
}

}  // namespace
}  // namespace quarnel
