// Port forwarding, reverse forwarding and the relay on the USB device, over the loopback
// carriage against the fake phone (testkit/fake_adb_phone.py). Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_phone.h"
#include "message_devices/adb_message_device_internal.h"
#include "message_devices/commands/forward.h"
#include "testkit/log_capture.h"
#include "testkit/patience.h"

namespace quarnel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakePhone;

// Connects a bulk link over TCP to the port the fake phone reported, wraps it as a USB transport
// and opens the device on it. A failed connect is passed back through fail() rather than thrown.
// The key directory is static, so every device this test binary opens shares one adbkey path.
Result<std::unique_ptr<ADBMessageDevice>> open_fake(const FakePhone& phone) {
  static testing::TempDir keys;
  auto link = connect_tcp_bulk_link(phone.port());
  if (!link) return fail(link.error());
  return open_with_transport(USBTransport::over_link(std::move(*link)), keys.file("adbkey"));
}

using testkit::eventually;
using testkit::long_wait;

// Reads the number of running relays through MessageDeviceAccess. Tests poll it with eventually(),
// because a relay can still be winding down after the client has already seen its connection end.
size_t live_relays(ADBMessageDevice& device) {
  return MessageDeviceAccess::impl(device).forwarding->relays->live();
}

// Takes an endpoint such as "tcp:5555", drops the four-character prefix and parses the rest,
// giving 5555. The prefix check is an EXPECT, so a wrong prefix records a failure but parsing
// still goes on; std::stoi throws if no digits follow.
uint16_t port_of(const std::string& endpoint) {
  EXPECT_EQ(endpoint.rfind("tcp:", 0), 0u) << endpoint;
  return static_cast<uint16_t>(std::stoi(endpoint.substr(4)));
}

