// The USB device's handshake, dispatcher, streams, shell and teardown, over the loopback
// carriage against the fake phone (testkit/fake_adb_phone.py).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "call_within.h"
#include "fake_phone.h"
#include "interactive_io.h"
#include "message_devices/adb_keys.h"
#include "message_devices/adb_message_device_internal.h"
#include "testkit/allocation_count.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using json = nlohmann::json;
using testing::FakePhone;

// Fast bounds for the silent-phone cases; the defaults are what real phones get.
HandshakeTimeouts short_timeouts() { return {Timeout{500}, Timeout{500}, Timeout{500}}; }

Result<std::unique_ptr<ADBMessageDevice>> open_fake(const FakePhone& phone,
                                                    const std::string& key_path,
                                                    HandshakeTimeouts timeouts = {},
                                                    size_t mps = 512) {
  auto link = connect_tcp_bulk_link(phone.port(), mps);
  if (!link) return fail(link.error());
  return open_with_transport(USBTransport::over_link(std::move(*link)), key_path, timeouts);
}

using testing::InputWatchingSink;
using testing::seq_text;
using testkit::has_thread;
using testkit::thread_count;

// Waits until the transcript holds what `pred` looks for (the phone logs as it reads).
using testing::within;
using testkit::eventually;

// The most a phone may make one call hold, however much it sends.
constexpr size_t kMemoryBound = size_t{64} << 20;

// What the fake phone sends as `n` bytes of generated data.
std::string generated_bytes(size_t n) {
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// CLSE messages the phone received that carry our local id (not the CLSE(0, x) refusals).
int our_clse_count(const FakePhone& phone) {
  int ours = 0;
  for (auto& m : phone.received("CLSE")) ours += m["arg0"] != 0;
  return ours;
}

// Waits for `expected` of them, then a little longer to see that no more come.
void expect_our_clse(const FakePhone& phone, int expected) {
  EXPECT_TRUE(eventually([&] { return our_clse_count(phone) >= expected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(our_clse_count(phone), expected);
}

// A saved host key with its public text, to be trusted or not by the fake phone.
struct HostKey {
  testing::TempDir dir;
  std::string key_path = dir.file("adbkey");
  std::string pub_path = dir.file("adbkey.pub");
  HostKey() {
    auto key = RsaKey::generate();
    dir.write("adbkey", *key->to_pkcs8_pem());
    dir.write("adbkey.pub", *encode_android_public_key(*key));
  }
};

std::string run(ADBDevice& device, const std::string& command) {
  BufferSink out;
  auto r = device.shell_command(command, &out, nullptr);
  EXPECT_TRUE(r) << r.error().display();
  if (r) {
    EXPECT_FALSE(r->has_value()) << "the USB device reports no exit code";
  }
  return out.text();
}

TEST(FakePhoneShell, EchoAndOpenPayload) {
  FakePhone phone({"--auth", "none"});
  HostKey key;
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(run(**device, "echo hi"), "hi\n");
  auto opens = phone.received("OPEN");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["payload"], std::string("shell:echo hi\0", 14));
}

TEST(FakePhoneShell, SeveralWritesAreJoinedAndEachAcknowledged) {
  FakePhone phone({"--auth", "none"}, json{{"letters", {{"stdout", "abc"}, {"chunks", 3}}}});
  HostKey key;
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  EXPECT_EQ(run(**device, "letters"), "abc");
  EXPECT_GE(phone.received("OKAY").size(), 3u);
}

TEST(FakePhoneShell, WithoutSinkReadsAndDropsAndClosedAtOnceIsEmpty) {
  FakePhone phone({"--auth", "none"},
                  json{{"quiet", {{"stdout", ""}}}, {"big", {{"stdout_bytes", 300000}}}});
  HostKey key;
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  EXPECT_EQ(run(**device, "quiet"), "");
  auto r = (*device)->shell_command("big", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run(**device, "big").size(), 300000u);
  EXPECT_EQ(run(**device, "echo still here"), "still here\n");
}

TEST(FakePhoneShell, RefusedService) {
  FakePhone phone({"--auth", "none"}, json{{"nope", {{"refuse", true}}}});
  HostKey key;
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  BufferSink out;
  auto r = (*device)->shell_command("nope", &out, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "ADB request failed - Open session failed: device closed the stream to shell:nope");
  // Refused before it opened: we send no CLSE for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& m : phone.received("CLSE")) EXPECT_EQ(m["arg0"], 0) << m.dump();
}

TEST(FakePhoneShell, ConcurrentCommandsOnOneConnection) {
  FakePhone phone({"--auth", "none"}, json{{"slow", {{"stdout", "slow\n"}, {"delay", 0.2}}}});
  HostKey key;
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        BufferSink out;
        const std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
        auto r = (*device)->shell_command(i == 2 ? "slow" : "echo " + word, &out, nullptr);
        if (r && out.text() == (i == 2 ? "slow\n" : word + "\n")) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

TEST(FakePhoneHandshake, NegotiatedMaxPayload) {
  struct Row {
    const char* announced;
    uint32_t expected;
  };
  for (const Row& r : {Row{"4096", 4096}, Row{"0x200000", 1048576}}) {
    FakePhone phone({"--auth", "none", "--max-payload", r.announced},
                    json{{"big", {{"stdout_bytes", 100000}}}});
    HostKey key;
    auto device = open_fake(phone, key.key_path);
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)->max_payload(), r.expected);
    EXPECT_EQ(run(**device, "big").size(), 100000u);
  }
}

TEST(FakePhoneHandshake, TrustedKeySignsWithoutUploadingIt) {
  HostKey key;
  FakePhone phone({"--auth", "verify", "--trusted-key", key.pub_path, "--on-new-key", "refuse"});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(run(**device, "echo ok"), "ok\n");
  auto auths = phone.received("AUTH");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["arg0"], 2);
}

TEST(FakePhoneHandshake, UnknownKeyIsUploadedAndAccepted) {
  HostKey key;
  FakePhone phone(
      {"--auth", "verify", "--on-new-key", "accept", "--keys-out", key.dir.file("uploaded")});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(run(**device, "echo ok"), "ok\n");
  auto auths = phone.received("AUTH");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[1]["arg0"], 3);
  EXPECT_EQ(auths[1]["len"], 700 + 14 + 1);
  std::ifstream uploaded(key.dir.file("uploaded"));
  std::string line;
  std::getline(uploaded, line);
  std::ifstream pub(key.pub_path);
  std::string expected;
  std::getline(pub, expected);
  EXPECT_EQ(line, expected);
}

