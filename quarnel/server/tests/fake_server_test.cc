// Against testkit/fake_adb_server.py: replies a real server will not give (FAIL texts,
// malformed lengths, unknown status words, replies cut short), shell protocol packets, and
// the start of a server through a stand-in adb program.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fake_server.h"
#include "interactive_io.h"
#include "quarnel/server/adb_server.h"
#include "quarnel/server/tcp_server_transport.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/allocation_count.h"
#include "testkit/files.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::TextSource;
using testing::TextThenFailingSource;

// "OKAY", the body's length in four hex digits, the body.
std::string okay_body(std::string_view body) {
  // Eight characters leave room for the four hex digits and the NUL; the bodies in these tests are
  // shorter than 0x10000, so four digits are enough.
  char len[8];
  std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(body.size()));
  return "OKAY" + std::string(len) + std::string(body);
}

// A script with a single connection whose steps run in order, such as reading one request and then
// sending bytes.
std::string one_connection(const std::string& steps) {
  return "{\"connections\": [[" + steps + "]]}";
}

TEST(Framing, StatusWordsAndFailureBodies) {
  // Notable replies: "FAIL+" ends inside the length field, so read_exact fails; "FAIL00zz" has
  // letters that are not hex digits; "FAIL00\xff1" fails the UTF-8 check of the length at index 2,
  // before any digit is read.
  struct Case {
    std::string reply;
    std::optional<ADBError::Kind> kind;  // none: success
    std::string display;
  } cases[] = {
      {"OKAY", std::nullopt, ""},
      {"okay", std::nullopt, ""},
      {"OkAy", std::nullopt, ""},
      {"FAIL0005nope!", ADBError::Kind::ADBRequestFailed, "ADB request failed - nope!"},
      {"fail0000", ADBError::Kind::ADBRequestFailed, "ADB request failed - "},
      {"OKEY", ADBError::Kind::UnknownResponseType, "Unknown response type okey"},
      {"FAIL00zz", ADBError::Kind::ParseIntError, "invalid digit found in string"},
      {"FAIL+", ADBError::Kind::IOError, "failed to fill whole buffer"},
      {"FAIL0010short", ADBError::Kind::IOError, "failed to fill whole buffer"},
      {"OK", ADBError::Kind::IOError, "failed to fill whole buffer"},
      {"\xff"
       "KAY",
       ADBError::Kind::Utf8StrError, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"FAIL0002\xc3\x28", ADBError::Kind::Utf8FromBytesError,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"FAIL00\xff"
       "1",
       ADBError::Kind::Utf8StrError, "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    // Each case starts its own scripted server, so a reply cut short cannot affect the next case.
    FakeServer server(one_connection("{\"request\": true}, {\"send\": " + js(c.reply) + "}"));
    TcpServerTransport transport(server.address());
    ASSERT_TRUE(transport.connect());
    auto result = transport.send_request(ADBHostCommand::version());
    if (!c.kind) {
      EXPECT_TRUE(result) << c.reply << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.reply;
      EXPECT_EQ(result.error().kind(), *c.kind) << c.reply;
      EXPECT_EQ(result.error().display(), c.display) << c.reply;
    }
    (void)transport.disconnect();
    // The request text reaches the server even when the reply is bad, since the write happens
    // before the status is judged.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"host:version"});
  }
}

TEST(Framing, ReplyBodyLengths) {
  // "OKAY+003xyz" goes through the '+' skip, "000A" through upper-case hex, "00-1" fails as a
  // digit, and "0008abc" ends after three bytes, so the body read fails.
  struct Case {
    std::string reply;
    std::optional<std::string> body;  // none: an error
  } cases[] = {
      {"OKAY0004abcd", "abcd"},   {"OKAY0000", ""},
      {"OKAY+003xyz", "xyz"},     {"OKAY000Aabcdefghij", "abcdefghij"},
      {"OKAY00-1", std::nullopt}, {"OKAY0008abc", std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    FakeServer server(one_connection("{\"request\": true}, {\"send\": " + js(c.reply) + "}"));
    TcpServerTransport transport(server.address());
    ASSERT_TRUE(transport.connect());
    auto body = transport.send_request_with_reply(ADBHostCommand::version(), true);
    if (c.body) {
      ASSERT_TRUE(body) << c.reply << ": " << body.error().display();
      EXPECT_EQ(std::string(body->begin(), body->end()), *c.body);
    } else {
      EXPECT_FALSE(body) << c.reply;
    }
  }
}

TEST(Framing, NotConnectedAndOverlongRequestsWriteNothing) {
  // No connect is ever made here, so each call below fails or returns before a socket exists; port
  // 1 is never reached.
  TcpServerTransport idle({{127, 0, 0, 1}, 1});
  auto result = idle.send_request(ADBHostCommand::devices());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io_error().kind, IoErrorKind::NotConnected);
  EXPECT_EQ(result.error().display(), "not connected");
  EXPECT_FALSE(idle.stream());
  // disconnect with no stream has nothing to do and succeeds.
  EXPECT_TRUE(idle.disconnect());

  // The overlong request is refused; the server then sees only the next, sound one.
  FakeServer server(one_connection("{\"request\": true}, {\"send\": \"OKAY\"}"));
  TcpServerTransport transport(server.address());
  ASSERT_TRUE(transport.connect());
  // 70000 bytes is more than the 65535 that four hex digits can state, so frame refuses the
  // request before the write.
  auto refused = transport.send_request(ADBLocalCommand::shell_command(std::string(70000, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io_error().kind, IoErrorKind::InvalidInput);
  // The server would read up to the NUL: another phone's serial, a shorter command.
  for (const std::string& text :
       {std::string("host:transport:A\0B", 18), std::string("shell:rm -r /sdcard/x\0/y", 24)}) {
    // The NUL check also happens in frame, so these requests are refused without writing anything
    // either.
    auto cut = transport.send_request(ADBLocalCommand::raw(text));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().io_error().kind, IoErrorKind::InvalidInput);
    EXPECT_NE(cut.error().display().find("server request holds a NUL byte"), std::string::npos)
        << cut.error().display();
  }
  // The connection is still usable after three refused requests; the server only ever sees this
  // one.
  EXPECT_TRUE(transport.send_request(ADBHostCommand::version()));
  (void)transport.disconnect();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"host:version"});
}

