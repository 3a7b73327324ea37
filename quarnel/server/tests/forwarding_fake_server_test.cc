// Forwarding requests of the server device against testkit/fake_adb_server.py: the allocated
// port answers a real server gives, and the malformed ones it does not.
#include <gtest/gtest.h>

#include "fake_server.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/process.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Transport selection answered, then the request answered with `answer`.
std::string script(const std::string& answer) {
  // Builds the fake server's script for one connection: it reads the transport request and answers
  // OKAY, then reads the next request and sends `answer` verbatim. A row's "\\n" becomes a JSON
  // escape, so the server sends a real newline.
  return R"({"connections": [[{"request": true}, {"send": "OKAY"}, {"request": true}, {"send": ")" +
         answer + R"("}]]})";
}

// forward to tcp:0 asks the server to pick the port. Per these rows, a second OKAY is optional,
// the length-prefixed port may carry surrounding whitespace (" 4242\n" is six bytes), and
// out-of-range or non-numeric ports are refused. A bad length prefix such as "zzzz" surfaces as
// the integer parser's own message. FAIL is reported the same way whether it comes before or after
// the first OKAY.
TEST(ServerForward, AllocatedPortAnswers) {
  struct Row {
    const char* answer;
    std::string result;
  } rows[] = {
      {"OKAYOKAY00045555", "tcp:5555"},
      {"OKAY00045555", "tcp:5555"},
      {"OKAY0006 4242\\n", "tcp:4242"},
      {"OKAY0003abc", "ADB request failed - invalid allocated port abc"},
      {"OKAY000599999", "ADB request failed - invalid allocated port 99999"},
      {"OKAYOKAYzzzz", "invalid digit found in string"},
      {"OKAYFAIL0006in use", "ADB request failed - in use"},
      {"FAIL0006in use", "ADB request failed - in use"},
  };
  // Each row gets a fresh server and device, so a failed row cannot leave a connection or script
  // state behind for the next.
  for (const Row& r : rows) {
    FakeServer server(script(r.answer));
    ADBServerDevice device(std::string("R58M123"), server.address());
    // The second argument is the local side. It goes first in the request text, as
    // "host:forward:tcp:0;tcp:8000" below shows.
    auto endpoint = device.forward("tcp:8000", "tcp:0");
    // Compares the endpoint on success and the error's display text on failure, so one column
    // covers both outcomes. The raw answer is streamed to identify the failing row.
    EXPECT_EQ(endpoint ? *endpoint : endpoint.error().display(), r.result) << r.answer;
    // A named serial selects "host:transport:<serial>". Both requests are sent even when the
    // answer is then refused.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"host:transport:R58M123", "host:forward:tcp:0;tcp:8000"}));
  }
}

TEST(ServerForward, FixedPortIsReturnedWithoutReadingMore) {
  // The script sends only OKAY, with no port text after it. The test passes only if forward
  // returns the fixed local endpoint without waiting for more bytes.
  FakeServer server(script("OKAY"));
  // With no serial, the transport request is "host:transport-any", as the next test checks.
  ADBServerDevice device(std::nullopt, server.address());
  auto endpoint = device.forward("tcp:8000", "tcp:8080");
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(*endpoint, "tcp:8080");
}

// The server's own kinds of local endpoint keep its meaning: the text is the endpoint in force.
TEST(ServerForward, OtherKindsOfLocalEndpointAreTheServers) {
  // Non-tcp local endpoints need no port from the server, so the text passed in is returned
  // unchanged.
  for (const char* local : {"localabstract:sweepio", "localfilesystem:/tmp/sweepio-forward"}) {
    FakeServer server(script("OKAY"));
    ADBServerDevice device(std::nullopt, server.address());
    auto endpoint = device.forward("tcp:8000", local);
    ASSERT_TRUE(endpoint) << endpoint.error().display();
    EXPECT_EQ(*endpoint, local);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"host:transport-any",
                                        std::string("host:forward:") + local + ";tcp:8000"}));
  }
}

// Drops forward's string so its calls fit the rows' Result<void> column; only success or the error
// matters here.
Result<void> status(const Result<std::string>& endpoint) {
  if (!endpoint) return fail(endpoint.error());
  return {};
}

