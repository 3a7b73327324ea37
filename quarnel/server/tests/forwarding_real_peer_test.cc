// Forwarding through Debian's adb server, with testkit/fake_adb_phone.py behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "adb_peer.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"
#include "testkit/jsonl.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::RealAdbServer;

// The fake phone's answers: FAIL followed by four hex digits giving the length of its message, so
// "0004" covers "oops" and "0009" covers "not there". Reverse requests for the other ports used
// below have no entry here.
const char* kCommands = R"({"commands": {
  "reverse:forward:tcp:9100;tcp:9200": {"answer": "FAIL0004oops"},
  "reverse:killforward:tcp:9101": {"answer": "FAIL0009not there"}
}})";

// Sends `text` to 127.0.0.1:port and reads as many bytes back, within the patience wait.
std::string round_trip(uint16_t port, const std::string& text) {
  // Returns an empty string when connect or send fails; the socket is closed on every path, and a
  // short answer makes the caller's comparison fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    // The deadline bounds the whole read loop, and the 200 ms poll lets it be checked again even
    // while nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + testkit::long_wait();
    char buffer[4096];
    while (out.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the far side closed; the loop stops and returns whatever arrived so far.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Drops the endpoint text so that a forward call fits the Result<void> signature of the rows in
// the option-word test.
Result<void> status(const Result<std::string>& endpoint) {
  if (!endpoint) return fail(endpoint.error());
  return {};
}

class RealServerForwarding : public ::testing::Test {
 protected:
  // The phone must be attached in state "device" before the device is built from its serial and
  // the server's address; without adb the test is skipped before any server starts.
  void SetUp() override {
    if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
    server_ = std::make_unique<RealAdbServer>();
    phone_ = std::make_unique<FakePhone>(kCommands,
                                         std::vector<std::string>{"--transcript", transcript()});
    ASSERT_TRUE(testing::attach(*server_, *phone_, "device"));
    device_ = std::make_unique<ADBServerDevice>(phone_->serial(), server_->address());
  }
  std::string transcript() const { return dir_.file("transcript.jsonl"); }
  // The services the phone was asked to open, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    // Only messages the phone received ("rx") with command OPEN count. The payload is kept as
    // sent, with its trailing NUL.
    for (const auto& m : testkit::read_jsonl(transcript()))
      if (m["dir"] == "rx" && m["cmd"] == "OPEN") out.push_back(m["payload"].get<std::string>());
    return out;
  }
  // Declared before the pointers, so it is destroyed after them: the directory object outlives the
  // phone that writes its transcript into it.
  testkit::TempDir dir_{"forwarding"};
  std::unique_ptr<RealAdbServer> server_;
  std::unique_ptr<FakePhone> phone_;
  std::unique_ptr<ADBServerDevice> device_;
};

TEST_F(RealServerForwarding, AnyFreePortLeadsThroughTheServerToThePhone) {
  // "tcp:0" has the server pick a free port, and the returned endpoint names it, for example
  // "tcp:41234".
  auto endpoint = device_->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  ASSERT_EQ(endpoint->rfind("tcp:", 0), 0u);
  // substr(4) skips "tcp:", so "tcp:41234" gives 41234.
  const uint16_t port = static_cast<uint16_t>(std::stoi(endpoint->substr(4)));
  EXPECT_NE(port, 0);
  EXPECT_EQ(round_trip(port, "through the server"), "through the server");
  auto listed = server_->adb({"forward", "--list"});
  // The server's list shows each forward's local side, then a space, then its remote side.
  EXPECT_NE(listed.output.find(*endpoint + " tcp:8000"), std::string::npos) << listed.output;

  EXPECT_TRUE(device_->forward_remove(*endpoint));
  auto unknown = device_->forward_remove("tcp:1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "ADB request failed - listener 'tcp:1' not found");

  // Reuses the port that was just freed, now given explicitly; the returned endpoint is the text
  // passed in.
  auto fixed = device_->forward("tcp:8001", *endpoint);
  ASSERT_TRUE(fixed) << fixed.error().display();
  EXPECT_EQ(*fixed, *endpoint);
  EXPECT_TRUE(device_->forward_remove_all());
  listed = server_->adb({"forward", "--list"});
  EXPECT_EQ(listed.output.find("tcp:8001"), std::string::npos) << listed.output;
}

// A "tcp:" port in another form than plain decimal would have the server listen on a port other
// than the text we return ("tcp:00" is any free port to it): refused, and nothing listens.
// Other kinds of local endpoint keep the server's own meaning.
TEST_F(RealServerForwarding, LocalPortsInAnotherFormAreRefused) {
  // To the server, "tcp:00" means any free port and "tcp:01234" means port 1234, and ';' separates
  // endpoints, so none of these is the text that would come back.
  for (const char* local : {"tcp:00", "tcp:0;tcp:1", "tcp:01234"}) {
    auto refused = device_->forward("tcp:8000", local);
    ASSERT_FALSE(refused) << local;
    EXPECT_EQ(refused.error().display(), std::string("ADB request failed - unsupported host "
                                                     "endpoint '") +
                                             local + "', expected tcp:<port>");
  }
  auto listed = server_->adb({"forward", "--list"});
  EXPECT_EQ(listed.output.find("tcp:8000"), std::string::npos) << listed.output;

  // The pid keeps the abstract socket name apart from other runs on the same host.
  const std::string abstract = "localabstract:sweepio-forward-" + std::to_string(::getpid());
  auto endpoint = device_->forward("tcp:8000", abstract);
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(*endpoint, abstract);
  listed = server_->adb({"forward", "--list"});
  EXPECT_NE(listed.output.find(abstract + " tcp:8000"), std::string::npos) << listed.output;
  EXPECT_TRUE(device_->forward_remove(abstract));
}

TEST_F(RealServerForwarding, ThePhonesVerdictOnReverseIsSeen) {
  // The table answers this request with FAIL, and its message "oops" becomes the call's error.
  auto refused = device_->reverse("tcp:9100", "tcp:9200");
  ASSERT_FALSE(refused) << "the phone's FAIL follows the server's OKAY";
  EXPECT_EQ(refused.error().display(), "ADB request failed - oops");
  // Port 9101 has no entry in the table for forward, and this call is expected to succeed.
  EXPECT_TRUE(device_->reverse("tcp:9101", "tcp:9201"));
  auto not_removed = device_->reverse_remove("tcp:9101");
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error().display(), "ADB request failed - not there");
  // Only tcp:9101 has a killforward FAIL in the table, so removing tcp:9102 is expected to
  // succeed.
  EXPECT_TRUE(device_->reverse_remove("tcp:9102"));
  EXPECT_TRUE(device_->reverse_remove_all());
}

// "norebind:" before a forward's local side is the server's option, and before a reverse's
// remote side the phone's (the server passes the request on as given): the endpoint in force
// is then not the text named, so no call may pass it as an endpoint.
TEST_F(RealServerForwarding, TheOptionWordIsRefusedWhereAnEndpointStands) {
  // Asked directly, the server listens on a port it picks, and knows no listener by the text.
  auto transport = device_->select_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  // Sent on the raw transport, so the device's own endpoint check is bypassed and the server sees
  // the option word.
  ASSERT_TRUE(transport->send_request(ADBLocalCommand::forward("tcp:8000", "norebind:tcp:0")));
  ASSERT_TRUE(transport->read_status());
  // The reply is OKAY, then four hex digits, then that many port digits: for example "0005" then
  // "41234" gives "tcp:41234".
  auto length = transport->read_hex_length();
  ASSERT_TRUE(length) << length.error().display();
  std::vector<uint8_t> digits(*length);
  ASSERT_TRUE((*transport->stream())->read_exact(digits));
  const std::string picked = "tcp:" + std::string(digits.begin(), digits.end());
  auto listed = server_->adb({"forward", "--list"});
  EXPECT_NE(listed.output.find(picked + " tcp:8000"), std::string::npos) << listed.output;
  // A fresh transport is selected for the next request rather than reusing the stream the forward
  // reply was read from.
  transport = device_->select_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  auto unknown = transport->send_request(ADBLocalCommand::forward_remove("norebind:tcp:0"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "ADB request failed - listener 'norebind:tcp:0' not found");
  ASSERT_TRUE(device_->forward_remove(picked));
  // The adb program's own option of reverse reaches the phone in the same place.
  auto own =
      server_->adb({"-s", phone_->serial(), "reverse", "--no-rebind", "tcp:9300", "tcp:9400"});
  EXPECT_EQ(own.status, 0) << own.output;
  // Counted before the refused calls below, so the final check can show that none of them reached
  // the phone.
  const size_t phone_opens = opened().size();
  ASSERT_GT(phone_opens, 0u);
  // 42 characters of "reverse:forward:norebind:tcp:9300;tcp:9400" plus the NUL give 43: the option
  // word arrives ahead of the remote side.
  EXPECT_EQ(opened().back(), std::string("reverse:forward:norebind:tcp:9300;tcp:9400\0", 43));

  struct Row {
    std::function<Result<void>(ADBServerDevice&)> call;
    const char* text;
  } rows[] = {
      {[](ADBServerDevice& d) { return status(d.forward("tcp:8000", "norebind:tcp:0")); },
       "norebind:tcp:0"},
      {[](ADBServerDevice& d) { return d.forward_remove("norebind:tcp:0"); }, "norebind:tcp:0"},
      {[](ADBServerDevice& d) { return d.reverse("norebind:tcp:9301", "tcp:9401"); },
       "norebind:tcp:9301"},
      {[](ADBServerDevice& d) { return d.reverse_remove("norebind:tcp:9300"); },
       "norebind:tcp:9300"},
  };
  for (const Row& r : rows) {
    auto refused = r.call(*device_);
    EXPECT_FALSE(refused) << r.text;
    // The error is read only when the call failed, so a call that wrongly succeeded is reported by
    // the line above alone.
    if (!refused) {
      EXPECT_EQ(refused.error().display(), std::string("ADB request failed - unsupported host "
                                                       "endpoint '") +
                                               r.text + "', expected tcp:<port>");
    }
  }
  listed = server_->adb({"forward", "--list"});
  EXPECT_EQ(listed.output.find("tcp:8000"), std::string::npos) << listed.output;
  EXPECT_EQ(opened().size(), phone_opens) << "nothing reached the phone";
}

}  // namespace
}  // namespace quarnel
