// One usbmuxd connection and its requests: "ListDevices", "Connect", "ReadPairRecord".
#include <asio/this_coro.hpp>

#include "device_socket.h"
#include "log.h"
#include "mobrix/connection.h"
#include "mobrix/pairing_file.h"
#include "mobrix/usbmuxd.h"
#include "support/compiler_quirks.h"
#include "usbmuxd_packet.h"

namespace mobrix {
namespace {

// Runs requests over one connection to usbmuxd. Each request writes one plist packet carrying the
// connection's tag and then reads one reply packet; the reply's tag is not compared. get_devices,
// connect_to_device and get_pair_record each build a request dictionary, go through write_packet
// and read_packet, and interpret the reply. A successful connect_to_device moves the socket into
// the returned Mobrix, and after that every request on this connection fails with
// NoEstablishedConnection. Reply dictionaries are logged at debug level, with a non-data pairing
// record replaced by its type name.
spdlog::logger& usbmuxd_log() {
  static spdlog::logger& log = logger("mobrix::usbmuxd");
  return log;
}

// The reply rendered for the debug log. Data values show as byte counts; a pairing record
// that a broken peer sends as anything but data is withheld too, since it holds keys.
std::string render_reply(const plist::Dictionary& reply) {
  // When the key is absent or its value is data, the reply prints unchanged. Otherwise a copy gets
  // a placeholder naming the type, so the caller's reply is never altered.
  const plist::Value* record = reply.find("PairRecordData");
  if (!record || record->is_data()) return plist::pretty_string(plist::Value(reply));
  plist::Dictionary shown = reply;
  shown.insert("PairRecordData",
               "(" + std::string(plist::type_name(record->type())) + " withheld)");
  return plist::pretty_string(plist::Value(std::move(shown)));
}

// Returned for requests on a default-constructed connection, or on one whose socket was handed to
// a Mobrix.
MobrixError no_socket() { return MobrixError::of(MobrixError::Kind::NoEstablishedConnection); }

}  // namespace

UsbmuxdConnection::UsbmuxdConnection(std::unique_ptr<DeviceSocket> socket, std::uint32_t tag)
    : socket_(std::move(socket)), tag_(tag) {}
UsbmuxdConnection::UsbmuxdConnection() = default;
UsbmuxdConnection::~UsbmuxdConnection() = default;
UsbmuxdConnection::UsbmuxdConnection(UsbmuxdConnection&&) noexcept = default;
UsbmuxdConnection& UsbmuxdConnection::operator=(UsbmuxdConnection&&) noexcept = default;

// Connections to the default address always use tag 0.
Task<UsbmuxdConnection> UsbmuxdConnection::default_connection() {
  co_return co_await connect(UsbmuxdAddr::default_addr(), 0);
}

Task<UsbmuxdConnection> UsbmuxdConnection::connect(UsbmuxdAddr addr, std::uint32_t tag) {
  auto socket = co_await connect_socket(addr);
  if (!socket) co_return unexpected(MobrixError::socket(std::move(socket).error()));
  co_return UsbmuxdConnection(std::move(*socket), tag);
}

Task<void> UsbmuxdConnection::write_packet(plist::Dictionary body) {
  if (!socket_) co_return unexpected(no_socket());
  // Every request is sent as XML with the fixed version and plist message type. The tag is the
  // same for all requests on this connection.
  auto packet = UsbmuxdPacket::create(std::move(body), UsbmuxdPacket::kVersion,
                                      UsbmuxdPacket::kPlistMessage, tag_);
  if (!packet) co_return unexpected(std::move(packet).error());
  auto bytes = packet->serialize();
  auto written = co_await socket_->write_all(bytes);
  if (!written) co_return unexpected(MobrixError::socket(written.error()));
  co_return Result<void>{};
}

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<plist::Dictionary> UsbmuxdConnection::read_packet() {
  if (!socket_) co_return unexpected(no_socket());
  std::array<std::uint8_t, UsbmuxdPacket::kHeaderSize> header_bytes{};
  auto got = co_await read_exact(*socket_, header_bytes);
  if (!got) co_return unexpected(MobrixError::socket(got.error()));
  // The size is checked before the body buffer is allocated. A size field below 16, or one above
  // the limit, fails here instead of producing a wrapped-around or huge allocation.
  auto length = UsbmuxdPacket::reply_body_length(UsbmuxdPacket::decode_header(header_bytes));
  if (!length) co_return unexpected(std::move(length).error());
  usbmuxd_log().debug("Reading {} bytes from muxer", *length);
  std::vector<std::uint8_t> body(*length);
  got = co_await read_exact(*socket_, body);
  if (!got) co_return unexpected(MobrixError::socket(got.error()));
  auto dict = UsbmuxdPacket::parse_reply_body(body);
  if (!dict) co_return unexpected(std::move(dict).error());
  // Checked first, so render_reply, which may copy the dictionary and pretty-prints it, runs only
  // when the line will actually be written.
  if (usbmuxd_log().should_log(spdlog::level::debug))
    usbmuxd_log().debug("Read from muxer: {}", render_reply(*dict));
  co_return std::move(*dict);
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<std::vector<UsbmuxdDevice>> UsbmuxdConnection::get_devices() {
  plist::Dictionary request;
  request.insert("MessageType", "ListDevices");
  request.insert("ClientVersionString", "mobrix-core");
  request.insert("kLibUSBMuxVersion", 3);
  auto sent = co_await write_packet(std::move(request));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto reply = co_await read_packet();
  if (!reply) co_return unexpected(std::move(reply).error());
  // A malformed entry fails the whole list here. Entries that only fail conversion in the loop
  // below are dropped one at a time.
  auto entries = read_device_list(*reply);
  if (!entries) co_return unexpected(std::move(entries).error());
  std::vector<UsbmuxdDevice> devices;
  for (const DeviceListEntry& entry : *entries) {
    // A failed conversion has logged its reason; the entry is left out.
    if (auto device = UsbmuxdDevice::from_list_entry(entry)) devices.push_back(std::move(*device));
  }
  co_return devices;
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

Task<Mobrix> UsbmuxdConnection::connect_to_device(std::uint32_t device_id, std::uint16_t port,
                                                  std::string label) {
  usbmuxd_log().debug("Connecting to device {} on port {}", device_id, port);
  plist::Dictionary request;
  request.insert("MessageType", "Connect");
  request.insert("DeviceID", device_id);
  // usbmuxd takes the port in network byte order inside a little-endian field.
  request.insert("PortNumber", static_cast<std::uint16_t>(((port & 0xFF) << 8) | (port >> 8)));
  auto sent = co_await write_packet(std::move(request));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto reply = co_await read_packet();
  if (!reply) co_return unexpected(std::move(reply).error());
  // Every reply to Connect must carry Number. Without it the reply is a protocol error, not a
  // refusal.
  auto number = reply->find_integer("Number");
  if (!number)
    co_return unexpected(
        MobrixError::unexpected_response("missing Number field in usbmuxd connect response"));
  auto refused = [](UsbmuxdError::Kind kind) {
    return unexpected(MobrixError::usbmuxd(UsbmuxdError(kind)));
  };
  // A Number with no unsigned value becomes all ones and lands in default. So do codes 4 and 5 and
  // anything above 6.
  switch (number->as_unsigned().value_or(~std::uint64_t{0})) {
    case 0: break;
    case 1: co_return refused(UsbmuxdError::Kind::BadCommand);
    case 2: co_return refused(UsbmuxdError::Kind::BadDevice);
    case 3: co_return refused(UsbmuxdError::Kind::ConnectionRefused);
    case 6: co_return refused(UsbmuxdError::Kind::BadVersion);
    default:
      co_return unexpected(MobrixError::unexpected_response("unknown usbmuxd connect error code"));
  }
  // Reached only on code 0. The socket now carries the device's stream, so it is moved out and
  // this connection has no socket left.
  co_return Mobrix(std::move(socket_), label);
}

Task<PairingFile> UsbmuxdConnection::get_pair_record(std::string udid) {
  usbmuxd_log().debug("Getting pair record for {}", udid);
  plist::Dictionary request;
  request.insert("MessageType", "ReadPairRecord");
  request.insert("PairRecordID", udid);
  auto sent = co_await write_packet(std::move(request));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto reply = co_await read_packet();
  if (!reply) co_return unexpected(std::move(reply).error());
  // A missing key and a value that is not data fail the same way. The empty-machine test sees this
  // when the daemon holds no record.
  const plist::Bytes* data = reply->find_data("PairRecordData");
  if (!data)
    co_return unexpected(
        MobrixError::unexpected_response("missing PairRecordData in pair record response"));
  co_return PairingFile::from_bytes(*data);
}

}  // namespace mobrix