// Texts the server would read as another endpoint, or another port, than they name: refused
// before any connection is made.
TEST(ServerForward, EndpointTextsAreCheckedBeforeAnythingIsSent) {
  struct Row {
    // Each call refuses exactly one of its arguments, and `text` is the one the error message must
    // quote.
    std::function<Result<void>(ADBServerDevice&)> call;
    std::string text;  // the one refused
  } rows[] = {
      {[](ADBServerDevice& d) { return d.reverse("tcp:9300;localfilesystem:/tmp/x", "tcp:9400"); },
       "tcp:9300;localfilesystem:/tmp/x"},
      {[](ADBServerDevice& d) { return d.reverse("tcp:9300", "tcp:+9400"); }, "tcp:+9400"},
      {[](ADBServerDevice& d) { return d.reverse_remove(std::string("tcp:1\0x", 7)); },
       std::string("tcp:1\0x", 7)},
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000", "tcp:00")); }, "tcp:00"},
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000", "tcp:0;tcp:1")); },
       "tcp:0;tcp:1"},
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000", "localabstract:a\nb")); },
       "localabstract:a\nb"},
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000;tcp:8001", "tcp:0")); },
       "tcp:8000;tcp:8001"},
      {[](ADBServerDevice& d) { return d.forward_remove("tcp:080"); }, "tcp:080"},
      // The server's option word before the local side, and the phone's before the remote
      // side of a reverse.
      {[](ADBServerDevice& d) { return status(d.forward("tcp:80", "norebind:tcp:0")); },
       "norebind:tcp:0"},
      {[](ADBServerDevice& d) { return d.forward_remove("norebind:tcp:0"); }, "norebind:tcp:0"},
      {[](ADBServerDevice& d) { return d.reverse("norebind:tcp:9300", "tcp:9400"); },
       "norebind:tcp:9300"},
      {[](ADBServerDevice& d) { return d.reverse_remove("norebind:tcp:9300"); },
       "norebind:tcp:9300"},
      // No endpoint at all, refused here as on USB rather than by the server or the phone.
      {[](ADBServerDevice& d) { return status(d.forward("", "tcp:0")); }, ""},
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000", "")); }, ""},
      {[](ADBServerDevice& d) { return d.reverse("", "tcp:9400"); }, ""},
  };
  for (const Row& r : rows) {
    FakeServer server(R"({"connections": []})");
    ADBServerDevice device(std::nullopt, server.address());
    auto result = r.call(device);
    ASSERT_FALSE(result) << r.text;
    // The message is the same for every case, including empty text, which is quoted as ''.
    EXPECT_EQ(result.error().display(), "ADB request failed - unsupported host endpoint '" +
                                            r.text + "', expected tcp:<port>");
    EXPECT_TRUE(server.requests().empty());
  }
}

// Host-side requests get one OKAY. Reverse requests get two, one from the server and then one from
// the phone, which the next test shows being checked separately.
TEST(ServerForward, RequestTexts) {
  struct Row {
    std::function<Result<void>(ADBServerDevice&)> call;
    std::string request;
    const char* answer;
  } rows[] = {
      {[](ADBServerDevice& d) { return d.forward_remove("tcp:1"); }, "host:killforward:tcp:1",
       "OKAY"},
      {[](ADBServerDevice& d) { return d.forward_remove_all(); }, "host:killforward-all", "OKAY"},
      {[](ADBServerDevice& d) { return d.reverse("tcp:1", "tcp:2"); },
       "reverse:forward:tcp:1;tcp:2", "OKAYOKAY"},
      {[](ADBServerDevice& d) { return d.reverse_remove("tcp:1"); }, "reverse:killforward:tcp:1",
       "OKAYOKAY"},
      {[](ADBServerDevice& d) { return d.reverse_remove_all(); }, "reverse:killforward-all",
       "OKAYOKAY"},
  };
  for (const Row& r : rows) {
    FakeServer server(script(r.answer));
    ADBServerDevice device(std::nullopt, server.address());
    auto result = r.call(device);
    // result.error() is streamed only if the expectation fails, that is, only when result holds an
    // error.
    EXPECT_TRUE(result) << r.request << ": " << result.error().display();
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"host:transport-any", r.request}));
  }
}

// A FAIL from either the server or the phone fails the reverse with its message. An unknown status
// word is reported as an unknown response type, shown lower-cased in the error.
TEST(ServerForward, ThePhonesRefusalOfAReverseRequestIsAFailure) {
  struct Row {
    const char* answer;
    std::string error;
  } rows[] = {
      {"OKAYFAIL0004oops", "ADB request failed - oops"},
      {"FAIL0005nodev", "ADB request failed - nodev"},
      {"OKAYHELO", "Unknown response type helo"},
  };
  for (const Row& r : rows) {
    FakeServer server(script(r.answer));
    ADBServerDevice device(std::nullopt, server.address());
    auto result = device.reverse("tcp:1", "tcp:2");
    ASSERT_FALSE(result) << r.answer;
    EXPECT_EQ(result.error().display(), r.error);
    server.requests();
  }
}

}  // namespace
}  // namespace quarnel
