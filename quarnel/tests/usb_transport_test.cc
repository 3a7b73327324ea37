/*
 * Tests the USB side of the ADB connection: choosing an ADB interface and its bulk endpoints from
 * descriptor lists, converting time-outs for libusb, and USBTransport reading and writing framed
 * messages. Transport tests run over ScriptedLink, a BulkLink whose reads are played from a queue
 * and whose writes are only recorded. make() hands the link to the transport but keeps a raw
 * pointer, so a test can load the script and inspect the calls afterwards. The last tests check
 * stream id allocation and opening a device that is not on the bus.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "message_devices/usb/usb_descriptors.h"
#include "message_devices/usb/usb_transport.h"
#include "quarnel/usb_devices.h"

namespace quarnel {
namespace {

// Setting bit 0x80 marks an IN endpoint, so n = 1 gives address 0x81 (129). Attribute 2 is the USB
// bulk transfer type, and 512 is the default max packet size.
EndpointDescriptor bulk_in(uint8_t n, uint16_t mps = 512) {
  return {static_cast<uint8_t>(0x80 | n), 2, mps};
}
EndpointDescriptor bulk_out(uint8_t n, uint16_t mps = 512) { return {n, 2, mps}; }
// Attribute 3 is the USB interrupt transfer type, so endpoint selection should pass these over.
EndpointDescriptor interrupt_in(uint8_t n) { return {static_cast<uint8_t>(0x80 | n), 3, 64}; }

// Builds one alternate setting from interface number, class, subclass, protocol and its endpoints,
// in that order.
AltSetting setting(uint8_t iface, uint8_t cls, uint8_t sub, uint8_t proto,
                   std::vector<EndpointDescriptor> eps = {}) {
  return {iface, cls, sub, proto, std::move(eps)};
}

// Per the rows, only class 0xFF/subclass 0x42/protocol 1 and class 0xDC/subclass 0x02/protocol 1
// count. A matching class with another subclass or protocol does not.
TEST(InterfaceSelection, ListsOnlyTheAdbClasses) {
  struct Row {
    const char* name;
    AltSetting s;
    bool listed;
  };
  const Row rows[] = {
      {"vendor ADB", setting(0, 0xFF, 0x42, 1), true},
      {"ADB over DbC-like class", setting(0, 0xDC, 0x02, 1), true},
      {"fastboot (protocol 3)", setting(0, 0xFF, 0x42, 3), false},
      {"MTP", setting(0, 0x06, 0x01, 1), false},
      {"0xFF with another subclass", setting(0, 0xFF, 0x43, 1), false},
      {"0xDC with subclass 0x42", setting(0, 0xDC, 0x42, 1), false},
  };
  for (const auto& r : rows) {
    // Each row becomes one configuration holding one interface with a single alternate setting.
    DeviceConfigs configs = {ConfigDescriptor{{r.s}}};
    EXPECT_EQ(has_adb_interface(configs), r.listed) << r.name;
  }
}

TEST(InterfaceSelection, LaterAlternateSettingAndUnreadableConfigs) {
  // The unreadable configuration (nullopt) is skipped. The match is the second alternate setting
  // of interface 1, after a mass-storage-like setting, so every alternate setting is searched and
  // not only the first.
  DeviceConfigs configs = {std::nullopt,
                           ConfigDescriptor{{setting(0, 0x06, 1, 1)},
                                            {setting(1, 8, 6, 80), setting(1, 0xFF, 0x42, 1)}}};
  EXPECT_TRUE(has_adb_interface(configs));
  EXPECT_FALSE(has_adb_interface({std::nullopt}));
}

// Each expected pair is (IN address, OUT address). Class 0xDC is reported by has_adb_interface but
// never yields endpoints here, and an endpoint with max packet size 0 voids the whole choice.
TEST(EndpointSelection, Table) {
  struct Row {
    const char* name;
    DeviceConfigs configs;
    std::optional<std::pair<uint8_t, uint8_t>> expected;
  };
  const Row rows[] = {
      {"plain",
       {ConfigDescriptor{{setting(1, 0xFF, 0x42, 1, {bulk_in(1), bulk_out(2)})}}},
       std::make_pair(0x81, 0x02)},
      {"interrupt endpoints do not count",
       {ConfigDescriptor{{setting(1, 0xFF, 0x42, 1, {interrupt_in(3), bulk_out(2), bulk_in(1)})}}},
       std::make_pair(0x81, 0x02)},
      {"only IN", {ConfigDescriptor{{setting(1, 0xFF, 0x42, 1, {bulk_in(1)})}}}, std::nullopt},
      {"0xDC interface is listed but not opened",
       {ConfigDescriptor{{setting(1, 0xDC, 0x02, 1, {bulk_in(1), bulk_out(2)})}}},
       std::nullopt},
      {"MTP endpoints are not taken",
       {ConfigDescriptor{{setting(0, 0x06, 1, 1, {bulk_in(5), bulk_out(6)})},
                         {setting(1, 0xFF, 0x42, 1, {bulk_in(1), bulk_out(2)})}}},
       std::make_pair(0x81, 0x02)},
      {"zero packet size refused",
       {ConfigDescriptor{{setting(1, 0xFF, 0x42, 1, {bulk_in(1, 0), bulk_out(2)})}}},
       std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = select_adb_endpoints(r.configs);
    if (!r.expected) {
      EXPECT_FALSE(got) << r.name;
      continue;
    }
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->first.address, r.expected->first) << r.name;
    EXPECT_EQ(got->second.address, r.expected->second) << r.name;
    // The chosen endpoint carries the number of the interface it came from, which is 1 in every
    // row that succeeds.
    EXPECT_EQ(got->first.iface, 1) << r.name;
  }
  // debug() prints numbers in decimal, so address 0x81 shows as 129.
  EXPECT_EQ((Endpoint{1, 129, 512}).debug(),
            "Endpoint { iface: 1, address: 129, max_packet_size: 512 }");
}

// Listing devices succeeds even when nothing matches. The lookup error then prints the ids in
// decimal: 0x1234 is 4660.
TEST(UsbBus, NoBusListsNothing) {
  auto devices = find_usb_devices();
  ASSERT_TRUE(devices) << devices.error().display();
  auto missing = USBTransport::find(0x1234, 0x0001);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Device not found: cannot find USB device with vendor_id=4660 and product_id=1");
}

// libusb reads 0 as "wait forever", so kNoTimeout maps to 0. 0x100000000 (2^32) does not fit in 32
// bits and also becomes 0.
TEST(UsbTimeouts, Milliseconds) {
  EXPECT_EQ(libusb_timeout_ms(Timeout{0}), 0u);
  EXPECT_EQ(libusb_timeout_ms(Timeout{100}), 100u);
  EXPECT_EQ(libusb_timeout_ms(kNoTimeout), 0u);
  EXPECT_EQ(libusb_timeout_ms(Timeout{0x100000000LL}), 0u);
}

// Bulk endpoints played from a script: each read returns the next chunk (or an error).
class ScriptedLink final : public BulkLink {
 public:
  // One scripted answer: either bytes, served across as many reads as the caller's buffer size
  // needs, or an error consumed by a single read.
  struct Read {
    std::vector<uint8_t> bytes;
    std::optional<UsbErrorKind> error;
  };
  // Both endpoints sit on interface 0, with addresses 0x81 (IN) and 0x01 (OUT) and the same max
  // packet size.
  explicit ScriptedLink(size_t mps) : read_{0, 0x81, mps}, write_{0, 0x01, mps} {}

  std::deque<Read> reads;
  std::vector<std::pair<size_t, uint32_t>> read_calls;  // requested size, time-out
  std::vector<size_t> writes;                           // sizes of write transfers
  std::optional<size_t> fail_write_at;                  // index of the write transfer that fails
  // SIZE_MAX accepts each transfer whole. A smaller value caps every write, and 0 makes each write
  // accept nothing.
  size_t accept_per_write = SIZE_MAX;
  bool zero_length_forever = false;  // once the script is played: zero-length packets
  // A device stuck on zero-length packets ends here instead of hanging the test.
  static constexpr size_t kGiveUp = 100000;

  // Every call is logged before any check, so failing reads also count toward read_calls. For
  // example, a 24-byte chunk read into 8-byte buffers takes three calls, each removing 8 bytes
  // from the front of the chunk.
  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) override {
    read_calls.emplace_back(buffer.size(), timeout_ms);
    if (read_calls.size() > kGiveUp) return fail(ADBError::usb(UsbErrorKind::Pipe));
    if (reads.empty() && zero_length_forever) return size_t{0};
    // An exhausted script with no zero-length mode behaves like a device that stays silent.
    if (reads.empty()) return fail(ADBError::usb(UsbErrorKind::Timeout));
    Read& r = reads.front();
    if (r.error) {
      auto e = *r.error;
      reads.pop_front();
      return fail(ADBError::usb(e));
    }
    size_t n = std::min(buffer.size(), r.bytes.size());
    std::copy_n(r.bytes.begin(), n, buffer.begin());
    r.bytes.erase(r.bytes.begin(), r.bytes.begin() + static_cast<long>(n));
    if (r.bytes.empty()) reads.pop_front();
    return n;
  }
  // The failing transfer is still logged at its full size, so writes.size() counts attempts, and
  // fail_write_at indexes that count.
  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t) override {
    if (writes.size() > kGiveUp) return fail(ADBError::usb(UsbErrorKind::Pipe));
    if (fail_write_at && writes.size() == *fail_write_at) {
      writes.push_back(data.size());
      return fail(ADBError::usb(UsbErrorKind::Timeout));
    }
    size_t n = std::min(data.size(), accept_per_write);
    writes.push_back(n);
    return n;
  }
  const Endpoint& read_endpoint() const override { return read_; }
  const Endpoint& write_endpoint() const override { return write_; }
  Result<void> release_interface() override {
    ++releases;
    return {};
  }
  int releases = 0;

 private:
  Endpoint read_, write_;
};

// Lays out a message as the device sends it: the serialized header followed by the payload bytes.
std::vector<uint8_t> wire(const ADBTransportMessage& m) {
  const auto h = m.header.to_bytes();
  std::vector<uint8_t> out(h.size() + m.payload.size());
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(m.payload.begin(), m.payload.end(), out.begin() + static_cast<long>(h.size()));
  return out;
}

struct Fixture {
  ScriptedLink* link;
  USBTransport transport;
};

// The transport owns the link. The returned raw pointer is valid only while the transport holding
// it is alive.
Fixture make(size_t mps) {
  auto owned = std::make_unique<ScriptedLink>(mps);
  auto* raw = owned.get();
  return {raw, USBTransport::over_link(std::move(owned))};
}

// The 24-byte header arrives as three 8-byte packet reads. Only the first read uses the caller's
// 100 ms. Once a message has begun, later reads wait 10000 ms, and the 100-byte payload is
// requested in a single read of exactly its size.
TEST(UsbTransportRead, HeaderInPacketsThenPayloadInOneRequest) {
  auto f = make(8);
  auto m =
      ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, std::vector<uint8_t>(100, 'x'));
  f.link->reads.push_back({wire(*m), {}});
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload.size(), 100u);
  ASSERT_EQ(f.link->read_calls.size(), 4u);
  EXPECT_EQ(f.link->read_calls[0], std::make_pair(size_t{8}, 100u));
  EXPECT_EQ(f.link->read_calls[1], std::make_pair(size_t{8}, 10000u));
  EXPECT_EQ(f.link->read_calls[2], std::make_pair(size_t{8}, 10000u));
  EXPECT_EQ(f.link->read_calls[3], std::make_pair(size_t{100}, 10000u));
}

// An empty script times out before any byte, and that surfaces as a plain USB timeout: an idle
// line, not a broken message.
TEST(UsbTransportRead, TimeoutBeforeAnyByteIsAnIdleLine) {
  auto f = make(512);
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ADBError::Kind::UsbError);
  EXPECT_EQ(got.error().usb_kind(), UsbErrorKind::Timeout);
}

// The 10 bytes come as reads of 8 and 2 before the timeout. A partial header is reported as an
// UnexpectedEof I/O error, not as a USB error.
TEST(UsbTransportRead, TimeoutAfterPartOfAHeaderIsNotIdle) {
  auto f = make(8);
  auto m = ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2);
  auto bytes = wire(*m);
  bytes.resize(10);
  f.link->reads.push_back({bytes, {}});
  f.link->reads.push_back({{}, UsbErrorKind::Timeout});
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind(), ADBError::Kind::UsbError);
  EXPECT_EQ(got.error().io_error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(got.error().display(),
            "timed out in the middle of a message header after 10 of 24 bytes");
}

// The whole header arrives, then 40 of the 100 payload bytes, then the timeout.
TEST(UsbTransportRead, TimeoutInThePayloadIsNotIdle) {
  auto f = make(512);
  auto m =
      ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, std::vector<uint8_t>(100, 'x'));
  auto bytes = wire(*m);
  bytes.resize(24 + 40);
  f.link->reads.push_back({std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24), {}});
  f.link->reads.push_back({std::vector<uint8_t>(bytes.begin() + 24, bytes.end()), {}});
  f.link->reads.push_back({{}, UsbErrorKind::Timeout});
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "timed out in the middle of a message payload after 40 of 100 bytes");
}

// The last payload byte is changed after the header was built, so the header's check no longer
// matches the payload.
TEST(UsbTransportRead, DamagedPayloadByteFailsIntegrity) {
  auto f = make(512);
  auto m = ADBTransportMessage::try_new(MessageCommand::Write, 1, 2,
                                        std::vector<uint8_t>{'a', 'b', 'c'});
  auto bytes = wire(*m);
  bytes.back() = 'd';
  f.link->reads.push_back({bytes, {}});
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid integrity. Expected CRC32 295, got 294");
}

// A device that answers with zero-length packets without end: the read fails after a bounded
// number of them, whether it is waiting for a header, the rest of one or a payload.
TEST(UsbTransportRead, EndlessZeroLengthPacketsFailTheRead) {
  auto m =
      ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, std::vector<uint8_t>(100, 'x'));
  const auto bytes = wire(*m);
  // Cuts: 0 (nothing yet), 10 (inside the header) and 64 (header plus 40 payload bytes).
  for (size_t cut : {size_t{0}, size_t{10}, size_t{24 + 40}}) {
    auto f = make(8);
    if (cut)
      f.link->reads.push_back({std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)), {}});
    f.link->zero_length_forever = true;
    auto got = f.transport.read_message(Timeout{100});
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error().display(), "device sent 64 zero-length transfers in a row") << cut;
    // Real data takes at most cut / 8 + 1 reads. For cut 10 that is 2 (8 bytes, then 2), after
    // which at most kMaxZeroLengthTransfers empty reads may follow.
    EXPECT_LE(f.link->read_calls.size(), cut / 8 + 1 + kMaxZeroLengthTransfers) << cut;
  }
  // Zero-length packets between real bytes are fine.
  auto f = make(512);
  // Each byte follows one empty read: 124 empty reads in all, more than the 64 in the error text,
  // so only consecutive ones count.
  for (uint8_t b : bytes) {
    f.link->reads.push_back({{}, {}});
    f.link->reads.push_back({{b}, {}});
  }
  auto got = f.transport.read_message(Timeout{100});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload.size(), 100u);
}

// Each attempt is accepted as zero bytes, and the transport gives up after kMaxZeroLengthTransfers
// attempts with WriteZero.
TEST(UsbTransportWrite, DeviceThatAcceptsNothingFailsTheWrite) {
  auto f = make(512);
  f.link->accept_per_write = 0;
  auto sent = f.transport.write_message(
      std::move(*ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2)), kWriteTimeout);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().io_error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(f.link->writes.size(), kMaxZeroLengthTransfers);
}

// A 512-byte payload fills exactly one 512-byte packet, so a zero-length write ends the transfer.
// The 24-byte header is not a multiple of the packet size and gets none.
TEST(UsbTransportWrite, ZeroLengthPacketOnlyOnAPacketBoundary) {
  auto f = make(512);
  auto m =
      ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, std::vector<uint8_t>(512, 'x'));
  ASSERT_TRUE(f.transport.write_message(std::move(*m), kWriteTimeout));
  EXPECT_EQ(f.link->writes, (std::vector<size_t>{24, 512, 0}));
}

// A 24-byte header with only 10 bytes accepted per call goes out as 10, 10 and 4. An empty payload
// causes no second transfer.
TEST(UsbTransportWrite, PartialAcceptanceIsRepeated) {
  auto f = make(512);
  f.link->accept_per_write = 10;
  auto m = ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2);
  ASSERT_TRUE(f.transport.write_message(std::move(*m), kWriteTimeout));
  EXPECT_EQ(f.link->writes, (std::vector<size_t>{10, 10, 4}));
}

// The header went out but its payload did not, leaving the device mid-message. Every later write
// fails with BrokenPipe without touching the link.
TEST(UsbTransportWrite, FailureAfterTheHeaderBreaksTheLink) {
  auto f = make(512);
  f.link->fail_write_at = 1;  // the payload transfer
  auto m = ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, std::vector<uint8_t>{'a'});
  auto first = f.transport.write_message(std::move(*m), kWriteTimeout);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "USB Error: Operation timed out");
  const size_t transfers = f.link->writes.size();
  auto next = f.transport.write_message(
      std::move(*ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2)), kWriteTimeout);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().io_error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(f.link->writes.size(), transfers) << "nothing more may reach the phone";
}

// The very first transfer failing means nothing reached the device, so the next write is allowed.
TEST(UsbTransportWrite, HeaderRefusedWholeLeavesTheLinkUsable) {
  auto f = make(512);
  f.link->fail_write_at = 0;
  ASSERT_FALSE(f.transport.write_message(
      std::move(*ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2)), kWriteTimeout));
  EXPECT_TRUE(f.transport.write_message(
      std::move(*ADBTransportMessage::try_new(MessageCommand::Okay, 1, 2)), kWriteTimeout));
}

// After disconnect no copy of the transport reaches the interface it gave back: a stream or
// relay thread that outlives the device gets an error instead.
TEST(UsbTransport, DisconnectedRefusesEveryCopy) {
  auto f = make(512);
  USBTransport copy = f.transport;
  f.transport.disconnect();
  EXPECT_EQ(f.link->writes, (std::vector<size_t>{24})) << "CLSE(0, 0) is the last message";
  EXPECT_EQ(f.link->releases, 1);
  for (USBTransport* t : {&f.transport, &copy}) {
    auto sent = t->write_message(
        std::move(*ADBTransportMessage::try_new(MessageCommand::Clse, 0, 7)), kWriteTimeout);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "disconnected");
    auto read = t->read_message(Timeout{1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "disconnected");
  }
  copy.disconnect();  // the conversation is over: nothing is sent or released again
  EXPECT_EQ(f.link->writes.size(), 1u);
  EXPECT_EQ(f.link->releases, 1);
  EXPECT_TRUE(f.link->read_calls.empty());
}

// Every OPEN and WRTE asks the phone for one OKAY on its stream; other messages ask for none.
TEST(UsbTransport, OkaysOurWritesAskFor) {
  // take_expected_okay consumes one pending OKAY per call. forget_stream drops whatever a stream
  // still has pending.
  auto f = make(512);
  auto send = [&](MessageCommand command, uint32_t local_id) {
    ASSERT_TRUE(f.transport.write_message(
        std::move(*ADBTransportMessage::try_new(command, local_id, 9)), kWriteTimeout));
  };
  send(MessageCommand::Open, 1);
  send(MessageCommand::Write, 1);
  send(MessageCommand::Okay, 1);
  send(MessageCommand::Clse, 1);
  send(MessageCommand::Write, 2);
  EXPECT_TRUE(f.transport.take_expected_okay(1));
  EXPECT_TRUE(f.transport.take_expected_okay(1));
  EXPECT_FALSE(f.transport.take_expected_okay(1)) << "OKAY and CLSE ask for no OKAY";
  EXPECT_FALSE(f.transport.take_expected_okay(3));
  f.transport.forget_stream(2);
  EXPECT_FALSE(f.transport.take_expected_okay(2));
  // A write refused before any byte went out asks for nothing.
  f.link->fail_write_at = f.link->writes.size();
  ASSERT_FALSE(f.transport.write_message(
      std::move(*ADBTransportMessage::try_new(MessageCommand::Write, 4, 9)), kWriteTimeout));
  EXPECT_FALSE(f.transport.take_expected_okay(4));
}

// A default-constructed transport has no link: reads fail with "not connected", and disconnect
// does nothing.
TEST(UsbTransport, WithoutLinkNotConnected) {
  USBTransport t;
  auto r = t.read_message(Timeout{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not connected");
  t.disconnect();  // nothing to do, must not fail
}

}  // namespace
}  // namespace quarnel

#include "message_devices/message_dispatcher.h"
#include "quarnel/adb_message_device.h"

namespace quarnel {
namespace {

// Returns the current value and advances it, skipping 0 after a wrap: 0xFFFFFFFF is followed by 1.
TEST(LocalIds, NeverZeroAndWrapToOne) {
  std::atomic<uint32_t> next{0xFFFFFFFE};
  EXPECT_EQ(allocate_local_id(next), 0xFFFFFFFEu);
  EXPECT_EQ(allocate_local_id(next), 0xFFFFFFFFu);
  EXPECT_EQ(allocate_local_id(next), 1u);
  EXPECT_EQ(allocate_local_id(next), 2u);
}

// The open reports the same device-not-found error, with decimal ids, as USBTransport::find.
TEST(UsbBus, OpeningAnAbsentPhone) {
  auto device = ADBMessageDevice::open(0x1234, 0x0001, "/nonexistent/adbkey");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(),
            "Device not found: cannot find USB device with vendor_id=4660 and product_id=1");
}

}  // namespace
}  // namespace quarnel
