// Against Debian's adb server, with testkit/fake_adb_phone.py behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "adb_peer.h"
#include "interactive_io.h"
#include "quarnel/server/adb_server.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"
#include "testkit/jsonl.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::InputWatchingSink;
using testing::RealAdbServer;
using testing::seq_text;
using testing::TextSource;
using testkit::has_thread;
using testkit::thread_count;

const char* kCommands = R"({"commands": {
  "report": {"stdout": "to stdout\n", "stderr": "to stderr\n", "exit": 3},
  "many": {"stdout_bytes": 300000, "chunks": 7},
  "unplug": {"stdout": "partial output", "close_connection": true},
  "stall": {"stall_mid_header": true},
  "late": {"stdout": "late answer", "delay": 0.5}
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
  // wait for one list that shows both phones as the server settles them.
  std::map<std::string, DeviceState> states;
  testkit::eventually([&] {
    ADBServer client(server_->address());
    auto list = client.devices();
    EXPECT_TRUE(list) << list.error().display();
    if (!list) return true;
    states.clear();
    for (const auto& d : *list) states[d.identifier] = d.state;
    return states[ready.serial()] == DeviceState::Device &&
           states[asking.serial()] == DeviceState::Unauthorized;
  });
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
  testkit::TempDir dir("unplug");
  FakePhone phone(kCommands, {"--transcript", dir.file("transcript.jsonl")});
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());

  // The phone drops its link right after the output: what arrived is kept.
  BufferSink out;
  auto code = device.shell_command("unplug", &out, nullptr);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(out.text(), "partial output");

  // The phone goes away while the command still runs: the command ends, with no exit code.
  // It goes only once it has accepted the command and begun its answer (half a header);
  // gone before, it would have refused the command instead.
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  std::thread unplug([&] {
    auto answering = [&] {
      for (const auto& m : testkit::read_jsonl(dir.file("transcript.jsonl")))
        if (m.contains("partial")) return true;
      return false;
    };
    (void)testkit::eventually(answering);
    phone.kill();
  });
  BufferSink none;
  code = device.shell_command("stall", &none, nullptr);
  unplug.join();
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_TRUE(none.bytes().empty());
}

// The server closes a raw stream as soon as our side ends it, before the phone has answered:
// what the exchanges below keep from happening, and what the scripted server does too.
TEST_F(RealServer, AHalfClosedStreamIsClosedBeforeThePhoneAnswers) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  auto transport = device.select_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  ASSERT_TRUE(transport->send_request(ADBLocalCommand::exec("late")));
  TcpStream& stream = **transport->stream();
  ASSERT_TRUE(stream.shutdown(TcpStream::Shutdown::Write));
  std::vector<uint8_t> piece(4096);
  auto n = stream.read_some(piece);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u) << "the server passed on an answer after our half-close";
}

// On a raw stream (a phone without shell_v2 for exec) the end of the input leaves the stream
// open: the phone answers, then closes it, and every byte arrives. The input thread ends with
// its input, while the phone still goes on.
TEST_F(RealServer, TheEndOfTheInputLeavesTheStreamToThePhone) {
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
      {"shell given a script ending in exit", true, "", "seq 1 20000\nexit\n", seq},
  };
  FakePhone phone(kCommands, {"--features", "cmd"});
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The input thread of the row before, which ends once its connection is shut.
    ASSERT_TRUE(testkit::eventually([] { return !has_thread("adb-srv-input"); }));
    const size_t threads = thread_count();
    auto seen = std::make_shared<BufferSink>();
    auto input_gone = std::make_shared<bool>(false);
    auto sink = std::make_unique<InputWatchingSink>(seen, input_gone, threads);
    auto input = std::make_unique<TextSource>(r.input);
    auto result = r.shell ? device.shell(std::move(input), std::move(sink))
                          : device.exec(r.command, std::move(input), std::move(sink));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen->bytes().size(), r.output.size());
    EXPECT_TRUE(seen->text() == r.output);
    EXPECT_TRUE(*input_gone) << "the input thread waits for the phone after its input ended";
  }
}

// Writes into a buffer the test keeps.
class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<BufferSink> into) : into_(std::move(into)) {}
  IoResult write_all(std::span<const uint8_t> data) override { return into_->write_all(data); }

 private:
  std::shared_ptr<BufferSink> into_;
};