// A plain test-side client: connect, send, receive with deadlines.
class Client {
 public:
  // fd < 0 when the connection was refused.
  Client(uint16_t port, bool v6 = false) {
    // sockaddr_storage is large enough for either family, so one buffer serves both the IPv4 and
    // the IPv6 loopback.
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      // connect() must be given the size of the address family actually filled in, so len is set
      // separately in each branch.
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // errno is saved before close(), which can overwrite it. That keeps error() able to report,
    // for example, ECONNREFUSED for a port that nobody listens on. An fd_ of -1 marks the client
    // as unconnected.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Adopts a descriptor that is already connected, such as one from accept4. Passing -1 gives an
  // unconnected client, which is what Listener::accept returns on timeout.
  explicit Client(int fd) : fd_(fd) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Clears the source descriptor so that only one destructor closes it. std::vector<Client> relies
  // on this move, which is noexcept, when it grows in the relay-cap tests.
  Client(Client&& o) noexcept : fd_(o.fd_), error_(o.error_) { o.fd_ = -1; }
  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  void send(const std::string& data) {
    // MSG_NOSIGNAL makes a send to a reset peer fail with EPIPE instead of raising SIGPIPE in the
    // test process. The ASSERT only returns from send(), so the calling test goes on.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `n` bytes came, the peer ended, or the deadline.
  std::string receive(size_t n, std::chrono::milliseconds limit = long_wait()) {
    // Bytes gathered so far. A short string means the deadline passed or the peer ended before n
    // bytes arrived.
    std::string out;
    // The deadline is fixed once, so the total wait is bounded by limit, not each poll.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The 1 MiB scratch buffer lets large transfers, such as 32 MiB from the phone, drain in few
    // reads.
    std::vector<char> buffer(1 << 20);
    // The loop stops on one of three things: n bytes gathered, the deadline passed, or the end of
    // the stream.
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is recomputed on every pass. Once it reaches zero, the loop leaves with
      // whatever has arrived.
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends the read without marking ended_. Only recv() decides that the
      // peer has ended.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Each read is capped at the bytes still wanted, so nothing past n is taken and any surplus
      // stays in the socket for the next receive. For n = SIZE_MAX, the buffer size is the cap.
      ssize_t r = ::recv(fd_, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
      // 0 is an orderly end and a negative value is an error such as a reset. Both count as the
      // peer ending, which sees_end() reports.
      if (r <= 0) {
        ended_ = true;
        break;
      }
      out.append(buffer.data(), static_cast<size_t>(r));
    }
    return out;
  }
  // True when the peer ends the connection (or resets it) within the deadline.
  bool sees_end(std::chrono::milliseconds limit = long_wait()) {
    // Asking for SIZE_MAX bytes means the read stops only at the end of the stream or at the
    // deadline, and any data that arrives meanwhile is discarded. ended_ stays true once set.
    receive(std::numeric_limits<size_t>::max(), limit);
    return ended_;
  }
  // Half-closes the connection: the peer sees end-of-stream while this side can still read until
  // the peer ends too.
  void finish() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    // Linger on with a zero timeout makes close() send RST instead of FIN and drop unsent data.
    // This is how the tests produce a client that resets its connection.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Set to -1 so the destructor does not close the descriptor a second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool ended_ = false;
};

// A test-side listener on 127.0.0.1 (the computer end of reverse forwarding).
class Listener {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the port be bound again soon after a previous socket on it closed.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    // The backlog of 128 lets phone-opened streams connect before the test accepts them. The
    // reverse cap test accepts a whole cap's worth of connections only afterwards.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The same "tcp:<port>" form that forward() and reverse() take and return.
  std::string endpoint() const { return "tcp:" + std::to_string(port_); }
  // The next connection, or an unconnected client after the deadline.
  Client accept(std::chrono::milliseconds limit = long_wait()) {
    pollfd p{fd_, POLLIN, 0};
    // Polling first keeps accept from blocking past limit. A timeout, or an accept4 failure
    // returning -1, yields an unconnected Client.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Client(-1);
    return Client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port nobody listens on (bound once, then let go).
uint16_t unused_port() {
  // The listener closes when the function returns, so the port is free but nobody listens on it. A
  // connect to it is then refused.
  Listener l;
  return l.port();
}

// Waits (bounded) for a record "LEVEL TEXT" that contains `needle`.
bool logged(const testkit::LogCapture& capture, const std::string& needle) {
  // Log records are written by the device's own threads, so the captured text is polled until the
  // needle appears or eventually() gives up.
  return eventually([&] { return capture.text().find(needle) != std::string::npos; });
}

// Filters the transcript by direction and command. Direction "rx" is what the phone received and
// "tx" is what it sent. The file is read again on each call, so the result reflects everything so
// far.
std::vector<json> messages(const FakePhone& phone, const std::string& dir, const std::string& cmd) {
  std::vector<json> out;
  for (auto& m : phone.transcript())
    if (m["dir"] == dir && m["cmd"] == cmd) out.push_back(m);
  return out;
}

// ---- relay ----

TEST(FakePhoneRelay, TenBytesThenCloseGoOutInOrder) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device) << device.error().display();
  // A local endpoint of "tcp:0" asks for any free port; the returned endpoint names the port
  // actually bound.
  auto endpoint = (*device)->forward("tcp:7001", "tcp:0");
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  {
    // The scope closes the client before relays are counted, so the relay has to finish on its
    // own.
    Client client(port_of(*endpoint));
    ASSERT_TRUE(client.connected());
    client.send("0123456789");
    EXPECT_EQ(client.receive(10), "0123456789");
    // Half-closing makes the relay pass the end on to the phone. The phone's close in return is
    // what lets sees_end() become true.
    client.finish();
    EXPECT_TRUE(client.sees_end());
  }
  // The count drops to 0 only after the relay has wound down in both directions.
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
  // Our WRTE of the 10 bytes, the phone's OKAY for it, and then our one CLSE. The fake records
  // what it received a moment after we sent it, so its transcript is read until it is whole.
  int step = 0;
  // Our local stream id, taken from arg0 of our WRTE. The phone echoes it back as arg1 of its OKAY
  // and expects it as arg0 of our CLSE.
  uint32_t ours = 0;
  eventually([&] {
    // step is reset on each poll because the whole transcript is read again. It advances only in
    // order, so the three messages must appear in that sequence; unrelated messages in between are
    // skipped.
    step = 0;
    for (auto& m : phone.transcript()) {
      if (step == 0 && m["dir"] == "rx" && m["cmd"] == "WRTE" && m["len"] == 10) {
        ours = m["arg0"];
        step = 1;
      } else if (step == 1 && m["dir"] == "tx" && m["cmd"] == "OKAY" && m["arg1"] == ours) {
        step = 2;
      } else if (step == 2 && m["dir"] == "rx" && m["cmd"] == "CLSE" && m["arg0"] == ours) {
        step = 3;
      }
    }
    return step == 3;
  });
  // eventually()'s result is discarded above, so whether the whole sequence was seen is checked
  // here.
  EXPECT_EQ(step, 3);
  int our_clse = 0;
  // Exactly one CLSE carries our id: the close must not be sent twice.
  for (auto& m : messages(phone, "rx", "CLSE")) our_clse += m["arg0"] == ours;
  EXPECT_EQ(our_clse, 1);
}

TEST(FakePhoneRelay, PhoneClosingWhileTheClientIsIdleEndsTheConnection) {
  // The phone's tcp:7002 service sends 5 bytes and then closes. The client expects them as
  // "01234".
  FakePhone phone({"--auth", "none"}, json{{"tcp:7002", {{"stdout_bytes", 5}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7002", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  EXPECT_EQ(client.receive(5), "01234");
  EXPECT_TRUE(client.sees_end());
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
  // The loop passes trivially when no CLSE was received. Any CLSE that was received must carry
  // arg0 0.
  for (auto& m : messages(phone, "rx", "CLSE"))
    EXPECT_EQ(m["arg0"], 0) << "no CLSE answers the phone's";
}

// The phone sends an OKAY before any WRTE of ours, then holds its OKAY for our first WRTE
// until our second arrives (or for 5 s). A relay that kept the stray OKAY takes it as the
// acknowledgement of its first WRTE and sends the second at once; one that dropped it waits.
TEST(FakePhoneRelay, StrayOkayIsKeptForTheNextWrite) {
  // stray_okay sends an OKAY before any WRTE. hold_first_okay keeps the OKAY for our first WRTE
  // for up to 5 s, or until our second WRTE arrives.
  FakePhone phone({"--auth", "none"},
                  json{{"tcp:7003", {{"stray_okay", true}, {"hold_first_okay", 5}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7003", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  // Each word makes a full round trip before the next is sent, so the transcript holds one WRTE
  // per word in order.
  for (const std::string word : {"one", "two", "three"}) {
    client.send(word);
    EXPECT_EQ(client.receive(word.size()), word);
  }
  // After our WRTE "one": our WRTE "two" before the phone's next OKAY.
  std::string after_one;
  bool one_seen = false;
  // Once our WRTE "one" is seen, the scan records whichever comes first: the phone's next OKAY or
  // our WRTE "two". After that, after_one is set and the rest is skipped. A relay that waited for
  // the held OKAY would show the phone's OKAY first.
  for (auto& m : phone.transcript()) {
    if (m["dir"] == "rx" && m["cmd"] == "WRTE" && m["payload"] == "one") one_seen = true;
    if (!one_seen || !after_one.empty()) continue;
    if (m["dir"] == "tx" && m["cmd"] == "OKAY") after_one = "the phone's OKAY";
    if (m["dir"] == "rx" && m["cmd"] == "WRTE" && m["payload"] == "two") after_one = "our WRTE";
  }
  EXPECT_EQ(after_one, "our WRTE");
}

// OKAYs that answer no WRTE of ours end the relay instead of piling up as acknowledgements.
TEST(FakePhoneRelay, OkaysThatNothingAskedForEndTheRelay) {
  // flood_okay makes the phone send 2000 OKAYs that answer no WRTE.
  FakePhone phone({"--auth", "none"}, json{{"tcp:7008", {{"flood_okay", 2000}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7008", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  // ASSERT, because the checks below assume the relay has already ended.
  ASSERT_TRUE(client.sees_end());
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
  auto ours = [&] {
    int n = 0;
    // Counts the CLSE messages that carry a nonzero arg0, which is our stream id, as opposed to a
    // refusal's 0.
    for (auto& m : messages(phone, "rx", "CLSE")) n += m["arg0"] != 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return ours() >= 1; }));
  // The pause gives a second close time to reach the transcript before the count is taken again.
  std::this_thread::sleep_for(300ms);  // no second one follows
  EXPECT_EQ(ours(), 1);
}

TEST(FakePhoneRelay, ClientThatDoesNotReadHoldsThePhoneBack) {
  // 32 MiB. With 65536-byte payloads, the phone needs 512 WRTEs to send it all.
  const size_t total = 32u << 20;
  FakePhone phone({"--auth", "none", "--max-payload", "65536"},
                  json{{"tcp:7004", {{"stdout_bytes", total}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7004", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  // The pair is (WRTEs the phone sent, OKAYs the phone received). Both are read from one moment's
  // transcript per call.
  auto counts = [&] {
    return std::make_pair(messages(phone, "tx", "WRTE").size(),
                          messages(phone, "rx", "OKAY").size());
  };
  // Wait until the phone is held back: its WRTE count stops growing.
  std::pair<size_t, size_t> before, after;
  // The phone counts as held back when two samples 300 ms apart are equal and at least one WRTE
  // has gone out.
  ASSERT_TRUE(eventually([&] {
    before = counts();
    std::this_thread::sleep_for(300ms);
    after = counts();
    return before == after && after.first > 0;
  }));
  // For example, 4 WRTEs × 65536 = 262144, which is well under 33554432. Fewer than 512 WRTEs
  // means the phone stopped early.
  EXPECT_LT(after.first * 65536, total) << "the phone was not held back";
  // Each WRTE except the one still on its way to the client has been answered by an OKAY, so OKAYs
  // equal WRTEs minus one.
  EXPECT_EQ(after.second + 1, after.first) << "only the WRTE being written is unacknowledged";
  // Once the client reads, the held data flows again and all 32 MiB must arrive within the default
  // deadline.
  EXPECT_EQ(client.receive(total).size(), total);
}

TEST(FakePhoneRelay, TeardownEndsARelayBlockedOnAClientThatDoesNotRead) {
  FakePhone phone({"--auth", "none"}, json{{"tcp:7004", {{"stdout_bytes", 32u << 20}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7004", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  // More than two WRTEs shows that data is flowing toward the client, which never reads.
  ASSERT_TRUE(eventually([&] { return messages(phone, "tx", "WRTE").size() > 2; }));
  std::this_thread::sleep_for(500ms);  // the relay is now blocked writing to the client
  // The forwarding handle is taken before the reset so its relay count can still be read after the
  // device is gone.
  auto forwarding = MessageDeviceAccess::impl(**device).forwarding;
  ASSERT_EQ(forwarding->relays->live(), 1u);
  // Resetting the owning pointer runs the device's teardown while the relay is still blocked.
  device->reset();
  // Checked at once, with no eventually(): the teardown must have ended the relay before it
  // returned.
  EXPECT_EQ(forwarding->relays->live(), 0u);
}

TEST(FakePhoneRelay, LinkDroppedMidRelayEndsItWithConnectionLost) {
  // After sending 1000 bytes, the phone's side drops the whole connection instead of closing the
  // stream.
  FakePhone phone({"--auth", "none"},
                  json{{"tcp:7005", {{"stdout_bytes", 1000}, {"close_connection", true}}}});
  // The capture is set up before the device opens, so the bridge's records from the relay are
  // caught.
  testkit::LogCapture capture("Quarnel::message_devices::commands::utils::bridge");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7005", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  EXPECT_EQ(client.receive(1000).size(), 1000u);
  EXPECT_TRUE(client.sees_end());
  // The relay must report the lost link as its reason for ending. The exact text is matched.
  EXPECT_TRUE(
      logged(capture, "debug relayed session ended: connection lost: USB Error: No such device"))
      << capture.text();
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
}

TEST(FakePhoneRelay, ClientResetWhileTheWriterWaitsEndsTheRelayWithOneClse) {
  // ack_delay holds the phone's OKAY for 0.5 s, so our writer is waiting for an acknowledgement
  // when the reset arrives.
  FakePhone phone({"--auth", "none"}, json{{"tcp:7006", {{"ack_delay", 0.5}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7006", "tcp:0");
  ASSERT_TRUE(endpoint);
  {
    Client client(port_of(*endpoint));
    client.send("x");
    // reset() sets fd_ to -1, so the destructor at the end of the scope closes nothing.
    client.reset();  // RST; the phone's echo then meets a reset socket (no SIGPIPE)
  }
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
  // 700 ms outlasts the 0.5 s acknowledgement delay, so a late OKAY and any second CLSE would
  // already be in the transcript.
  std::this_thread::sleep_for(700ms);
  int ours = 0;
  for (auto& m : messages(phone, "rx", "CLSE")) ours += m["arg0"] != 0;
  EXPECT_EQ(ours, 1);
}

TEST(FakePhoneRelay, ClientResetWhilePhoneDataFlowsRaisesNoSignal) {
  // 48 MiB keeps the phone sending throughout every round, so each reset lands while data is
  // flowing.
  FakePhone phone({"--auth", "none", "--max-payload", "65536"},
                  json{{"tcp:7007", {{"stdout_bytes", 48u << 20}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7007", "tcp:0");
  ASSERT_TRUE(endpoint);
  // Both relay threads meet the reset; whichever comes second writes to a dead socket.
  for (int i = 0; i < 12; ++i) {
    Client client(port_of(*endpoint));
    // The first 200000 bytes must arrive before the reset, so the relay is mid-transfer when it is
    // cut.
    EXPECT_EQ(client.receive(200000).size(), 200000u);
    client.reset();
    // Each round's relay must end before the next connects. The streamed i names the round that
    // failed.
    EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; })) << i;
  }
}

// ---- forward ----

TEST(FakePhoneForward, AnyFreePortOnBothLoopbacksLeadsToTheService) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  // port_of() has already checked the prefix; the bound port must not be the 0 that was asked for.
  const uint16_t port = port_of(*endpoint);
  EXPECT_NE(port, 0);
  for (bool v6 : {false, true}) {
    Client client(port, v6);
    ASSERT_TRUE(client.connected()) << (v6 ? "[::1]" : "127.0.0.1");
    client.send("ping");
    EXPECT_EQ(client.receive(4), "ping");
  }
  auto opens = messages(phone, "rx", "OPEN");
  // Two connections give two OPENs. The payload is the remote endpoint followed by NUL, 9 bytes
  // for "tcp:8000".
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["payload"], std::string("tcp:8000\0", 9));
}

TEST(FakePhoneForward, Ipv6AloneWhen127IsTaken) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  Listener taken;  // holds 127.0.0.1:P
  auto endpoint = (*device)->forward("tcp:8000", taken.endpoint());
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(*endpoint, taken.endpoint());
  Client client(taken.port(), true);
  ASSERT_TRUE(client.connected());
  client.send("six");
  EXPECT_EQ(client.receive(3), "six");
}

TEST(FakePhoneForward, SamePortForwardedAgainAndAgain) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  // The first forward picks the port. Each later round forwards the same local endpoint to a new
  // remote, which must replace the old binding rather than fail.
  auto first = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) {
    const std::string remote = "tcp:" + std::to_string(8100 + i);
    auto again = (*device)->forward(remote, *first);
    ASSERT_TRUE(again) << i << ": " << again.error().display();
    EXPECT_EQ(*again, *first);
    // Each round connects anew, so each OPEN names the remote in force at that moment.
    Client client(port_of(*first));
    ASSERT_TRUE(client.connected()) << i;
    client.send("round");
    EXPECT_EQ(client.receive(5), "round") << i;
  }
  auto opens = messages(phone, "rx", "OPEN");
  ASSERT_FALSE(opens.empty());
  // The last round uses 8100 + 19 = 8119, so the newest OPEN must name tcp:8119.
  EXPECT_EQ(opens.back()["payload"], std::string("tcp:8119\0", 9)) << "the newest remote is used";
}

TEST(FakePhoneForward, RemovingStopsAcceptingButLeavesRelaysRunning) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client relayed(port_of(*endpoint));
  relayed.send("before");
  EXPECT_EQ(relayed.receive(6), "before");
  // Removing closes the listener: new connections are refused, but the running relay keeps
  // working.
  ASSERT_TRUE((*device)->forward_remove(*endpoint));
  Client refused(port_of(*endpoint));
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  relayed.send("after");
  EXPECT_EQ(relayed.receive(5), "after");
  // A second remove of the same endpoint fails and names it in the error text.
  auto again = (*device)->forward_remove(*endpoint);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "ADB request failed - listener '" + *endpoint + "' not found");
  // The listener can be forwarded again after removal, and forward_remove_all must then succeed
  // with it in place.
  ASSERT_TRUE((*device)->forward("tcp:8000", "tcp:0"));
  EXPECT_TRUE((*device)->forward_remove_all());
}

TEST(FakePhoneForward, RefusedServiceClosesEachConnection) {
  // refuse makes the phone close any stream opened to tcp:7666 instead of accepting it.
  FakePhone phone({"--auth", "none"}, json{{"tcp:7666", {{"refuse", true}}}});
  testkit::LogCapture capture("Quarnel::message_devices::commands::forward");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:7666", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client client(port_of(*endpoint));
  // The connection is accepted locally, then closed once the phone refuses the OPEN.
  EXPECT_TRUE(client.sees_end());
  EXPECT_TRUE(logged(capture,
                     "warning cannot forward connection to tcp:7666: ADB request failed - "
                     "Open session failed: device closed the stream to tcp:7666"))
      << capture.text();
}

TEST(FakePhoneForward, ConnectionsBeyondTheRelayCapAreClosedAndAFreedPlaceIsTakenAgain) {
  FakePhone phone({"--auth", "none"});
  testkit::LogCapture capture("Quarnel::message_devices::commands::forward");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint);
  const uint16_t port = port_of(*endpoint);
  std::vector<Client> held;
  // Each client makes a round trip before the next one connects, so exactly kMaxRelays relays are
  // surely running.
  for (size_t i = 0; i < kMaxRelays; ++i) {
    held.emplace_back(port);
    held.back().send("x");
    ASSERT_EQ(held.back().receive(1), "x") << i;
  }
  EXPECT_EQ(live_relays(**device), kMaxRelays);
  Client over(port);
  ASSERT_TRUE(over.connected());
  // The kernel accepts the connection past the cap, so it connects, but the forwarder then closes
  // it without relaying.
  ASSERT_TRUE(over.sees_end()) << "the connection past the cap is closed";
  EXPECT_TRUE(logged(capture,
                     "warning cannot forward connection to tcp:8000: too many relayed connections "
                     "(at most 64)"));
  // Ending one relay frees a place. The count must fall by one before a new connection can take
  // that place.
  held.front().finish();
  EXPECT_TRUE(held.front().sees_end());
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == kMaxRelays - 1; }));
  Client again(port);
  again.send("again");
  EXPECT_EQ(again.receive(5), "again") << "the place an ended relay gave back is taken again";
  EXPECT_EQ(live_relays(**device), kMaxRelays);
}

// Connections to a service the phone never answers hold every place of the cap, until the
// wait for the phone's answer gives up on them.
TEST(FakePhoneForward, PhoneThatNeverAnswersTheOpenGivesThePlacesBack) {
  FakePhone phone({"--auth", "none"}, json{{"tcp:7010", {{"silent_open", true}}}});
  testkit::LogCapture capture("Quarnel::message_devices::commands::forward");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  // Two forwards share the relay cap: one to the silent service and one to an echo service.
  auto silent = (*device)->forward("tcp:7010", "tcp:0");
  auto echo = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(silent && echo);
  // The clock starts before the first connect, so the elapsed time checked below covers the whole
  // wait for the phone's answer.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<Client> waiting;
  for (size_t i = 0; i < kMaxRelays; ++i) {
    waiting.emplace_back(port_of(*silent));
    ASSERT_TRUE(waiting.back().connected()) << i;
  }
  // All kMaxRelays OPENs reaching the phone shows that every place is held by a connection still
  // waiting for an answer.
  ASSERT_TRUE(eventually([&] { return messages(phone, "rx", "OPEN").size() == kMaxRelays; }));
  Client refused(port_of(*echo));
  EXPECT_TRUE(refused.sees_end()) << "every place is held by an unanswered connection";
  // ASSERT, because the timing and logging checks below depend on the wait having ended.
  ASSERT_TRUE(waiting.front().sees_end()) << "the wait for the phone's answer is not bounded";
  // The wait must have lasted at least kForwardOpenTimeout; it must not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kForwardOpenTimeout);
  for (auto& c : waiting) EXPECT_TRUE(c.sees_end());
  EXPECT_TRUE(logged(capture,
                     "warning cannot forward connection to tcp:7010: no answer from the device "
                     "within 10000 ms"));
  // The timed-out connections give their places back, so the echo forward works again.
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
  Client again(port_of(*echo));
  again.send("again");
  EXPECT_EQ(again.receive(5), "again");
}

TEST(FakePhoneForward, TeardownStopsTheListenersFirst) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint);
  Client relayed(port_of(*endpoint));
  relayed.send("live");
  EXPECT_EQ(relayed.receive(4), "live");
  const auto started = std::chrono::steady_clock::now();
  device->reset();
  // The teardown must not wait on the connected client; it must finish within at_once().
  EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::at_once());
  EXPECT_TRUE(relayed.sees_end()) << "a running relay ends with the connection";
  Client after(port_of(*endpoint));
  // The listener is already closed when the teardown returns, so a new connect is refused.
  EXPECT_FALSE(after.connected());
  EXPECT_EQ(after.error(), ECONNREFUSED);
}

TEST(ForwardEndpoints, OnlyPlainTcpPortsAreAccepted) {
  // A port of -1 marks text that must be rejected. Any other value is the port that
  // parse_host_endpoint must return; "tcp:0" is accepted as 0.
  struct Row {
    std::string text;
    int port;
  } rows[] = {
      {"tcp:0", 0},
      {"tcp:80", 80},
      {"tcp:65535", 65535},
      {"tcp:65536", -1},
      // The server and the phone read these as another port than the text names.
      {"tcp:00", -1},
      {"tcp:0080", -1},
      {"tcp:+80", -1},
      {"tcp:0;tcp:1", -1},
      {"tcp:", -1},
      {"tcp:-1", -1},
      {"tcp: 80", -1},
      {"tcp:80\n", -1},
      {std::string("tcp:8\0", 6), -1},
      {"TCP:80", -1},
      {"udp:80", -1},
      {"tcp:+", -1},
      {"tcp:8o", -1},
      {"tcp:99999999999", -1},
      {"localabstract:x", -1},
  };
  // ASSERT stops at the first wrong row, and the streamed text names that row.
  for (const Row& r : rows) {
    auto port = parse_host_endpoint(r.text);
    if (r.port < 0) {
      ASSERT_FALSE(port) << r.text;
      // Every rejection carries the same message form, with the offending text quoted.
      EXPECT_EQ(port.error().display(), "ADB request failed - unsupported host endpoint '" +
                                            r.text + "', expected tcp:<port>");
    } else {
      ASSERT_TRUE(port) << r.text;
      EXPECT_EQ(*port, r.port) << r.text;
    }
  }
}

// ';' separates the two endpoints of a request and NUL ends it: no endpoint text may hold
// either, nor any other control byte. Anything else is the phone's or the server's to read.
TEST(ForwardEndpoints, TextsWithSeparatorsOrControlBytesAreRefused) {
  // accepted says whether check_endpoint_text lets the text through. Unlike parse_host_endpoint,
  // it allows any service name that is free of separators and control bytes.
  struct Row {
    std::string text;
    bool accepted;
  } rows[] = {
      {"tcp:8000", true},
      {"localabstract:sweepio", true},
      {"localfilesystem:/data/local/tmp/s\xc3\xa9", true},
      {"shell:echo hi", true},
      // Names no service: every connection to the port would be refused by the phone.
      {"", false},
      {"tcp:9300;localfilesystem:/tmp/x", false},
      {";", false},
      {std::string("tcp:80\0tcp:81", 13), false},
      {"tcp:80\n", false},
      {"tcp:80\r", false},
      {"localabstract:\x1f", false},
      {"localabstract:\x7f", false},
      // The option word of the server and the phone, read as the option in front of an
      // endpoint; other letter cases are no option to them.
      {"norebind:tcp:0", false},
      {"norebind:", false},
      {"NOREBIND:tcp:0", true},
      {"localabstract:norebind:x", true},
  };
  // Rejected texts share the "expected tcp:<port>" message even when they are not tcp endpoints.
  for (const Row& r : rows) {
    auto checked = check_endpoint_text(r.text);
    EXPECT_EQ(bool(checked), r.accepted) << r.text;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "ADB request failed - unsupported host endpoint '" +
                                               r.text + "', expected tcp:<port>");
    }
  }
}

TEST(FakePhoneForward, BadEndpointChangesNothing) {
  FakePhone phone({"--auth", "none"});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  auto endpoint = (*device)->forward("tcp:8000", "tcp:0");
  ASSERT_TRUE(endpoint);
  // Each bad call must fail before it changes anything. That is shown at the end by the original
  // forward still relaying.
  EXPECT_FALSE((*device)->forward("tcp:8000", "udp:1"));
  EXPECT_FALSE((*device)->forward("tcp:8000", "tcp:00"));
  EXPECT_FALSE((*device)->forward("tcp:8000;localabstract:x", "tcp:0"));
  // An empty remote would seem to succeed, then every connection would be refused.
  auto empty_remote = (*device)->forward("", "tcp:0");
  ASSERT_FALSE(empty_remote);
  EXPECT_EQ(empty_remote.error().display(),
            "ADB request failed - unsupported host endpoint '', expected tcp:<port>");
  EXPECT_FALSE((*device)->forward("tcp:8000", ""));
  EXPECT_FALSE((*device)->forward_remove("tcp:x"));
  // "tcp:+" followed by the real port must not be read as that port, so the real listener is not
  // removed.
  EXPECT_FALSE((*device)->forward_remove("tcp:+" + endpoint->substr(4)));
  // The original listener and its remote survived all the refused calls.
  Client client(port_of(*endpoint));
  client.send("kept");
  EXPECT_EQ(client.receive(4), "kept");
}

// ---- reverse ----

std::map<std::string, std::string> registrations(ADBMessageDevice& device) {
  // Copies the reverse table while holding its mutex. The lock is released once the copy is made,
  // so the test compares a consistent snapshot.
  auto& table = *MessageDeviceAccess::impl(device).dispatcher->reverse_registrations();
  std::lock_guard lock(table.mutex);
  return table.entries;
}

// The command table sets the phone's answer to each reverse:forward request. "FAIL" followed by a
// 4-digit hex length carries the error text, for example FAIL0004oops.
TEST(FakePhoneReverse, RegistrationsFollowThePhonesAnswers) {
  FakePhone phone({"--auth", "none"},
                  json{{"reverse:forward:tcp:9002;tcp:2002", {{"answer", "FAIL0004oops"}}},
                       {"reverse:forward:tcp:9003;tcp:2003", {{"answer", "HELLO"}}},
                       {"reverse:forward:tcp:9004;tcp:2004", {{"answer", "OK"}}},
                       {"reverse:forward:tcp:9001;tcp:2005", {{"answer", "FAIL"}}},
                       {"reverse:forward:tcp:9006;tcp:2006", {{"answer", "OKAYmore"}}},
                       {"reverse:killforward:tcp:9001", {{"answer", "FAIL0007no such"}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  using Table = std::map<std::string, std::string>;
  // error is empty when the call must succeed. after is the table expected once the call has
  // returned.
  struct Row {
    const char* remote;
    const char* local;
    std::string error;
    Table after;
  } rows[] = {
      {"tcp:9001", "tcp:2001", "", {{"tcp:9001", "tcp:2001"}}},
      {"tcp:9002", "tcp:2002", "ADB request failed - oops", {{"tcp:9001", "tcp:2001"}}},
      {"tcp:9003",
       "tcp:2003",
       "ADB request failed - unexpected answer to reverse:forward:tcp:9003;tcp:2003: HELLO",
       {{"tcp:9001", "tcp:2001"}}},
      {"tcp:9004",
       "tcp:2004",
       "ADB request failed - unexpected answer to reverse:forward:tcp:9004;tcp:2004: OK",
       {{"tcp:9001", "tcp:2001"}}},
      // A refused replacement puts the previous value back.
      {"tcp:9001", "tcp:2005", "ADB request failed - ", {{"tcp:9001", "tcp:2001"}}},
      {"tcp:9006", "tcp:2006", "", {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      {"tcp:9007",
       "localabstract:x",
       "ADB request failed - unsupported host endpoint 'localabstract:x', expected tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      // The phone would read the ';' as the end of the remote side.
      {"tcp:9008;localabstract:x",
       "tcp:2008",
       "ADB request failed - unsupported host endpoint 'tcp:9008;localabstract:x', expected "
       "tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      {"tcp:9009",
       "tcp:02009",
       "ADB request failed - unsupported host endpoint 'tcp:02009', expected tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      // The phone would read the option word and register tcp:9010, not our key.
      {"norebind:tcp:9010",
       "tcp:2010",
       "ADB request failed - unsupported host endpoint 'norebind:tcp:9010', expected "
       "tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      {"",
       "tcp:2011",
       "ADB request failed - unsupported host endpoint '', expected tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
      {"tcp:9012",
       "",
       "ADB request failed - unsupported host endpoint '', expected tcp:<port>",
       {{"tcp:9001", "tcp:2001"}, {"tcp:9006", "tcp:2006"}}},
  };
  // gtest evaluates a streamed message only when the check fails, so result.error() is read only
  // when the call failed.
  for (const Row& r : rows) {
    auto result = (*device)->reverse(r.remote, r.local);
    if (r.error.empty()) {
      EXPECT_TRUE(result) << r.remote << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << r.remote;
      EXPECT_EQ(result.error().display(), r.error);
    }
    // A failure must leave the table as it was. A success adds or replaces the row for the remote.
    EXPECT_EQ(registrations(**device), r.after) << r.remote << " " << r.local;
  }
  auto opens = messages(phone, "rx", "OPEN");
  // Six rows have valid endpoints (9001, 9002, 9003, 9004, 9001 again and 9006). The other six
  // must fail before any OPEN is sent.
  EXPECT_EQ(opens.size(), 6u) << "the bad endpoints send nothing";
  // "reverse:forward:tcp:9001;tcp:2001" is 33 bytes, and the closing NUL makes 34.
  EXPECT_EQ(opens[0]["payload"], std::string("reverse:forward:tcp:9001;tcp:2001\0", 34));

  EXPECT_FALSE((*device)->reverse_remove("tcp:9001;tcp:9006"));
  EXPECT_FALSE((*device)->reverse_remove("norebind:tcp:9001"));
  EXPECT_FALSE((*device)->reverse_remove(""));
  // The three refused removes sent no request to the phone.
  EXPECT_EQ(messages(phone, "rx", "OPEN").size(), 6u);
  // The phone answers killforward for tcp:9001 with FAIL0007 and the text "no such". The
  // registration stays, so the table still holds two entries.
  auto refused = (*device)->reverse_remove("tcp:9001");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "ADB request failed - no such");
  EXPECT_EQ(registrations(**device).size(), 2u);
  EXPECT_TRUE((*device)->reverse_remove("tcp:9006"));
  EXPECT_EQ(registrations(**device), (Table{{"tcp:9001", "tcp:2001"}}));
  // After remove_all succeeds, the local table is empty as well.
  EXPECT_TRUE((*device)->reverse_remove_all());
  EXPECT_TRUE(registrations(**device).empty());
}

// CLSE messages the phone received for its own stream `id`, by their arg0.
std::vector<uint32_t> clse_for(const FakePhone& phone, uint32_t id) {
  // arg1 of a CLSE is the phone's own stream id, and arg0 is ours. An arg0 of 0 means the stream
  // was refused before we gave it an id.
  std::vector<uint32_t> out;
  for (auto& m : messages(phone, "rx", "CLSE"))
    if (m["arg1"] == id) out.push_back(m["arg0"]);
  return out;
}

TEST(FakePhoneReverse, PhoneOpenedStreamsReachTheLocalListenerOrAreRefused) {
  Listener local;
  // Reserved so that the reverse registration for tcp:8081 points at a port where the connect is
  // refused.
  const uint16_t nobody = unused_port();
  FakePhone phone(
      {"--auth", "none"},
      json{{"open-listened",
            {{"stdout", "ok"}, {"phone_open", local.endpoint()}, {"phone_send", "hello"}}},
           {"open-unlistened", {{"stdout", "ok"}, {"phone_open", "tcp:" + std::to_string(nobody)}}},
           {"open-unregistered", {{"stdout", "ok"}, {"phone_open", "tcp:1"}}}});
  testkit::LogCapture capture("Quarnel::message_devices::commands::reverse");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->reverse("tcp:8080", local.endpoint()));
  ASSERT_TRUE((*device)->reverse("tcp:8081", "tcp:" + std::to_string(nobody)));

  BufferSink out;
  // Each shell command makes the phone open a stream back to us: "open-listened" to a registered
  // and listening endpoint, "open-unlistened" to a registered endpoint nobody listens on, and
  // "open-unregistered" to tcp:1.
  ASSERT_TRUE((*device)->shell_command("open-listened", &out, nullptr));
  {
    // The phone's stream becomes a connection to the local listener. It carries "hello" in and
    // echoes "back" out.
    Client accepted = local.accept();
    ASSERT_TRUE(accepted.connected());
    EXPECT_EQ(accepted.receive(5), "hello");
    accepted.send("back");
    EXPECT_EQ(accepted.receive(4), "back");
  }  // closed here: the relay ends with our CLSE(local id, 777)
  EXPECT_TRUE(eventually([&] { return !clse_for(phone, 777).empty(); }));
  auto okays = messages(phone, "rx", "OKAY");
  uint32_t ours = 0;
  // Our OKAY whose arg1 is 777 carries, in its arg0, the id we gave the phone's stream.
  for (auto& m : okays)
    if (m["arg1"] == 777) ours = m["arg0"];
  EXPECT_NE(ours, 0u) << "the phone's stream was accepted with our id";
  // One CLSE with our id closed stream 777, sent when the local side closed.
  EXPECT_EQ(clse_for(phone, 777), std::vector<uint32_t>{ours});

  ASSERT_TRUE((*device)->shell_command("open-unlistened", &out, nullptr));
  EXPECT_TRUE(eventually([&] { return !clse_for(phone, 778).empty(); }));
  // The local connect failed, so stream 778 got only a CLSE with arg0 0 and never an OKAY.
  EXPECT_EQ(clse_for(phone, 778), std::vector<uint32_t>{0}) << "refused before it was accepted";
  EXPECT_TRUE(logged(capture,
                     "warning cannot connect reverse connection to tcp:" + std::to_string(nobody)));

  ASSERT_TRUE((*device)->shell_command("open-unregistered", &out, nullptr));
  EXPECT_TRUE(eventually([&] { return !clse_for(phone, 779).empty(); }));
  // tcp:1 has no registration, so stream 779 is refused the same way without any local connect.
  EXPECT_EQ(clse_for(phone, 779), std::vector<uint32_t>{0});
  EXPECT_TRUE(eventually([&] { return live_relays(**device) == 0; }));
}

// The phone opens its stream while answering the reverse:forward request, before our side has seen
// the answer.
TEST(FakePhoneReverse, StreamOpenedBeforeThePhoneAnsweredIsAccepted) {
  Listener local;
  FakePhone phone({"--auth", "none"},
                  json{{"reverse:forward:tcp:8080;" + local.endpoint(),
                        {{"phone_open", local.endpoint()}, {"phone_send", "early"}}}});
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->reverse("tcp:8080", local.endpoint()));
  Client accepted = local.accept();
  ASSERT_TRUE(accepted.connected());
  EXPECT_EQ(accepted.receive(5), "early");
}

TEST(FakePhoneReverse, RelaysBeyondTheCapAreRefusedAndTeardownEndsTheRest) {
  Listener local;
  // The phone opens six more streams than the relay cap allows.
  const int opened = static_cast<int>(kMaxRelays) + 6;
  FakePhone phone({"--auth", "none"}, json{{"many",
                                            {{"stdout", "ok"},
                                             {"phone_open", local.endpoint()},
                                             {"phone_open_count", opened},
                                             {"phone_send", "hi"}}}});
  testkit::LogCapture capture("Quarnel::message_devices::commands::reverse");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->reverse("tcp:8080", local.endpoint()));
  BufferSink out;
  ASSERT_TRUE((*device)->shell_command("many", &out, nullptr));
  std::vector<Client> held;
  // Exactly the cap's worth of connections is accepted. The six refused streams never reach the
  // listener.
  for (size_t i = 0; i < kMaxRelays; ++i) {
    held.push_back(local.accept());
    ASSERT_TRUE(held.back().connected()) << i;
  }
  // How many of the phone's streams were accepted (our OKAY) or refused (CLSE(0, id) only).
  auto answered = [&](bool accepted) {
    std::map<uint32_t, bool> okay;
    std::map<uint32_t, std::vector<uint32_t>> clse;
    for (auto& m : phone.transcript()) {
      if (m["dir"] != "rx") continue;
      if (m["cmd"] == "OKAY") okay[m["arg1"]] = true;
      if (m["cmd"] == "CLSE") clse[m["arg1"]].push_back(m["arg0"]);
    }
    int n = 0;
    for (uint32_t id = 777; id < 777u + static_cast<uint32_t>(opened); ++id) {
      // An accepted stream got our OKAY. A refused one got no OKAY and exactly one CLSE, whose
      // arg0 is 0.
      if (accepted ? okay[id] : (!okay[id] && clse[id] == std::vector<uint32_t>{0})) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return answered(false) == 6; }));
  EXPECT_TRUE(eventually([&] { return answered(true) == static_cast<int>(kMaxRelays); }));
  EXPECT_EQ(live_relays(**device), kMaxRelays);
  EXPECT_TRUE(
      logged(capture, "warning cannot accept reverse connection: too many relayed connections"));
  Client* first = &held.front();
  EXPECT_EQ(first->receive(2), "hi");

  auto forwarding = MessageDeviceAccess::impl(**device).forwarding;
  const auto started = std::chrono::steady_clock::now();
  device->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::at_once());
  // Checked at once: the teardown must already have ended all the relays it stopped.
  EXPECT_EQ(forwarding->relays->live(), 0u) << "teardown waits for the relays it ended";
  for (auto& c : held) EXPECT_TRUE(c.sees_end());
}

// A listener whose backlog is full: a further connect to it waits for ever.
class FullListener {
 public:
  // Bound to a free loopback port with a backlog of 0. No accept is ever called, so the filler's
  // connection stays queued.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // filler_ takes the one waiting place, so a later connect to this port cannot complete.
    filler_ = std::make_unique<Client>(port_);
  }
  ~FullListener() { ::close(fd_); }
  // full() is false if the filler itself could not connect, in which case the tests stop through
  // ASSERT.
  bool full() const { return filler_->connected(); }
  std::string endpoint() const { return "tcp:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<Client> filler_;
};

TEST(FakePhoneReverse, LocalConnectIsBounded) {
  FullListener full;
  ASSERT_TRUE(full.full());
  const std::string endpoint = full.endpoint();
  FakePhone phone({"--auth", "none"},
                  json{{"opener", {{"stdout", "ok"}, {"phone_open", endpoint}}}});
  testkit::LogCapture capture("Quarnel::message_devices::commands::reverse");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  // The reverse registration points at the full listener, so the phone's stream triggers a local
  // connect that never completes.
  ASSERT_TRUE((*device)->reverse("tcp:8080", endpoint));
  BufferSink out;
  ASSERT_TRUE((*device)->shell_command("opener", &out, nullptr));
  EXPECT_TRUE(eventually([&] { return !clse_for(phone, 777).empty(); }));
  // The bounded connect gives up, and stream 777 is refused with arg0 0.
  EXPECT_EQ(clse_for(phone, 777), std::vector<uint32_t>{0});
  EXPECT_TRUE(logged(capture, "warning cannot connect reverse connection to " + endpoint));
}

// A stream of the phone's whose local connect is still under way when the device is released:
// the teardown ends that connect and waits for it, so that nothing of the stream runs, logs or
// writes after the teardown has returned.
TEST(FakePhoneReverse, TeardownEndsALocalConnectInProgress) {
  FullListener full;
  ASSERT_TRUE(full.full());
  const std::string endpoint = full.endpoint();
  FakePhone phone({"--auth", "none"},
                  json{{"opener", {{"stdout", "ok"}, {"phone_open", endpoint}}}});
  testkit::LogCapture reverse_log("Quarnel::message_devices::commands::reverse");
  testkit::LogCapture forward_log("Quarnel::message_devices::commands::forward");
  auto device = open_fake(phone);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->reverse("tcp:8080", endpoint));
  BufferSink out;
  ASSERT_TRUE((*device)->shell_command("opener", &out, nullptr));
  // A relay place is taken as soon as the stream arrives, even while its local connect is still
  // pending.
  ASSERT_TRUE(eventually([&] { return live_relays(**device) == 1; }));
  const auto started = std::chrono::steady_clock::now();
  device->reset();
  // The teardown must end the pending connect instead of waiting out its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::at_once());
  // The warning is already in the log when the teardown returns, showing that the connect ended
  // during teardown.
  EXPECT_NE(reverse_log.text().find("warning cannot connect reverse connection to " + endpoint),
            std::string::npos)
      << "the connect was still running after the teardown returned";
  // The forward logger must not report any part of the stream as still running after the device
  // was released.
  EXPECT_EQ(forward_log.text().find("still running after the device was released"),
            std::string::npos)
      << forward_log.text();
}

}  // namespace
}  // namespace quarnel