TEST(AdbServer, DevicesFromTheServersList) {
  // The second line has a long state text that still counts as NoPerm, and the third is
  // unauthorized.
  FakeServer server(one_connection(
      "{\"request\": true}, {\"send\": " +
      js(okay_body(
          "A1\tdevice\nB2\tno permissions (user in plugdev); see [http://x]\nC3\tunauthorized\n")) +
      "}"));
  ADBServer client(server.address());
  auto list = client.devices();
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(*list, (std::vector<DeviceShort>{{"A1", DeviceState::Device},
                                             {"B2", DeviceState::NoPerm},
                                             {"C3", DeviceState::Unauthorized}}));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"host:devices"});
}

// Transport selection followed by the device request, for each way a device names its phone.
TEST(ServerDevice, SelectsTheTransportByIdThenSerialThenAny) {
  // The transport id wins over the serial, and with neither the server is asked for any device.
  struct Case {
    std::optional<std::string> serial;
    std::optional<uint32_t> id;
    std::string selection;
  } cases[] = {
      {"R58M123", 7, "host:transport-id:7"},
      {"R58M123", std::nullopt, "host:transport:R58M123"},
      {std::nullopt, std::nullopt, "host:transport-any"},
  };
  for (const auto& c : cases) {
    FakeServer server(one_connection("{\"request\": true}, {\"send\": \"OKAY\"}"));
    ADBServerDevice device(c.serial, server.address());
    // A std::nullopt id clears it, so the selection falls back to the serial or to any device.
    device.set_transport_id(c.id);
    auto transport = device.select_transport();
    ASSERT_TRUE(transport) << transport.error().display();
    (void)transport->disconnect();
    EXPECT_EQ(server.requests(), std::vector<std::string>{c.selection});
  }
}

TEST(ServerDevice, UnknownSerialIsTheServersFailure) {
  // The feature query fails first, then the command's own selection.
  std::string fail =
      "[{\"request\": true}, {\"send\": " + js("FAIL0017device 'nope' not found") + "}]";
  FakeServer server("{\"connections\": [" + fail + ", " + fail + "]}");
  ADBServerDevice device(std::string("nope"), server.address());
  auto out = std::make_unique<BufferSink>();
  auto result = device.shell_command("getprop", out.get(), nullptr);
  ASSERT_FALSE(result);
  // Only the server's message reaches the caller, with the "ADB request failed - " prefix.
  EXPECT_EQ(result.error().display(), "ADB request failed - device 'nope' not found");
}

// Two connections: the feature query, then the command.
std::string shell_script(const std::string& features, const std::string& command_steps) {
  // Two connections. The first answers the selection with OKAY and host:features with a body of
  // `features`; the second answers the selection and the command with OKAY and then runs
  // `command_steps`.
  return "{\"connections\": [[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, "
         "{\"send\": " +
         js(okay_body(features)) +
         "}], [{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": "
         "\"OKAY\"}" +
         (command_steps.empty() ? "" : ", " + command_steps) + "]]}";
}