// Runs `call`; should it still wait once the patience is spent, the phone is pulled out,
// which ends any wait on it. Returns whether the call ended by itself, and its result.
template <typename Call>
auto within_patience(FakePhone& phone, Call call) {
  auto running = std::async(std::launch::async, std::move(call));
  const bool ended = running.wait_for(testkit::long_wait()) == std::future_status::ready;
  if (!ended) phone.kill();
  return std::make_pair(ended, running.get());
}

// With shell_v2, exec passes the end of its input on (close-stdin): commands that read their
// input to the end end, and both output streams come in their order.
TEST_F(RealServer, ExecWithShellV2PassesTheEndOfItsInputOn) {
  testkit::TempDir dir("exec-v2");
  FakePhone phone(kCommands, {"--transcript", dir.file("transcript.jsonl")});
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  const std::string seq = seq_text(20000);
  const std::string file = "/data/local/tmp/sweepio-exec";
  struct Row {
    std::string command;
    std::string input;
    std::string output;
  } rows[] = {
      {"cat", seq, seq},
      {"sort", "b\nc\na\n", "a\nb\nc\n"},
      {"cat > " + file, seq, ""},
      {"report", "", "to stdout\nto stderr\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    auto seen = std::make_shared<BufferSink>();
    auto [ended, result] = within_patience(phone, [&] {
      return device.exec(r.command, std::make_unique<TextSource>(r.input),
                         std::make_unique<SharedSink>(seen));
    });
    ASSERT_TRUE(ended) << "exec waited for the phone after its input ended";
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen->bytes().size(), r.output.size());
    EXPECT_TRUE(seen->text() == r.output);
  }
  BufferSink stored;
  ASSERT_TRUE(device.pull(file, stored));
  EXPECT_TRUE(stored.text() == seq) << stored.bytes().size() << " bytes";
  std::vector<std::string> opens;
  for (const auto& m : testkit::read_jsonl(dir.file("transcript.jsonl")))
    if (m["dir"] == "rx" && m["cmd"] == "OPEN" &&
        m["payload"].get<std::string>().rfind("shell,", 0) == 0)
      opens.push_back(m["payload"]);
  ASSERT_EQ(opens.size(), std::size(rows));
  EXPECT_EQ(opens[0], std::string("shell,v2,raw:cat\0", 17));
}

// The phone waits for more input, which will never come: a failed input ends the exchange at
// once, on a raw stream and with the shell protocol alike, and its error is the call's.
TEST_F(RealServer, AFailedInputEndsTheExchangeAtOnce) {
  struct Row {
    const char* name;
    const char* features;
    bool shell;  // shell(), or exec("cat")
  } rows[] = {
      {"exec on a raw stream", "cmd", false},
      {"exec with the shell protocol", "shell_v2,cmd", false},
      {"shell", "shell_v2,cmd", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakePhone phone(kCommands, {"--features", r.features});
    ASSERT_TRUE(testing::attach(*server_, phone, "device"));
    ADBServerDevice device(phone.serial(), server_->address());
    auto [ended, result] = within_patience(phone, [&] {
      auto input = std::make_unique<testing::TextThenFailingSource>("echo hi\n");
      auto output = std::make_unique<BufferSink>();
      return r.shell ? device.shell(std::move(input), std::move(output))
                     : device.exec("cat", std::move(input), std::move(output));
    });
    EXPECT_TRUE(ended) << "the call waited for the phone after its input failed";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "keyboard unplugged");
  }
}