TEST(FakePhoneHandshake, MissingKeyFileUsesAThrowAwayKey) {
  testing::TempDir dir;
  FakePhone phone({"--auth", "verify", "--on-new-key", "accept"});
  auto device = open_fake(phone, dir.file("no-such-key"));
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(run(**device, "echo ok"), "ok\n");
  std::ifstream written(dir.file("no-such-key"));
  EXPECT_FALSE(written.good()) << "the throw-away key is never saved";
}

TEST(FakePhoneHandshake, Failures) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string display;
    bool expect_clse;  // the transport was disconnected with CLSE(0, 0)
  };
  const Row rows[] = {
      {"phone keeps asking",
       {"--auth", "keep-asking"},
       "wrong response: received AUTH, expected CNXN",
       true},
      {"user never allows the key",
       {"--auth", "verify", "--on-new-key", "silent"},
       "USB Error: Operation timed out",
       true},
      {"phone never answers", {"--fault", "silent"}, "USB Error: Operation timed out", true},
      {"phone hangs up",
       {"--fault", "close-early"},
       "USB Error: No such device (it may have been disconnected)",
       false},
  };
  // The short bounds hold, not the defaults: a busy machine gets more time, but never as much
  // as one default bound would take.
  const std::chrono::milliseconds bound =
      std::min({testkit::at_once(std::chrono::seconds(5)), kHandshakeReplyTimeout * 9 / 10,
                kKeyApprovalTimeout * 9 / 10});
  for (const auto& r : rows) {
    HostKey key;
    FakePhone phone(r.args);
    const auto started = std::chrono::steady_clock::now();
    auto device = open_fake(phone, key.key_path, short_timeouts());
    ASSERT_FALSE(device) << r.name;
    EXPECT_EQ(device.error().display(), r.display) << r.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << r.name;
    if (r.expect_clse) {
      EXPECT_TRUE(eventually([&] {
        for (auto& m : phone.received("CLSE"))
          if (m["arg0"] == 0 && m["arg1"] == 0) return true;
        return false;
      })) << r.name;
    }
  }
}

TEST(FakePhoneHandshake, StaleMessagesBeforeCnxnAreDropped) {
  HostKey key;
  FakePhone phone({"--auth", "none", "--fault", "stale"});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(run(**device, "echo ok"), "ok\n");
}