TEST(ServerDevice, ShellProtocolSplitsStreamsAndKeepsTheExitCode) {
  ::unsetenv("TERM");
  FakeServer server(shell_script(
      "shell_v2,cmd", "{\"send_shell\": [[1, \"abc\"], [2, \"err\"], [3, \"\\u0000\"]]}"));
  ADBServerDevice device(std::string("R58M"), server.address());
  BufferSink out;
  auto code = device.shell_command("getprop", &out, nullptr);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, std::optional<uint8_t>(0));
  EXPECT_EQ(out.text(), "abcerr");
  // The features are asked on a connection of their own, before the command's selection.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"host:transport:R58M", "host:features", "host:transport:R58M",
                                      "shell,v2,raw:getprop"}));
}

// Cases: an exit packet two bytes long, channels 5 and 0, a payload cut short, an exit code
// followed by a header cut short, and an empty exit packet followed by stdout. The empty exit
// packet neither fails nor sets the code.
TEST(ServerDevice, ShellProtocolPacketFaults) {
  struct Case {
    std::string steps;
    std::optional<std::string> error;
    std::string out;
    std::optional<uint8_t> code;
  } cases[] = {
      {"{\"send_shell\": [[3, \"\\u0000\\u0000\"]]}",
       "ADB shell v2 parsing error: Spurious exit status packet with size of 2 (should be 1)", "",
       std::nullopt},
      {"{\"send_shell\": [[5, \"x\"]]}", "Invalid channel", "", std::nullopt},
      {"{\"send_shell\": [[0, \"\"]]}", "Invalid channel", "", std::nullopt},
      // Announces 10 bytes, sends 4, closes: what came is kept, no exit code.
      {"{\"send_raw_header\": [1, 10]}, {\"send\": \"abcd\"}", std::nullopt, "abcd", std::nullopt},
      // Exit code, then the connection ends inside the next header.
      {"{\"send_shell\": [[1, \"a\"], [3, \"\\u0007\"]]}, {\"send\": \"\\u0001\\u0000\"}",
       std::nullopt, "a", 7},
      {"{\"send_shell\": [[3, \"\"], [1, \"\"], [1, \"z\"]]}", std::nullopt, "z", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer server(shell_script("shell_v2", c.steps));
    ADBServerDevice device(std::string("R58M"), server.address());
    BufferSink out;
    auto code = device.shell_command("true", &out, nullptr);
    if (c.error) {
      ASSERT_FALSE(code) << c.steps;
      EXPECT_EQ(code.error().display(), *c.error);
    } else {
      ASSERT_TRUE(code) << c.steps << ": " << code.error().display();
      EXPECT_EQ(*code, c.code) << c.steps;
      EXPECT_EQ(out.text(), c.out) << c.steps;
    }
  }
}

TEST(ServerDevice, WithoutShellV2TheCommandIsPlain) {
  // 200000 bytes spans more than one 65535-byte piece, so the output must be gathered across
  // reads.
  std::string big(200000, 'q');  // more than one 65535-byte piece
  FakeServer server(
      shell_script("cmd", "{\"send\": \"mixed output\\n\"}, {\"send_repeat\": [\"q\", 200000]}"));
  ADBServerDevice device(std::string("R58M"), server.address());
  BufferSink out;
  auto code = device.shell_command("pm list packages", &out, nullptr);
  ASSERT_TRUE(code) << code.error().display();
  // Without shell_v2 there is no exit packet, so no exit code comes back.
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_EQ(out.text(), "mixed output\n" + big);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The plain request uses the "shell:" prefix, with no v2 options.
  EXPECT_EQ(requests[3], "shell:pm list packages");
}

TEST(ServerDevice, FeaturesAreAskedOncePerSerial) {
  // Features, command, command: the second command does not ask again.
  std::string script =
      "{\"connections\": [[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, "
      "{\"send\": " +
      js("OKAY0008shell_v2") +
      "}],"
      "[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": \"OKAY\"}, "
      "{\"send_shell\": [[1, \"1\"]]}],"
      "[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": \"OKAY\"}, "
      "{\"send_shell\": [[1, \"2\"]]}]]}";
  FakeServer server(script);
  ADBServerDevice device(std::string("R58M"), server.address());
  BufferSink out;
  ASSERT_TRUE(device.shell_command("echo 1", &out, nullptr));
  ASSERT_TRUE(device.shell_command("echo 2", &out, nullptr));
  EXPECT_EQ(out.text(), "12");
  auto requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "host:features"), 1);
}