// Root and verity through the server: the phone's refusal is the call's error, with its text.
TEST_F(RealServer, RefusalsOfRootAndVerityAreErrors) {
  using Call = Result<void> (ADBServerDevice::*)();
  const std::string too_long(70000, 'v');
  struct Row {
    const char* key;  // the fake phone's setting for the service
    std::string answer;
    Call call;
    std::string error;  // empty: done
  } rows[] = {
      {"root", "adbd cannot run as root in production builds\n", &ADBServerDevice::root,
       "ADB request failed - adbd cannot run as root in production builds"},
      {"root", "adbd is already running as root\n", &ADBServerDevice::root, ""},
      {"verity", "Not running as root. Try \"adb root\" first.\n", &ADBServerDevice::disable_verity,
       "ADB request failed - Not running as root. Try \"adb root\" first."},
      {"verity", "verity cannot be disabled/enabled - USER build\n",
       &ADBServerDevice::enable_verity,
       "ADB request failed - verity cannot be disabled/enabled - USER build"},
      {"verity", "Verity already disabled on /system\n", &ADBServerDevice::disable_verity, ""},
      {"verity", too_long, &ADBServerDevice::enable_verity,
       "ADB request failed - answer of more than 65536 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer.substr(0, 60));
    nlohmann::json table = {{"commands", {{"sync:", {{r.key, r.answer}}}}}};
    FakePhone phone(table.dump());
    ASSERT_TRUE(testing::attach(*server_, phone, "device"));
    ADBServerDevice device(phone.serial(), server_->address());
    auto result = (device.*r.call)();
    EXPECT_EQ(result ? std::string() : result.error().display(), r.error);
  }
}

template <typename T>
Result<void> status_of(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// A "shell:" request of `bytes` bytes, without its NUL: echo of as many x's as that takes.
std::string echo_of_request_bytes(size_t bytes) {
  return "echo " + std::string(bytes - std::string_view("shell:echo ").size(), 'x');
}

// A phone without shell_v2 reads 4096 bytes in one message (and the adb program refuses a
// longer shell line for it), and Debian's server aborts, for every client, on a request longer
// than the phone's payload: every service request such a phone would get whole is refused
// unsent past 4096 bytes with its NUL, whatever payload the phone offers, and the server stays.
TEST_F(RealServer, NoRequestPastWhatAPhoneWithoutShellV2ReadsLeavesAndTheServerStays) {
  struct Phone {
    const char* name;
    std::vector<std::string> options;
  } phones[] = {
      {"a phone without shell_v2", {"--features", "cmd"}},
      {"a phone without shell_v2 offering 4096 bytes",
       {"--features", "cmd", "--max-payload", "4096"}},
  };
  const std::string long_text(4100, 'a');
  struct Refused {
    const char* what;
    std::function<Result<void>(ADBServerDevice&)> call;
    std::string error;
  };
  auto refusal = [](const std::string& what, size_t bytes) {
    return what + " of " + std::to_string(bytes) +
           " bytes is longer than the 4096 bytes a phone without shell_v2 reads in one message";
  };
  const Refused refused[] = {
      {"shell command at the edge",
       [](ADBServerDevice& d) {
         BufferSink out;
         return status_of(d.shell_command(echo_of_request_bytes(4096), &out, nullptr));
       },
       refusal("shell request", 4097)},
      {"shell command of 4,100 bytes",
       [](ADBServerDevice& d) {
         BufferSink out;
         return status_of(d.shell_command(echo_of_request_bytes(4100), &out, nullptr));
       },
       refusal("shell request", 4101)},
      {"exec",
       [&](ADBServerDevice& d) {
         return d.exec("echo " + long_text, std::make_unique<TextSource>(""),
                       std::make_unique<BufferSink>());
       },
       refusal("service request", 4111)},
      {"extended stat",
       [&](ADBServerDevice& d) { return status_of(d.stat_extended("/sdcard/" + long_text)); },
       refusal("shell request", 4125)},
      {"uninstall", [&](ADBServerDevice& d) { return d.uninstall(long_text, std::nullopt); },
       refusal("uninstall request", 4130)},
      {"reverse",
       [&](ADBServerDevice& d) { return d.reverse("localabstract:" + long_text, "tcp:9400"); },
       refusal("reverse request", 4140)},
      {"reverse removal",
       [&](ADBServerDevice& d) { return d.reverse_remove("localabstract:" + long_text); },
       refusal("reverse request", 4135)},
      {"forward, whose remote the server opens at each connection",
       [&](ADBServerDevice& d) {
         return status_of(d.forward("localabstract:" + long_text, "tcp:0"));
       },
       refusal("forward's remote", 4115)},
  };
  for (const Phone& p : phones) {
    SCOPED_TRACE(p.name);
    testkit::TempDir dir("long-requests");
    std::vector<std::string> options = p.options;
    options.insert(options.end(), {"--transcript", dir.file("transcript.jsonl")});
    FakePhone phone(kCommands, options);
    ASSERT_TRUE(testing::attach(*server_, phone, "device"));
    ADBServerDevice device(phone.serial(), server_->address());
    for (size_t bytes : {size_t{4000}, size_t{4095}}) {
      BufferSink out;
      auto code = device.shell_command(echo_of_request_bytes(bytes), &out, nullptr);
      ASSERT_TRUE(code) << bytes << ": " << code.error().display();
      EXPECT_EQ(out.text(), std::string(bytes - 11, 'x') + "\n") << bytes;
    }
    for (const Refused& r : refused) {
      auto result = r.call(device);
      EXPECT_FALSE(result) << r.what << " went to the phone";
      if (!result) {
        EXPECT_EQ(result.error().display(), r.error) << r.what;
      }
    }
    ADBServer client(server_->address());
    auto listed = client.devices();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& d) {
      return d.identifier == phone.serial() && d.state == DeviceState::Device;
    }));
    BufferSink still;
    ASSERT_TRUE(device.shell_command("echo still here", &still, nullptr));
    EXPECT_EQ(still.text(), "still here\n");
    // The phone saw the two long lines that run, and nothing of the refused ones.
    std::vector<size_t> long_opens;
    for (const auto& m : testkit::read_jsonl(dir.file("transcript.jsonl")))
      if (m["dir"] == "rx" && m["cmd"] == "OPEN" && m["len"].get<size_t>() > 1000)
        long_opens.push_back(m["len"].get<size_t>());
    EXPECT_EQ(long_opens, (std::vector<size_t>{4001, 4096}));
  }
}