TEST(FakePhoneDispatcher, ConnectionLossReachesTheWaitingStream) {
  struct Row {
    const char* name;
    json reply;
    std::string display;
  };
  const Row rows[] = {
      {"phone unplugged",
       {{"stdout", "part"}, {"close_connection", true}},
       "connection lost: USB Error: No such device (it may have been disconnected)"},
      {"CNXN on an established connection",
       {{"stdout", "part"}, {"cnxn_after", true}},
       "connection lost: ADB request failed - unexpected CNXN message received on an established "
       "connection"},
  };
  for (const auto& r : rows) {
    HostKey key;
    FakePhone phone({"--auth", "none"}, json{{"die", r.reply}});
    auto device = open_fake(phone, key.key_path);
    ASSERT_TRUE(device) << r.name;
    BufferSink out;
    auto first = (*device)->shell_command("die", &out, nullptr);
    ASSERT_FALSE(first) << r.name;
    EXPECT_EQ(first.error().display(), r.display) << r.name;
    EXPECT_EQ(out.text(), "part") << r.name;
    auto later = (*device)->shell_command("echo x", &out, nullptr);
    ASSERT_FALSE(later) << r.name;
    EXPECT_EQ(later.error().display(), "connection lost: message reader stopped") << r.name;
  }
}