TEST(ServerDevice, FeaturesAreAskedAgainForAnotherTransport) {
  // A features connection and a command connection, scripted twice: once for the serial and once
  // for transport id 7.
  std::string features =
      "[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": " +
      js(okay_body("shell_v2")) + "}]";
  std::string command =
      "[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": \"OKAY\"}]";
  FakeServer server("{\"connections\": [" + features + ", " + command + ", " + features + ", " +
                    command + "]}");
  ADBServerDevice device(std::string("R58M"), server.address());
  ASSERT_TRUE(device.shell_command("true", nullptr, nullptr));
  // Changing the transport id makes the next command ask the features again.
  device.set_transport_id(7);
  ASSERT_TRUE(device.shell_command("true", nullptr, nullptr));
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"host:transport:R58M", "host:features", "host:transport:R58M",
                                      "shell,v2,raw:true", "host:transport-id:7", "host:features",
                                      "host:transport-id:7", "shell,v2,raw:true"}));
}

// A TERM made only of plain characters goes into the options. Values holding ',' or ':' are left
// out, so text such as ",raw:reboot;" cannot slip extra options into the request.
TEST(ServerDevice, TermGoesIntoTheOptionsOnlyWhenPlain) {
  struct Case {
    const char* term;
    const char* request;
  } cases[] = {
      {"xterm", "shell,v2,TERM=xterm,raw:getprop"},
      {"xterm,raw:reboot;", "shell,v2,raw:getprop"},
      {"x:id", "shell,v2,raw:getprop"},
  };
  for (const auto& c : cases) {
    ::setenv("TERM", c.term, 1);
    FakeServer server(shell_script("shell_v2", ""));
    ADBServerDevice device(std::string("R58M"), server.address());
    BufferSink out;
    auto code = device.shell_command("getprop", &out, nullptr);
    ::unsetenv("TERM");
    // TERM was cleared before this assertion, since a failing ASSERT leaves the test at once.
    ASSERT_TRUE(code) << code.error().display();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3], c.request) << c.term;
  }
}

TEST(ServerDevice, ServerNotReachableStartsNothing) {
  // A free port with nothing listening. The device client reports the refusal as it is and starts
  // no server.
  uint16_t port = testkit::free_port();
  ADBServerDevice device(std::string("R58M"), Ipv4SocketAddress{{127, 0, 0, 1}, port});
  auto code = device.shell_command("true", nullptr, nullptr);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().io_error().kind, IoErrorKind::ConnectionRefused);
}

class FailingSource final : public ByteSource {
 public:
  support::expected<size_t, IoError> read(std::span<uint8_t>) override {
    return support::unexpected(IoError::make(IoErrorKind::Other, "keyboard unplugged"));
  }
};

// Writes into a buffer that the test keeps, since the device takes ownership of the sink itself.
class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<BufferSink> into) : into_(std::move(into)) {}
  IoResult write_all(std::span<const uint8_t> data) override { return into_->write_all(data); }
  IoResult flush() override {
    ++flushes;
    return {};
  }
  int flushes = 0;

 private:
  std::shared_ptr<BufferSink> into_;
};

std::string interactive_script(const std::string& after) {
  // One connection: OKAY for the selection, OKAY for the request, then `after`. shell() asks no
  // features, so no features connection comes first.
  return "{\"connections\": [[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, "
         "{\"send\": \"OKAY\"}, " +
         after + "]]}";
}

// A "sleep" step as long as the patience setting: a wait the client must end by going first.
std::string patient_sleep() {
  // The step wants seconds: the patience in milliseconds is divided by 1000, so 30000 ms becomes
  // 30.
  return "{\"sleep\": " + std::to_string(testkit::long_wait().count() / 1000) + "}";
}

// One shell protocol packet: id, length (u32 little-endian), payload.
std::string packet(uint8_t id, std::string_view payload) {
  // Traced: packet(1, "abc") is 01 03 00 00 00 followed by "abc", five header bytes in all.
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(id), static_cast<char>(n), static_cast<char>(n >> 8),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 24)} +
         std::string(payload);
}