// With shell_v2 the phone is a newer one, which reads more: a long line goes as given.
TEST_F(RealServer, ALongShellLineGoesWholeToAPhoneWithShellV2) {
  FakePhone phone(kCommands);
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  BufferSink out;
  auto code = device.shell_command("echo " + std::string(8000, 'y'), &out, nullptr);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::optional<uint8_t>(0));
  EXPECT_EQ(out.text(), std::string(8000, 'y') + "\n");
}

// "localfilesystem:<path>" and the like would have the server connect the phone to a local
// socket: refused before anything is sent, as over USB.
TEST_F(RealServer, ReverseTakesOnlyALoopbackPort) {
  testkit::TempDir dir("reverse");
  FakePhone phone(kCommands, {"--transcript", dir.file("transcript.jsonl")});
  ASSERT_TRUE(testing::attach(*server_, phone, "device"));
  ADBServerDevice device(phone.serial(), server_->address());
  for (const char* local : {"localfilesystem:/tmp/sweepio-reverse", "localabstract:x",
                            "tcp:", "tcp:70000", "udp:5000", "tcp:09400"}) {
    auto refused = device.reverse("tcp:9300", local);
    ASSERT_FALSE(refused) << local;
    EXPECT_EQ(refused.error().display(), std::string("ADB request failed - unsupported host "
                                                     "endpoint '") +
                                             local + "', expected tcp:<port>");
  }
  // The server splits the request at its first ';': this remote would smuggle a local side of
  // its own in ahead of "tcp:9400".
  const std::string smuggled = "tcp:9300;localfilesystem:" + dir.file("socket");
  auto refused = device.reverse(smuggled, "tcp:9400");
  EXPECT_FALSE(refused) << "the server took the request (the phone's OPEN is below)";
  if (!refused) {
    EXPECT_EQ(refused.error().display(), "ADB request failed - unsupported host endpoint '" +
                                             smuggled + "', expected tcp:<port>");
  }
  EXPECT_TRUE(device.reverse("tcp:9300", "tcp:9400"));
  std::vector<std::string> reverse_opens;
  for (const auto& m : testkit::read_jsonl(dir.file("transcript.jsonl")))
    if (m["dir"] == "rx" && m["cmd"] == "OPEN" &&
        m["payload"].get<std::string>().rfind("reverse:", 0) == 0)
      reverse_opens.push_back(m["payload"]);
  EXPECT_EQ(reverse_opens,
            std::vector<std::string>{std::string("reverse:forward:tcp:9300;tcp:9400\0", 34)});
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
  testkit::run_command({"adb", "-P", std::to_string(port), "kill-server"}, {{"HOME", home}},
                       testkit::long_wait());
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quarnel
