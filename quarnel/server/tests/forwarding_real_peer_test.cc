// Forwarding through Debian's adb server, with testkit/fake_adb_phone.py behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adb_peer.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::RealAdbServer;

const char* kCommands = R"({"commands": {
  "reverse:forward:tcp:9100;tcp:9200": {"answer": "FAIL0004oops"},
  "reverse:killforward:tcp:9101": {"answer": "FAIL0009not there"}
}})";

// Sends `text` to 127.0.0.1:port and reads as many bytes back, within the patience wait.
std::string round_trip(uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    const auto deadline = std::chrono::steady_clock::now() + testkit::long_wait();
    char buffer[4096];
    while (out.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

class RealServerForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::adb_available()) GTEST_SKIP() << "Debian's adb is not installed";
    server_ = std::make_unique<RealAdbServer>();
    phone_ = std::make_unique<FakePhone>(kCommands);
    ASSERT_TRUE(testing::attach(*server_, *phone_, "device"));
    device_ = std::make_unique<ADBServerDevice>(phone_->serial(), server_->address());
  }
  std::unique_ptr<RealAdbServer> server_;
  std::unique_ptr<FakePhone> phone_;
  std::unique_ptr<ADBServerDevice> device_;
};

TEST_F(RealServerForwarding, AnyFreePortLeadsThroughTheServerToThePhone) {
  auto endpoint = device_->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  ASSERT_EQ(endpoint->rfind("tcp:", 0), 0u);
  const uint16_t port = static_cast<uint16_t>(std::stoi(endpoint->substr(4)));
  EXPECT_NE(port, 0);
  EXPECT_EQ(round_trip(port, "through the server"), "through the server");
  auto listed = server_->adb({"forward", "--list"});
  EXPECT_NE(listed.output.find(*endpoint + " tcp:8000"), std::string::npos) << listed.output;

  EXPECT_TRUE(device_->forward_remove(*endpoint));
  auto unknown = device_->forward_remove("tcp:1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "ADB request failed - listener 'tcp:1' not found");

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
  for (const char* local : {"tcp:00", "tcp:0;tcp:1", "tcp:01234"}) {
    auto refused = device_->forward("tcp:8000", local);
    ASSERT_FALSE(refused) << local;
    EXPECT_EQ(refused.error().display(), std::string("ADB request failed - unsupported host "
                                                     "endpoint '") +
                                             local + "', expected tcp:<port>");
  }
  auto listed = server_->adb({"forward", "--list"});
  EXPECT_EQ(listed.output.find("tcp:8000"), std::string::npos) << listed.output;

  const std::string abstract = "localabstract:sweepio-forward-" + std::to_string(::getpid());
  auto endpoint = device_->forward("tcp:8000", abstract);
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(*endpoint, abstract);
  listed = server_->adb({"forward", "--list"});
  EXPECT_NE(listed.output.find(abstract + " tcp:8000"), std::string::npos) << listed.output;
  EXPECT_TRUE(device_->forward_remove(abstract));
}

TEST_F(RealServerForwarding, ThePhonesVerdictOnReverseIsSeen) {
  auto refused = device_->reverse("tcp:9100", "tcp:9200");
  ASSERT_FALSE(refused) << "the phone's FAIL follows the server's OKAY";
  EXPECT_EQ(refused.error().display(), "ADB request failed - oops");
  EXPECT_TRUE(device_->reverse("tcp:9101", "tcp:9201"));
  auto not_removed = device_->reverse_remove("tcp:9101");
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error().display(), "ADB request failed - not there");
  EXPECT_TRUE(device_->reverse_remove("tcp:9102"));
  EXPECT_TRUE(device_->reverse_remove_all());
}

}  // namespace
}  // namespace quarnel