TEST(Interactive, InputGoesToThePhoneAndItsOutputComesBack) {
  ::unsetenv("TERM");
  // The server echoes 100001 bytes, the 100000 'e' characters plus '!'. The features ("cmd") lack
  // shell_v2, so exec uses the raw stream.
  FakeServer server(shell_script("cmd", "{\"echo\": 100001}"));
  ADBServerDevice device(std::string("R58M"), server.address());
  auto seen = std::make_shared<BufferSink>();
  auto result = device.exec("cat", std::make_unique<TextSource>(std::string(100000, 'e') + "!"),
                            std::make_unique<SharedSink>(seen));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(seen->text(), std::string(100000, 'e') + "!");
  // The request is "exec:cat" and not a shell one, since shell_v2 is missing.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"host:transport:R58M", "host:features",
                                                         "host:transport:R58M", "exec:cat"}));
}

TEST(Interactive, ShellAsksForATerminalWithAPlainTermOnly) {
  struct Case {
    const char* term;  // nullptr: unset
    const char* request;
  } cases[] = {
      {nullptr, "shell,pty:"},
      {"xterm-256color", "shell,TERM=xterm-256color,pty:"},
      {"dumb,raw:reboot", "shell,pty:"},
  };
  for (const auto& c : cases) {
    if (c.term)
      ::setenv("TERM", c.term, 1);
    else
      ::unsetenv("TERM");
    FakeServer server(interactive_script("{\"echo\": 3}"));
    ADBServerDevice device(std::string("R58M"), server.address());
    auto seen = std::make_shared<BufferSink>();
    auto result =
        device.shell(std::make_unique<TextSource>("ls\n"), std::make_unique<SharedSink>(seen));
    ::unsetenv("TERM");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen->text(), "ls\n");
    auto requests = server.requests();
    // Two requests only: the selection and the shell, with no feature query.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], c.request);
  }
}

// The end of the input ends nothing on a raw stream: the server would close the whole stream
// at once (as the scripted one does, see below), so the phone's later answer must still find
// it open.
TEST(Interactive, TheEndOfTheInputLeavesTheStreamOpen) {
  ::unsetenv("TERM");
  struct Row {
    // The exec row uses features "cmd", so its stream is raw, and its empty input ends at once.
    // The shell row sends "ls\nexit\n", eight bytes, which the server reads before it answers.
    bool shell;  // shell(), or exec("seq 1 20000") on a phone without shell_v2
    std::string input;
    std::string steps;  // after the request's OKAY
    std::string output;
  } rows[] = {
      {false, "", R"({"sleep": 0.3}, {"send": "1\n2\n"})", "1\n2\n"},
      {true, "ls\nexit\n", R"({"read": 8}, {"sleep": 0.3}, {"send": "a.txt\n"})", "a.txt\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.output);
    FakeServer server(r.shell ? interactive_script(r.steps) : shell_script("cmd", r.steps));
    ADBServerDevice device(std::string("R58M"), server.address());
    auto seen = std::make_shared<BufferSink>();
    auto input = std::make_unique<TextSource>(r.input);
    auto sink = std::make_unique<SharedSink>(seen);
    auto result = r.shell ? device.shell(std::move(input), std::move(sink))
                          : device.exec("seq 1 20000", std::move(input), std::move(sink));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen->text(), r.output);
    // A line starting "CLIENT-GONE" would mean the client closed its side before the late answer
    // arrived.
    for (const auto& line : server.lines())
      EXPECT_EQ(line.rfind("CLIENT-GONE", 0), std::string::npos) << line;
  }
}

// What adb 29's server does when the client half-closes a stream switched to a phone (checked
// in real_peer_test.cc): it closes the whole connection, and the answer never comes.
TEST(Interactive, TheScriptedServerClosesAHalfClosedStreamAsTheRealOneDoes) {
  // After the request's OKAY the server waits 0.3 s before answering, which gives the half-close
  // time to reach it first.
  FakeServer server(interactive_script(R"({"sleep": 0.3}, {"send": "late answer"})"));
  ADBServerDevice device(std::string("R58M"), server.address());
  auto transport = device.select_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  ASSERT_TRUE(transport->send_request(ADBLocalCommand::exec("late")));
  TcpStream& stream = **transport->stream();
  // Only our writing side is closed; the reading side stays open for the answer.
  ASSERT_TRUE(stream.shutdown(TcpStream::Shutdown::Write));
  std::vector<uint8_t> piece(4096);
  auto n = stream.read_some(piece);
  ASSERT_TRUE(n) << n.error().message;
  // A read of 0 bytes means the server closed the whole connection, so the late answer never
  // comes.
  EXPECT_EQ(*n, 0u);
  auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("CLIENT-GONE", 0), 0u) << lines.back();
}