TEST(FakePhoneStreams, DataArrivingBeforeTheAcknowledgementIsKept) {
  HostKey key;
  FakePhone phone(
      {"--auth", "none"},
      json{{"eager", {{"stdout", "rest"}, {"unsolicited_wrte", true}, {"delay", 0.2}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  auto session = open_session(**device, ADBLocalCommand::exec("eager"));
  ASSERT_TRUE(session) << session.error().display();
  // The phone's early WRTE is queued before our OKAY-awaiting write begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<uint8_t> input = {'i', 'n'};
  ASSERT_TRUE(session->write(input));
  auto all = session->read_until_close();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(std::string(all->begin(), all->end()), "early-rest");
}

// A phone that sends data without waiting for our OKAY while the stream's reader is busy: the
// stream is closed with an error after a few messages instead of queueing all of them.
TEST(FakePhoneStreams, PhoneIgnoringFlowControlHasItsStreamClosed) {
  HostKey key;
  constexpr size_t kPiece = 4096;
  FakePhone phone({"--auth", "none"},
                  json{{"flood", {{"flood_wrte", 2000}, {"flood_bytes", kPiece}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  // Busy with the first piece until the phone has been told the stream is closed (or 5 s).
  struct SlowSink final : ByteSink {
    const FakePhone& phone;
    size_t bytes = 0;
    explicit SlowSink(const FakePhone& p) : phone(p) {}
    IoResult write_all(std::span<const uint8_t> data) override {
      for (int i = 0; bytes == 0 && i < 500 && our_clse_count(phone) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bytes += data.size();
      return {};
    }
  } sink(phone);
  auto r = (*device)->shell_command("flood", &sink, nullptr);
  ASSERT_FALSE(r) << sink.bytes << " bytes taken from a phone that ignores flow control";
  EXPECT_EQ(r.error().display(),
            "stream closed: the phone sent more than 4 messages without waiting for their "
            "acknowledgement");
  EXPECT_LE(sink.bytes, (kUnacknowledgedWindow + 1) * kPiece);
  // Closed by the reader, once: the stream's release sends no second CLSE.
  expect_our_clse(phone, 1);
  // The connection itself still serves.
  EXPECT_EQ(run(**device, "echo still here"), "still here\n");
}

// The phone answers our WRTE with data of its own before its OKAY. Within flow control it
// sends each next message only after our OKAY for the one before: we send none while our
// write waits, so one message waits and none follows until it is taken; nothing is lost. A
// phone that sends on regardless has its stream closed after a few, with one CLSE.
TEST(FakePhoneStreams, DataWhileOurWriteWaits) {
  constexpr size_t kPiece = 65536;
  struct Row {
    const char* name;
    const char* option;
    bool write_succeeds;
  };
  const Row rows[] = {
      {"within flow control", "talk_before_okay", true},
      {"ignoring flow control", "flood_before_okay", false},
  };
  for (const Row& r : rows) {
    HostKey key;
    FakePhone phone({"--auth", "none"}, json{{"talk", {{r.option, 50}, {"flood_bytes", kPiece}}}});
    auto device = open_fake(phone, key.key_path);
    ASSERT_TRUE(device) << r.name;
    {
      auto session = open_session(**device, ADBLocalCommand::exec("talk"));
      ASSERT_TRUE(session) << r.name << ": " << session.error().display();
      const std::vector<uint8_t> input = {'i', 'n'};
      auto written = session->write(input);
      ASSERT_EQ(bool(written), r.write_succeeds)
          << r.name << ": " << (written ? "" : written.error().display());
      if (!r.write_succeeds) {
        EXPECT_EQ(written.error().display(), flooded_stream_error().display()) << r.name;
      } else {
        // The phone's messages between our WRTE and its OKAY for it (logged before it sent
        // that OKAY, so before our write returned).
        size_t before_okay = 0;
        bool ours_seen = false;
        for (auto& m : phone.transcript()) {
          if (m["dir"] == "rx" && m["cmd"] == "WRTE") ours_seen = true;
          if (!ours_seen || m["dir"] != "tx") continue;
          if (m["cmd"] == "OKAY") break;
          before_okay += m["cmd"] == "WRTE";
        }
        EXPECT_EQ(before_okay, 1u) << r.name;
        auto all = session->read_until_close();
        ASSERT_TRUE(all) << r.name << ": " << all.error().display();
        EXPECT_EQ(all->size(), kPiece) << r.name;
        EXPECT_TRUE(std::string(all->begin(), all->end()) == generated_bytes(kPiece)) << r.name;
      }
    }
    // Closed once when flooded: the stream's release sends no second CLSE.
    if (!r.write_succeeds) expect_our_clse(phone, 1);
  }
}

// OKAYs that answer no OPEN or WRTE of ours: a few are kept (a stray one is harmless), a
// flood of them closes the stream instead of queueing without end.
TEST(FakePhoneStreams, OkaysThatNothingAskedForCloseTheStream) {
  HostKey key;
  FakePhone phone({"--auth", "none"},
                  json{{"okays", {{"flood_okay", 2000}, {"stdout", "late"}}},
                       {"stray", {{"flood_okay", kUnacknowledgedWindow}, {"stdout", "fine"}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  EXPECT_EQ(run(**device, "stray"), "fine");
  {
    auto session = open_session(**device, ADBLocalCommand::exec("okays"));
    ASSERT_TRUE(session) << session.error().display();
    auto all = session->read_until_close();
    ASSERT_FALSE(all) << "a stream flooded with OKAYs went on";
    EXPECT_EQ(all.error().display(),
              "stream closed: the phone sent more than 4 acknowledgements that nothing of ours "
              "asked for");
  }
  expect_our_clse(phone, 1);
  EXPECT_EQ(run(**device, "echo still here"), "still here\n");
}

// The phone's CLSE is the last message a stream queues: a flood of them while the stream is
// busy costs nothing, and what the phone sends under the stream's id afterwards is refused as
// an unknown stream's.
TEST(FakePhoneStreams, NothingQueuesForAStreamAfterItsClose) {
  constexpr int kCloses = 1'000'000;
  HostKey key;
  FakePhone phone({"--auth", "none"},
                  json{{"bye", {{"stdout", "last words"}, {"flood_clse", kCloses}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  const auto refused = [&] {
    for (auto& m : phone.received("CLSE"))
      if (m["arg0"] == 0) return true;
    return false;
  };
  // Busy with the first payload until the WRTE after the closes was refused: meanwhile the
  // reader gets every CLSE of the flood, which takes it 15 s under ThreadSanitizer, so the
  // wait has room for a busy machine beyond that.
  struct BusySink final : ByteSink {
    std::function<bool()> refused;
    std::string text;
    bool saw_refusal = false;
    IoResult write_all(std::span<const uint8_t> data) override {
      if (text.empty())
        saw_refusal = eventually(refused, testkit::long_wait(std::chrono::seconds(90)));
      text.append(data.begin(), data.end());
      return {};
    }
  } sink;
  sink.refused = refused;
  testkit::AllocationCount memory;
  auto r = (*device)->shell_command("bye", &sink, nullptr);
  memory.stop();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sink.text, "last words");
  EXPECT_TRUE(sink.saw_refusal) << "the WRTE after the phone's CLSE was queued, not refused";
  EXPECT_LT(memory.peak_held_bytes(), kMemoryBound)
      << memory.peak_held_bytes() << " bytes held at once for " << kCloses << " CLSE messages";
  ::testing::Test::RecordProperty("peak_held_bytes", std::to_string(memory.peak_held_bytes()));
  // Closed by the phone: we send no CLSE of our own.
  expect_our_clse(phone, 0);
  EXPECT_EQ(run(**device, "echo still here"), "still here\n");
}

TEST(FakePhoneStreams, CloseTwiceSendsOneClse) {
  HostKey key;
  FakePhone phone({"--auth", "none"}, json{{"wait", {{"stdout", "x"}, {"delay", 2}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  {
    auto session = open_session(**device, ADBLocalCommand::shell_command("wait"));
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->close());
    EXPECT_TRUE(session->close());
  }
  expect_our_clse(phone, 1);
}

// The loopback carriage, counting the writes that reach it after the interface was given back
// (on libusb: transfers on a released interface).
class ReleaseCountingLink final : public BulkLink {
 public:
  ReleaseCountingLink(std::unique_ptr<BulkLink> inner, std::shared_ptr<std::atomic<int>> late)
      : inner_(std::move(inner)), late_(std::move(late)) {}
  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) override {
    return inner_->bulk_read(buffer, timeout_ms);
  }
  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    if (released_.load()) ++*late_;
    return inner_->bulk_write(data, timeout_ms);
  }
  const Endpoint& read_endpoint() const override { return inner_->read_endpoint(); }
  const Endpoint& write_endpoint() const override { return inner_->write_endpoint(); }
  Result<void> release_interface() override {
    released_.store(true);
    return inner_->release_interface();
  }

 private:
  std::unique_ptr<BulkLink> inner_;
  std::shared_ptr<std::atomic<int>> late_;
  std::atomic<bool> released_{false};
};

TEST(FakePhoneTeardown, OpenStreamsLearnTheConnectionClosed) {
  HostKey key;
  FakePhone phone({"--auth", "none"}, json{{"wait", {{"stdout", "x"}, {"delay", 5}}}});
  auto late_writes = std::make_shared<std::atomic<int>>(0);
  auto link = connect_tcp_bulk_link(phone.port());
  ASSERT_TRUE(link);
  auto device = open_with_transport(
      USBTransport::over_link(std::make_unique<ReleaseCountingLink>(std::move(*link), late_writes)),
      key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  {
    auto session = open_session(**device, ADBLocalCommand::shell_command("wait"));
    ASSERT_TRUE(session);
    device->reset();  // teardown: reader stopped and joined, CLSE(0, 0), interface released
    auto first = session->recv();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "connection lost: connection closed");
    auto second = session->recv();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "connection lost: message reader stopped");
    EXPECT_TRUE(eventually([&] {
      for (auto& m : phone.received("CLSE"))
        if (m["arg0"] == 0 && m["arg1"] == 0) return true;
      return false;
    }));
    // Its CLSE after the teardown is refused by the transport: nothing reaches the interface.
    auto closed = session->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "disconnected");
  }
  EXPECT_EQ(late_writes->load(), 0);
}

class StringSource final : public ByteSource {
 public:
  // `linger`: how long the end of the input waits (a user who has not typed the end yet).
  explicit StringSource(std::string text, std::chrono::milliseconds linger = {})
      : text_(std::move(text)), linger_(linger) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    if (at_ == text_.size()) std::this_thread::sleep_for(linger_);
    size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.begin() + static_cast<long>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::chrono::milliseconds linger_;
  size_t at_ = 0;
};

class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<std::string> into, bool fail = false)
      : into_(std::move(into)), fail_(fail) {}
  IoResult write_all(std::span<const uint8_t> data) override {
    if (fail_) return support::unexpected(IoError{IoErrorKind::BrokenPipe, "sink refused"});
    into_->append(data.begin(), data.end());
    return {};
  }

 private:
  std::shared_ptr<std::string> into_;
  bool fail_;
};

// The end of the input says nothing to the phone: the stream stays open until the phone has
// answered and closed it, and only then goes our one CLSE. The input thread ends meanwhile.
TEST(FakePhoneInteractive, TheEndOfTheInputLeavesTheStreamToThePhone) {
  const std::string seq = seq_text(20000);
  ASSERT_EQ(seq.size(), 108894u);
  struct Row {
    const char* name;
    bool shell;  // shell(), or exec() of `command`
    const char* command;
    std::string input;
    std::string output;
  } rows[] = {
      {"exec of a command that answers late", false, "late", "", "late answer"},
      {"exec of a command that reads no input", false, "seq 1 20000", "", seq},
      {"exec of a shell script ending in exit", false, "sh", "seq 1 20000\nexit\n", seq},
      {"shell given a script ending in exit", true, "", "echo hello, phone\nexit\n",
       "hello, phone\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HostKey key;
    FakePhone phone({"--auth", "none"},
                    json{{"late", {{"stdout", "late answer"}, {"delay", 0.3}}}});
    auto device = open_fake(phone, key.key_path);
    ASSERT_TRUE(device) << device.error().display();
    ASSERT_TRUE(eventually([] { return !has_thread("adb-usb-input"); }));
    const size_t threads = thread_count();
    auto output = std::make_shared<BufferSink>();
    auto input_gone = std::make_shared<bool>(false);
    auto sink = std::make_unique<InputWatchingSink>(output, input_gone, threads);
    auto input = std::make_unique<StringSource>(r.input);
    auto result = r.shell ? (*device)->shell(std::move(input), std::move(sink))
                          : (*device)->exec(r.command, std::move(input), std::move(sink));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(output->bytes().size(), r.output.size());
    EXPECT_TRUE(output->text() == r.output);
    EXPECT_TRUE(*input_gone) << "the input thread waits for the phone after its input ended";

    expect_our_clse(phone, 1);
    const auto transcript = phone.transcript();
    int64_t local = -1;
    for (const auto& m : transcript)
      if (m["dir"] == "rx" && m["cmd"] == "OPEN") local = m["arg0"];
    std::optional<size_t> phone_close, our_close;
    for (size_t i = 0; i < transcript.size(); ++i) {
      const auto& m = transcript[i];
      if (m["cmd"] != "CLSE") continue;
      if (m["dir"] == "tx" && m["arg1"] == local && !phone_close) phone_close = i;
      if (m["dir"] == "rx" && m["arg0"] == local) our_close = i;
    }
    ASSERT_TRUE(phone_close && our_close);
    EXPECT_GT(*our_close, *phone_close) << "our CLSE went out before the phone had answered";
  }
}

TEST(FakePhoneInteractive, PhoneClosingFirstIsAnsweredOnce) {
  HostKey key;
  FakePhone phone({"--auth", "none"}, json{{"bye", {{"stdout", "bye\n"}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  auto output = std::make_shared<std::string>();
  // An input that never ends would keep the input thread; this one ends later than the phone.
  auto r =
      (*device)->exec("bye", std::make_unique<StringSource>("", std::chrono::milliseconds(1000)),
                      std::make_unique<SharedSink>(output));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*output, "bye\n");
  // The thread names itself once it runs, which may be just after the call returned.
  EXPECT_TRUE(eventually([] { return has_thread("adb-usb-input"); }))
      << "the input thread outlives the call, named";
  // The input thread ends quietly once its input ends.
  EXPECT_TRUE(eventually([] { return !has_thread("adb-usb-input"); }));
  expect_our_clse(phone, 1);
}

// The loopback carriage, telling when the last holder of the link let go of it.
class WatchedLink final : public BulkLink {
 public:
  WatchedLink(std::unique_ptr<BulkLink> inner, std::shared_ptr<std::atomic<bool>> gone)
      : inner_(std::move(inner)), gone_(std::move(gone)) {}
  ~WatchedLink() override { gone_->store(true); }
  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) override {
    return inner_->bulk_read(buffer, timeout_ms);
  }
  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    return inner_->bulk_write(data, timeout_ms);
  }
  const Endpoint& read_endpoint() const override { return inner_->read_endpoint(); }
  const Endpoint& write_endpoint() const override { return inner_->write_endpoint(); }
  Result<void> release_interface() override { return inner_->release_interface(); }

 private:
  std::unique_ptr<BulkLink> inner_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// An input the user has not typed yet: nothing until released, then a line, then its end.
struct InputGate {
  std::mutex mutex;
  std::condition_variable ready;
  bool released = false;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    ready.notify_all();
  }
};
class GatedSource final : public ByteSource {
 public:
  explicit GatedSource(std::shared_ptr<InputGate> gate) : gate_(std::move(gate)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(gate_->mutex);
    gate_->ready.wait_for(lock, testkit::long_wait(), [&] { return gate_->released; });
    if (sent_) return size_t{0};
    sent_ = true;
    const std::string_view line = "late input\n";
    std::copy(line.begin(), line.end(), buffer.begin());
    return line.size();
  }

 private:
  std::shared_ptr<InputGate> gate_;
  bool sent_ = false;
};

// The input thread outlives the call, blocked on its input: the device's teardown must still
// let go of the link (a real bus would keep the interface claimed), and a late input must
// reach nothing.
TEST(FakePhoneInteractive, InputThreadLetsGoOfTheLinkAtTeardown) {
  HostKey key;
  FakePhone phone({"--auth", "none"}, json{{"bye", {{"stdout", "bye\n"}}}});
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto link = connect_tcp_bulk_link(phone.port());
  ASSERT_TRUE(link);
  auto device = open_with_transport(
      USBTransport::over_link(std::make_unique<WatchedLink>(std::move(*link), gone)), key.key_path);
  ASSERT_TRUE(device) << device.error().display();
  auto gate = std::make_shared<InputGate>();
  auto output = std::make_shared<std::string>();
  auto r = (*device)->exec("bye", std::make_unique<GatedSource>(gate),
                           std::make_unique<SharedSink>(output));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*output, "bye\n");
  device->reset();
  EXPECT_TRUE(eventually([&] { return gone->load(); }))
      << "the waiting input thread still holds the link";
  const size_t writes = phone.received("WRTE").size();
  gate->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(phone.received("WRTE").size(), writes);
  EXPECT_TRUE(gone->load());
}

// Yields `text`; the next read waits until `ready` holds (or long_wait), then fails as an
// input device that went away.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string text, std::function<bool()> ready)
      : text_(std::move(text)), ready_(std::move(ready)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    if (!sent_) {
      sent_ = true;
      std::copy(text_.begin(), text_.end(), buffer.begin());
      return text_.size();
    }
    eventually(ready_);
    return support::unexpected(IoError{IoErrorKind::Other, "input device failed"});
  }

 private:
  std::string text_;
  std::function<bool()> ready_;
  bool sent_ = false;
};

// The input fails once the phone's shell has answered its first line and waits for more: the
// exchange ends at once with the input's error and our one CLSE, whether the phone answers
// that CLSE or never does.
TEST(FakePhoneInteractive, AFailedInputEndsTheExchangeAtOnce) {
  struct Row {
    const char* name;
    bool shell;  // shell(), or exec() of "sh"
    bool deaf;   // the phone never answers our CLSE
  } rows[] = {
      {"exec, the phone answers our close", false, false},
      {"exec, the phone never answers it", false, true},
      {"shell, the phone answers our close", true, false},
      {"shell, the phone never answers it", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HostKey key;
    std::vector<std::string> args = {"--auth", "none"};
    if (r.deaf) args.push_back("--deaf-to-close");
    auto phone = std::make_shared<FakePhone>(args);
    auto opened = open_fake(*phone, key.key_path);
    ASSERT_TRUE(opened) << opened.error().display();
    std::shared_ptr<ADBMessageDevice> device = std::move(*opened);
    auto output = std::make_shared<std::string>();
    auto answered = [phone] {
      for (auto& m : phone->transcript())
        if (m["dir"] == "tx" && m["cmd"] == "WRTE" && m.value("payload", "") == "hi\n") return true;
      return false;
    };
    auto result = within(testkit::at_once(), [device, output, answered, shell = r.shell] {
      auto input = std::make_unique<FailingSource>("echo hi\n", answered);
      auto sink = std::make_unique<SharedSink>(output);
      return shell ? device->shell(std::move(input), std::move(sink))
                   : device->exec("sh", std::move(input), std::move(sink));
    });
    ASSERT_TRUE(result) << "the call still waits for the phone after its input failed";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), ADBError::Kind::IOError);
    EXPECT_EQ(result->error().display(), "input device failed");
    EXPECT_TRUE(answered()) << "the input failed before the phone had answered its line";
    EXPECT_TRUE(std::string("hi\n").starts_with(*output)) << *output;
    expect_our_clse(*phone, 1);
    EXPECT_TRUE(eventually([] { return !has_thread("adb-usb-input"); }));
  }
}

TEST(FakePhoneInteractive, FailingOutputClosesWithoutAcknowledging) {
  HostKey key;
  FakePhone phone({"--auth", "none"}, json{{"talk", {{"stdout", "words"}, {"delay", 0.1}}}});
  auto device = open_fake(phone, key.key_path);
  ASSERT_TRUE(device);
  auto output = std::make_shared<std::string>();
  struct Blocking final : ByteSource {
    support::expected<size_t, IoError> read(std::span<uint8_t>) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return size_t{0};
    }
  };
  auto r = (*device)->exec("talk", std::make_unique<Blocking>(),
                           std::make_unique<SharedSink>(output, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sink refused");
  expect_our_clse(phone, 1);
  // Only the OPEN's OKAY... the phone got no OKAY for its payload.
  EXPECT_EQ(phone.received("OKAY").size(), 0u);
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

TEST(FakePhoneDispatcher, MessagesOfUnknownStreamsAreRefused) {
  testing::TempDir dir;
  FakePhone phone({"--auth", "none"},
                  json{{"orphan", {{"stdout", "fine"}, {"orphan_wrte", true}}},
                       {"opener", {{"stdout", "fine"}, {"phone_open", "tcp:1234"}}}});
  auto device = open_fake(phone, dir.file("key"));
  ASSERT_TRUE(device);
  EXPECT_EQ(run(**device, "orphan"), "fine");
  EXPECT_EQ(run(**device, "opener"), "fine");
  auto refused = [&](int remote) {
    return eventually([&] {
      for (auto& m : phone.received("CLSE"))
        if (m["arg0"] == 0 && m["arg1"] == remote) return true;
      return false;
    });
  };
  EXPECT_TRUE(refused(4242)) << "WRTE for an unknown stream gets CLSE(0, its arg0)";
  EXPECT_TRUE(refused(777)) << "a stream the phone opens is refused with CLSE(0, its arg0)";
}

}  // namespace
}  // namespace quarnel

#include "testkit/log_capture.h"

namespace quarnel {
namespace {

using testkit::LogCapture;

TEST(FakePhoneLogs, HandshakeRecordsAndNoKeyMaterial) {
  testing::TempDir dir;
  FakePhone phone({"--auth", "accept-any", "--fault", "stale"});
  LogCapture capture("Quarnel::message_devices::adb_message_device");
  auto device = open_fake(phone, dir.file("absent-key"));
  ASSERT_TRUE(device) << device.error().display();
  const std::string log = capture.text();
  EXPECT_NE(log.find("warning No private key found at path " + dir.file("absent-key") +
                     ". Generating a new random."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("debug discarding stale OKAY message received during handshake"),
            std::string::npos);
  EXPECT_NE(log.find("debug discarding stale WRTE message received during handshake"),
            std::string::npos);
  EXPECT_NE(log.find("debug Authentication required"), std::string::npos);
  EXPECT_NE(log.find("info Authentication OK"), std::string::npos);
  EXPECT_NE(log.find("debug device info device::ro.product.name=fake;"), std::string::npos);
  EXPECT_NE(log.find("maximum payload size 1048576"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log.find("Quarnel@"), std::string::npos) << "the public key text is not logged";
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

// A phone that refuses root or verity says so in its answer: that is the call's error, with
// the phone's text, also when the link goes right after it; any other answer is done (and for
// verity a lost link is the loss).
TEST(FakePhoneMaintenance, RefusalsOfRootAndVerityAreErrors) {
  using Call = Result<void> (ADBMessageDevice::*)();
  const std::string too_long(70000, 'v');
  const std::string lost = "connection lost: ";
  struct Row {
    const char* key;  // the fake phone's setting for the service
    std::string answer;
    Call call;
    std::string error;            // empty: done; `lost`: the loss, whatever its text
    const char* after = "close";  // what follows the answer: the stream's close, or the
                                  // link's loss ("drop", "reset")
  } rows[] = {
      {"root", "adbd cannot run as root in production builds\n", &ADBMessageDevice::root,
       "ADB request failed - adbd cannot run as root in production builds"},
      {"root", "adbd is already running as root\n", &ADBMessageDevice::root, ""},
      {"verity", "Not running as root. Try \"adb root\" first.\n",
       &ADBMessageDevice::disable_verity,
       "ADB request failed - Not running as root. Try \"adb root\" first."},
      {"verity", "verity cannot be disabled/enabled - USER build\n",
       &ADBMessageDevice::enable_verity,
       "ADB request failed - verity cannot be disabled/enabled - USER build"},
      {"verity", "Verity already disabled on /system\n", &ADBMessageDevice::disable_verity, ""},
      {"verity", too_long, &ADBMessageDevice::enable_verity,
       "ADB request failed - answer of more than 65536 bytes"},
      {"root", "adbd cannot run as root in production builds\n", &ADBMessageDevice::root,
       "ADB request failed - adbd cannot run as root in production builds", "drop"},
      {"root", "adbd cannot run as root in production builds\n", &ADBMessageDevice::root,
       "ADB request failed - adbd cannot run as root in production builds", "reset"},
      {"root", "restarting adbd as root\n", &ADBMessageDevice::root, "", "reset"},
      {"verity", "verity cannot be disabled/enabled - USER build\n",
       &ADBMessageDevice::disable_verity,
       "ADB request failed - verity cannot be disabled/enabled - USER build", "drop"},
      {"verity", "Not running as root. Try \"adb root\" first.\n", &ADBMessageDevice::enable_verity,
       "ADB request failed - Not running as root. Try \"adb root\" first.", "reset"},
      {"verity", "Verity disabled on /system\n", &ADBMessageDevice::disable_verity, lost, "drop"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer.substr(0, 60) + " then " + r.after);
    HostKey key;
    FakePhone phone({"--auth", "none"},
                    json{{"sync:", {{r.key, r.answer}, {"after_answer", r.after}}}});
    auto device = open_fake(phone, key.key_path);
    ASSERT_TRUE(device) << device.error().display();
    auto result = ((**device).*r.call)();
    const std::string display = result ? std::string() : result.error().display();
    if (r.error == lost) {
      EXPECT_TRUE(display.starts_with(lost)) << display;
      continue;
    }
    EXPECT_EQ(display, r.error);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ADBError::Kind::ADBRequestFailed);
    }
  }
}

}  // namespace
}  // namespace quarnel
