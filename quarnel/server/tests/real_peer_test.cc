// Against Debian's adb server, with testkit/fake_adb_phone.py behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "adb_peer.h"
#include "quarnel/server/adb_server.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::RealAdbServer;

const char* kCommands = R"({"commands": {
  "report": {"stdout": "to stdout\n", "stderr": "to stderr\n", "exit": 3},
  "many": {"stdout_bytes": 300000, "chunks": 7},
  "unplug": {"stdout": "partial output", "close_connection": true},
  "slow": {"stdout": "never seen", "delay": 60}
}})";

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
    ::unsetenv("TERM");
    server_ = std::make_unique<RealAdbServer>();
  }
  std::unique_ptr<RealAdbServer> server_;
};

TEST_F(RealServer, ListsReadyAndUnauthorizedPhones) {
  FakePhone ready(kCommands);
  FakePhone asking(kCommands, {"--auth", "keep-asking"});
  ASSERT_TRUE(testing::attach(*server_, ready, "device"));
  ASSERT_TRUE(testing::attach(*server_, asking, "unauthorized"));

  // The asking phone moves between "authorizing" and "unauthorized" while the server retries;
  // wait (bounded) for one list that shows both phones as the server settles them.
  std::map<std::string, DeviceState> states;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    ADBServer client(server_->address());
    auto list = client.devices();
    ASSERT_TRUE(list) << list.error().display();
    states.clear();
    for (const auto& d : *list) states[d.identifier] = d.state;
    if (states[ready.serial()] == DeviceState::Device &&
        states[asking.serial()] == DeviceState::Unauthorized)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(states[ready.serial()], DeviceState::Device);
  EXPECT_EQ(states[asking.serial()], DeviceState::Unauthorized);
}

TEST_F(RealServer, SelectsKnownSerialsAndRefusesUnknownOnes) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));

  ADBServerDevice known(phone.serial(), server_->address());
  auto transport = known.select_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  (void)transport->disconnect();

  ADBServerDevice unknown(std::string("no-such-phone"), server_->address());
  auto refused = unknown.select_transport();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ADBError::Kind::ADBRequestFailed);
  EXPECT_EQ(refused.error().display(), "ADB request failed - device 'no-such-phone' not found");
  BufferSink out;
  auto code = unknown.shell_command("echo hi", &out, nullptr);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), ADBError::Kind::ADBRequestFailed);
}

TEST_F(RealServer, ShellProtocolKeepsStreamsApartWithTheExitCode) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());

  auto features = device.host_features();
  ASSERT_TRUE(features) << features.error().display();
  EXPECT_NE(std::find(features->begin(), features->end(), HostFeature::ShellV2), features->end());

  BufferSink out, err;
  auto code = device.shell_command("report", &out, &err);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::optional<uint8_t>(3));
  EXPECT_EQ(out.text(), "to stdout\n");
  EXPECT_EQ(err.text(), "to stderr\n");

  // Without a stderr writer both land in stdout.
  BufferSink both;
  code = device.shell_command("report", &both, nullptr);
  ASSERT_TRUE(code);
  EXPECT_NE(both.text().find("to stdout\n"), std::string::npos);
  EXPECT_NE(both.text().find("to stderr\n"), std::string::npos);

  BufferSink many;
  ASSERT_TRUE(device.shell_command("many", &many, nullptr));
  EXPECT_EQ(many.bytes().size(), 300000u);

  BufferSink echo;
  code = device.shell_command("echo hello", &echo, nullptr);
  ASSERT_TRUE(code);
  EXPECT_EQ(echo.text(), "hello\n");
  EXPECT_EQ(*code, std::optional<uint8_t>(0));
}

TEST_F(RealServer, PlainShellWhenThePhoneLacksShellV2) {
  FakePhone phone(kCommands, {"--features", "cmd"});
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  BufferSink out, err;
  auto code = device.shell_command("report", &out, &err);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_NE(out.text().find("to stdout\n"), std::string::npos);
  EXPECT_TRUE(err.bytes().empty());
}

TEST_F(RealServer, PhoneThatDisconnectsMidCommandEndsIt) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());

  // The phone drops its link right after the output: what arrived is kept.
  BufferSink out;
  auto code = device.shell_command("unplug", &out, nullptr);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(out.text(), "partial output");

  // The phone goes away while the command still runs: the command ends, with no exit code.
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  std::thread unplug([&] {
    std::this_thread::sleep_for(500ms);
    phone.kill();
  });
  BufferSink none;
  auto started = std::chrono::steady_clock::now();
  code = device.shell_command("slow", &none, nullptr);
  unplug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_TRUE(none.bytes().empty());
}

// Yields its text, then waits a while before it ends: the server drops a stream as soon as
// our side stops sending, so the phone's echo must come back before that.
class SlowEndSource final : public ByteSource {
 public:
  explicit SlowEndSource(std::string text) : text_(std::move(text)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    if (at_ == text_.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return size_t{0};
    }
    size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<BufferSink> into) : into_(std::move(into)) {}
  IoResult write_all(std::span<const uint8_t> data) override { return into_->write_all(data); }

 private:
  std::shared_ptr<BufferSink> into_;
};

TEST_F(RealServer, ExecSendsInputAndCollectsOutput) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  auto seen = std::make_shared<BufferSink>();
  std::string input = "hello from the computer\n";
  auto result = device.exec("cat", std::make_unique<SlowEndSource>(input),
                            std::make_unique<SharedSink>(seen));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(seen->text(), input);
}

TEST(RealStartServer, StartsTheRealServerWhenNoneAnswers) {
  if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
  std::string home = testkit::make_temp_dir("adb-start");
  uint16_t port = testkit::free_port();
  ADBServer client(Ipv4SocketAddress{{127, 0, 0, 1}, port});
  client.environment()["HOME"] = home;
  auto list = client.devices();
  EXPECT_TRUE(list) << list.error().display();
  if (list) {
    EXPECT_TRUE(list->empty());
  }
  testkit::run_command({"adb", "-P", std::to_string(port), "kill-server"}, {{"HOME", home}}, 20s);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quarnel