// The phone waits for more input, which will never come: the failed input ends the exchange at
// once (our side of the connection goes), and its error is the call's.
TEST(Interactive, AFailedInputEndsTheExchangeAtOnce) {
  ::unsetenv("TERM");
  struct Row {
    const char* name;
    const char* features;  // for exec; nullptr: shell()
    // On the shell protocol the input goes out as one stdin packet (id 0), its five header bytes
    // included; on the raw stream and in shell() it goes out as it is.
    std::string received;  // what the server reads of our input
  } rows[] = {
      {"exec on a raw stream", "cmd", "echo hi\n"},
      {"exec with the shell protocol", "shell_v2,cmd", packet(0, "echo hi\n")},
      {"shell", nullptr, "echo hi\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The server reads exactly our first input and then sleeps for the whole patience, so the call
    // must end by itself once the input fails.
    const std::string steps =
        "{\"read\": " + std::to_string(r.received.size()) + "}, " + patient_sleep();
    FakeServer server(r.features ? shell_script(r.features, steps) : interactive_script(steps));
    ADBServerDevice device(std::string("R58M"), server.address());
    auto input = std::make_unique<TextThenFailingSource>("echo hi\n");
    auto output = std::make_unique<BufferSink>();
    auto result = r.features ? device.exec("sh", std::move(input), std::move(output))
                             : device.shell(std::move(input), std::move(output));
    ASSERT_FALSE(result);
    // The input source's own error becomes the error of the call.
    EXPECT_EQ(result.error().display(), "keyboard unplugged");
    auto lines = server.lines();
    // hex() renders the bytes as the server prints its READ line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "READ " + hex(r.received)), lines.end());
    ASSERT_FALSE(lines.empty());
    // The last line must show our side gone while the server was still asleep.
    EXPECT_EQ(lines.back().rfind("CLIENT-GONE", 0), 0u)
        << "the call waited for the phone after its input failed: " << lines.back().substr(0, 60);
  }
}

// With shell_v2 the input goes in stdin packets and its end as close-stdin; both output streams
// reach the output in the order they come, and the exit packet ends the exchange, though the
// server keeps the connection open.
TEST(Interactive, ExecWithShellV2FramesTheInputAndEndsAtTheExitPacket) {
  ::unsetenv("TERM");
  // Read 8192 bytes at a time, the 20000 bytes become packets of 8192, 8192 and 3616, and the
  // empty packet 4 marks the end of stdin.
  const std::string input(20000, 'i');
  // The input is read 8192 bytes at a time, one stdin packet each.
  const std::string framed = packet(0, input.substr(0, 8192)) +
                             packet(0, input.substr(8192, 8192)) + packet(0, input.substr(16384)) +
                             packet(4, "");
  // stdout, stderr and stdout again, then an exit code of 0.
  const std::string answer =
      packet(1, "out:") + packet(2, "err:") + packet(1, "done\n") + packet(3, std::string(1, '\0'));
  FakeServer server(shell_script("cmd,shell_v2", "{\"read\": " + std::to_string(framed.size()) +
                                                     "}, {\"send\": " + js(answer) + "}, " +
                                                     patient_sleep()));
  ADBServerDevice device(std::string("R58M"), server.address());
  auto seen = std::make_shared<BufferSink>();
  auto result = device.exec("cat > /data/local/tmp/x", std::make_unique<TextSource>(input),
                            std::make_unique<SharedSink>(seen));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(seen->text(), "out:err:done\n");
  auto lines = server.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "READ " + hex(framed)), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "REQUEST shell,v2,raw:cat > /data/local/tmp/x"),
            lines.end());
  ASSERT_FALSE(lines.empty());
  // The client must have closed right after the exit packet, while the server was still asleep.
  EXPECT_EQ(lines.back().rfind("CLIENT-GONE", 0), 0u)
      << "the exchange went on after the exit packet: " << lines.back().substr(0, 60);
}

// The answer cut at every offset, the last byte included: the call returns with the bytes of
// every payload that came, as `shell_command` does.
TEST(Interactive, FramedExecCutAnywhereReturnsWhatCame) {
  ::unsetenv("TERM");
  const std::pair<uint8_t, std::string> packets[] = {
      {1, "abc"}, {2, "de"}, {1, "f"}, {3, std::string(1, '\0')}};
  std::string answer;
  for (const auto& [id, payload] : packets) answer += packet(id, payload);
  // What reaches the output of the first `cut` bytes.
  auto output_of = [&](size_t cut) {
    std::string out;
    size_t at = 0;
    for (const auto& [id, payload] : packets) {
      at += 5;
      if (id != 3 && cut > at) out += payload.substr(0, cut - at);
      at += payload.size();
    }
    return out;
  };
  std::string connections;
  const std::string features =
      "[{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": " +
      js(okay_body("shell_v2")) + "}]";
  // One features connection and one command connection for each cut from 0 to the full length,
  // since every new device asks the features again.
  for (size_t cut = 0; cut <= answer.size(); ++cut)
    connections += (cut ? ", " : "") + features +
                   ", [{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, "
                   "{\"send\": \"OKAY\"}, {\"read\": 5}, {\"send\": " +
                   js(answer.substr(0, cut)) + "}]";
  FakeServer server("{\"connections\": [" + connections + "]}");
  for (size_t cut = 0; cut <= answer.size(); ++cut) {
    SCOPED_TRACE(cut);
    ADBServerDevice device(std::string("R58M"), server.address());  // asks the features anew
    auto seen = std::make_shared<BufferSink>();
    auto result =
        device.exec("true", std::make_unique<TextSource>(""), std::make_unique<SharedSink>(seen));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen->text(), output_of(cut));
  }
}

// Packets no phone sends: refused, and no length it announces reserves memory.
TEST(Interactive, FramedExecRefusesHostilePackets) {
  ::unsetenv("TERM");
  struct Row {
    std::string answer;
    std::string result;  // "" for success
    std::string output;
  } rows[] = {
      {packet(3, "\1\2"),
       "ADB shell v2 parsing error: Spurious exit status packet with size of 2 (should be 1)", ""},
      {std::string("\3\xff\xff\xff\xff", 5),
       "ADB shell v2 parsing error: Spurious exit status packet with size of 4294967295 (should "
       "be 1)",
       ""},
      {packet(0, "stdin back"), "Invalid channel", ""},
      {packet(4, ""), "Invalid channel", ""},
      {packet(1, "a") + packet(5, "window"), "Invalid channel", "a"},
      // 4 GiB announced, three bytes sent, then the end.
      {std::string("\1\xff\xff\xff\xff", 5) + "abc", "", "abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result);
    FakeServer server(shell_script("shell_v2", "{\"read\": 5}, {\"send\": " + js(r.answer) + "}"));
    ADBServerDevice device(std::string("R58M"), server.address());
    auto seen = std::make_shared<BufferSink>();
    // Counting allocations during the call shows that no announced length, 4 GiB included, is used
    // to reserve memory: the total stays under 1 MiB.
    testkit::AllocationCount allocated;
    auto result =
        device.exec("true", std::make_unique<TextSource>(""), std::make_unique<SharedSink>(seen));
    allocated.stop();
    EXPECT_EQ(result ? std::string() : result.error().display(), r.result);
    EXPECT_EQ(seen->text(), r.output);
    EXPECT_LT(allocated.bytes(), size_t{1} << 20);
  }
}

// A feature query that fails leaves exec on the raw stream, as it leaves shell_command plain.
TEST(Interactive, ExecWithoutTheFeaturesIsRaw) {
  ::unsetenv("TERM");
  // The failed selection ends the features connection before host:features is ever sent, as the
  // requests below show.
  FakeServer server(
      "{\"connections\": [[{\"request\": true}, {\"send\": " + js("FAIL0004busy") +
      "}], [{\"request\": true}, {\"send\": \"OKAY\"}, {\"request\": true}, {\"send\": \"OKAY\"}, "
      "{\"send\": \"raw\"}]]}");
  ADBServerDevice device(std::string("R58M"), server.address());
  auto seen = std::make_shared<BufferSink>();
  auto result =
      device.exec("true", std::make_unique<TextSource>(""), std::make_unique<SharedSink>(seen));
  ASSERT_TRUE(result) << result.error().display();
  // Without the features, exec uses the raw stream and the bytes reach the output unframed.
  EXPECT_EQ(seen->text(), "raw");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"host:transport:R58M", "host:transport:R58M", "exec:true"}));
}

// A stand-in adb program on a temporary PATH that records its arguments.
class StartServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::make_temp_dir("adb-standin");
    record_ = dir_ + "/calls";
    // PATH is saved before install changes it, so TearDown can put it back.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void install(int exit_code) {
    std::ofstream script(dir_ + "/adb");
    script << "#!/bin/sh\necho \"$# $* port=$ANDROID_ADB_SERVER_PORT extra=$QUARNEL_EXTRA\" >> "
           << record_ << "\nexit " << exit_code << "\n";
    script.close();
    ::chmod((dir_ + "/adb").c_str(), 0755);
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_, record_, old_path_;
};

TEST_F(StartServer, LocalAddressesStartTheServerOnceThenConnectOnceMore) {
  install(0);
  uint16_t port = testkit::free_port();
  for (auto ip : {std::array<uint8_t, 4>{127, 0, 0, 1}, std::array<uint8_t, 4>{127, 0, 0, 2},
                  std::array<uint8_t, 4>{0, 0, 0, 0}}) {
    // The record is removed for each address, so calls() shows only that round's start.
    std::filesystem::remove(record_);
    ADBServer client(Ipv4SocketAddress{ip, port});
    // An added environment variable reaches the started program, which records it as extra=yes.
    client.environment()["QUARNEL_EXTRA"] = "yes";
    auto list = client.devices();
    ASSERT_FALSE(list);
    // Nothing listens even after the stand-in ran: the second connect's error.
    EXPECT_EQ(list.error().io_error().kind, IoErrorKind::ConnectionRefused);
    // One argument, "start-server"; the port goes through ANDROID_ADB_SERVER_PORT and not as an
    // argument.
    EXPECT_EQ(calls(), std::vector<std::string>{"1 start-server port=" + std::to_string(port) +
                                                " extra=yes"});
  }
}

TEST_F(StartServer, FailingProgramIsCannotStartServer) {
  install(1);
  ADBServer client(Ipv4SocketAddress{{127, 0, 0, 1}, testkit::free_port()});
  auto list = client.devices();
  ASSERT_FALSE(list);
  // An exit code other than 0 becomes CannotStartServer, quoting the program and the code.
  EXPECT_EQ(list.error().kind(), ADBError::Kind::CannotStartServer);
  EXPECT_EQ(list.error().display(),
            "cannot start adb server using `adb`: `start-server` exit code: 1");

  ADBServer missing(Ipv4SocketAddress{{127, 0, 0, 1}, testkit::free_port()});
  // A program that is not there also gives CannotStartServer, with the path as its text.
  missing.set_adb_path(dir_ + "/no-such-adb");
  list = missing.devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), ADBError::Kind::CannotStartServer);
  EXPECT_EQ(list.error().text(), dir_ + "/no-such-adb");
}

// A caller that blocks the signals that end a program (the window does) still starts a
// server that those signals end.
TEST_F(StartServer, TheServerStartsWithNoSignalBlocked) {
  // Not a shell script: dash clears the mask it was started with.
  std::ofstream script(dir_ + "/adb");
  // A Python script, since it keeps the inherited mask; it records its SigBlk line from
  // /proc/self/status.
  script << "#!" << testkit::python() << "\n"
         << "mask = [l for l in open('/proc/self/status') if l.startswith('SigBlk:')]\n"
         << "open('" << record_ << "', 'a').write(mask[0])\n";
  script.close();
  ::chmod((dir_ + "/adb").c_str(), 0755);
  ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
  // TERM, INT and HUP are blocked in this thread before the server start, and the original mask is
  // restored after it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &ending, &before), 0);
  ADBServer client(Ipv4SocketAddress{{127, 0, 0, 1}, testkit::free_port()});
  (void)client.devices();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Sixteen zero hex digits: nothing was blocked in the started program.
  EXPECT_EQ(calls(), std::vector<std::string>{"SigBlk:\t0000000000000000"});
}

TEST_F(StartServer, RemoteAddressesStartNothing) {
  install(0);
  // A non-loopback address of this machine refuses at once on a free port.
  std::optional<std::array<uint8_t, 4>> own;
  // Looks for an IPv4 address of this machine outside 127.x.x.x.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &sa->sin_addr, 4);
      if (ip[0] != 127) {
        own = ip;
        break;
      }
    }
    ::freeifaddrs(list);
  }
  if (!own) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  ADBServer client(Ipv4SocketAddress{*own, testkit::free_port()});
  auto devices = client.devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), ADBError::Kind::IOError);
  EXPECT_TRUE(calls().empty());
}

TEST(Reachable, AnswersForAListeningServerOnlyWithinTheTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bound to port 0 on loopback; getsockname then gives the port the system chose.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const Ipv4SocketAddress address{{127, 0, 0, 1}, ntohs(sa.sin_port)};
  EXPECT_TRUE(server_reachable(address, 150ms));
  ::close(listener);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_reachable(address, 150ms));
  EXPECT_FALSE(server_reachable({{127, 0, 0, 1}, testkit::free_port()}, 150ms));
  // The two refused probes together finish within testkit::at_once().
  EXPECT_LT(std::chrono::steady_clock::now() - before, testkit::at_once());
}

}  // namespace
}  // namespace quarnel
