/*
 * Carries ADB messages over the two bulk endpoints of a phone's interface, through libusb or any
 * other BulkLink. find picks the device by vendor and product id, and connect claims the
 * interfaces of the endpoints chosen by select_adb_endpoints and builds a Link. Copies of a
 * USBTransport share its Device and Link through shared pointers, so one reader thread and many
 * writers drive the same endpoints. write_mutex serializes writes, and a write cut short marks the
 * link broken for all copies. The Link also counts the OKAYs owed to each local id, and disconnect
 * ends the link with a CLSE and releases the interface.
 */
#include "message_devices/usb/usb_transport.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarnel/usb_devices.h"
#include "utils/log.h"
#include "utils/request_checks.h"

namespace quarnel {
namespace {

const char* kTarget = "Quarnel::message_devices::usb::usb_transport";

std::shared_ptr<spdlog::logger> log() {
  static auto l = logger(kTarget);
  return l;
}

ADBError usb_error(int code) { return ADBError::usb(usb_error_kind_from_code(code)); }

// One libusb context, ended when its last holder lets go.
struct Context {
  // Shared by the Device and by every LibusbBulkLink made from it, so libusb_exit runs only after
  // the last of them is gone.
  libusb_context* ctx = nullptr;
  ~Context() {
    if (ctx) libusb_exit(ctx);
  }
};

Result<std::shared_ptr<Context>> make_context() {
  auto c = std::make_shared<Context>();
  int rc = libusb_init(&c->ctx);
  if (rc != 0) {
    // Resetting ctx keeps ~Context from calling libusb_exit on a context that never started.
    c->ctx = nullptr;
    return fail(usb_error(rc));
  }
  return c;
}

// Copies each configuration's interfaces, settings and endpoints into plain structs and frees
// libusb's descriptor right away. A configuration that cannot be read becomes nullopt in its own
// place, so position i stays configuration i.
DeviceConfigs read_configs(libusb_device* device, uint8_t count) {
  DeviceConfigs configs;
  for (uint8_t i = 0; i < count; ++i) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_config_descriptor(device, i, &raw) != 0 || raw == nullptr) {
      configs.push_back(std::nullopt);
      continue;
    }
    ConfigDescriptor config;
    for (int k = 0; k < raw->bNumInterfaces; ++k) {
      const libusb_interface& iface = raw->interface[k];
      std::vector<AltSetting> settings;
      for (int a = 0; a < iface.num_altsetting; ++a) {
        const libusb_interface_descriptor& d = iface.altsetting[a];
        AltSetting s{
            d.bInterfaceNumber, d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, {}};
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = d.endpoint[e];
          s.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
        }
        settings.push_back(std::move(s));
      }
      config.push_back(std::move(settings));
    }
    libusb_free_config_descriptor(raw);
    configs.push_back(std::move(config));
  }
  return configs;
}

std::string read_string(libusb_device_handle* handle, uint8_t index) {
  // Index 0 means the device has no such string.
  if (index == 0) return "Unknown";
  unsigned char buffer[255];
  int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
  if (n < 0) return "Unknown";
  std::string text(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  // ASCII descriptors from libusb hold '?' for anything else, but refuse bytes past 0x7F anyway.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return "Unknown";
  return text;
}

class LibusbBulkLink final : public BulkLink {
 public:
  LibusbBulkLink(std::shared_ptr<Context> context, libusb_device_handle* handle, Endpoint read,
                 Endpoint write, std::set<uint8_t> claimed)
      : context_(std::move(context)),
        handle_(handle),
        read_(read),
        write_(write),
        claimed_(std::move(claimed)) {}

  ~LibusbBulkLink() override {
    // Releases each interface still claimed. release_interface erases read_.iface from claimed_,
    // so that interface is not released a second time here.
    for (uint8_t iface : claimed_) libusb_release_interface(handle_, iface);
    libusb_close(handle_);
  }

  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) override {
    return transfer(read_.address, buffer.data(), buffer.size(), timeout_ms);
  }
  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    return transfer(write_.address, const_cast<uint8_t*>(data.data()), data.size(), timeout_ms);
  }
  const Endpoint& read_endpoint() const override { return read_; }
  const Endpoint& write_endpoint() const override { return write_; }

  Result<void> release_interface() override {
    std::lock_guard lock(claim_mutex_);
    // Only the read endpoint's interface is released here. When the write endpoint sits on another
    // interface, that one stays claimed until the destructor.
    int rc = libusb_release_interface(handle_, read_.iface);
    if (rc != 0) return fail(usb_error(rc));
    claimed_.erase(read_.iface);
    return {};
  }

 private:
  Result<size_t> transfer(uint8_t endpoint, uint8_t* data, size_t length, uint32_t timeout_ms) {
    int moved = 0;
    // libusb takes an int length, so a larger buffer is clamped to INT_MAX and the caller sees a
    // short transfer.
    int len = static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
    int rc = libusb_bulk_transfer(handle_, endpoint, data, len, &moved, timeout_ms);
    if (rc == 0) return static_cast<size_t>(moved);
    // A timed-out or interrupted transfer that already moved bytes counts as a short success, as
    // BulkLink promises. With nothing moved, it fails as UsbError of its kind.
    if ((rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) && moved > 0)
      return static_cast<size_t>(moved);
    return fail(usb_error(rc));
  }

  // Declared first so it is destroyed last: the destructor body closes handle_ before the context
  // can be exited.
  std::shared_ptr<Context> context_;
  libusb_device_handle* handle_;
  Endpoint read_;
  Endpoint write_;
  std::mutex claim_mutex_;
  std::set<uint8_t> claimed_;  // guarded by claim_mutex_ after construction
};

}  // namespace

// Gives timeout.count() to libusb as milliseconds, where 0 means no limit. Zero, negative and
// over-32-bit timeouts all become 0. For example, 1500 gives 1500, but 0 also gives 0: an
// unlimited wait, not an immediate one.
uint32_t libusb_timeout_ms(Timeout timeout) {
  if (timeout <= Timeout::zero()) return 0;
  if (timeout.count() > static_cast<Timeout::rep>(std::numeric_limits<uint32_t>::max())) return 0;
  return static_cast<uint32_t>(timeout.count());
}

// Holds the reference taken in find on the libusb device, plus the context it came from. The
// reference is dropped when the last copy lets go.
struct USBTransport::Device {
  std::shared_ptr<Context> context;
  libusb_device* device = nullptr;
  ~Device() {
    if (device) libusb_unref_device(device);
  }
};

// Created by connect or over_link and shared by copies taken afterwards. The reader and all
// writers use the same bulk link through it.
struct USBTransport::Link {
  std::unique_ptr<BulkLink> bulk;
  std::mutex write_mutex;
  bool broken = false;                    // guarded by write_mutex
  // Read without the lock by read_message and write_locked, so a reader notices disconnect without
  // waiting on a writer.
  std::atomic<bool> disconnected{false};  // set under write_mutex
  // The phone's maximum payload once the handshake has agreed it; 0 before.
  std::atomic<uint32_t> max_payload{0};
  std::mutex okay_mutex;
  // OKAYs the phone owes each of our streams, by local id; guarded by okay_mutex.
  std::unordered_map<uint32_t, uint64_t> expected_okays;
};

namespace {

ADBError disconnected_error() { return ADBError::io(IoErrorKind::NotConnected, "disconnected"); }

}  // namespace

USBTransport::USBTransport() = default;
USBTransport::~USBTransport() = default;
USBTransport::USBTransport(const USBTransport&) = default;
USBTransport& USBTransport::operator=(const USBTransport&) = default;
USBTransport::USBTransport(USBTransport&&) noexcept = default;
USBTransport& USBTransport::operator=(USBTransport&&) noexcept = default;

// Takes the first device in the list whose ids match. libusb_ref_device keeps it alive after the
// list is freed with unref set. Each call makes a fresh context, which the Device keeps.
Result<USBTransport> USBTransport::find(uint16_t vendor_id, uint16_t product_id) {
  auto context = make_context();
  if (!context) return fail(context.error());
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list((*context)->ctx, &list);
  if (count < 0) return fail(usb_error(static_cast<int>(count)));
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor == vendor_id && desc.idProduct == product_id) {
      found = libusb_ref_device(list[i]);
      break;
    }
  }
  libusb_free_device_list(list, 1);
  if (!found)
    return fail(ADBError::device_not_found(
        "cannot find USB device with vendor_id=" + std::to_string(vendor_id) +
        " and product_id=" + std::to_string(product_id)));
  USBTransport t;
  t.device_ = std::make_shared<Device>();
  t.device_->context = *context;
  t.device_->device = found;
  return t;
}

// No Device: connect then succeeds at once, and device_ids reports 0, 0.
USBTransport USBTransport::over_link(std::unique_ptr<BulkLink> link) {
  USBTransport t;
  t.link_ = std::make_shared<Link>();
  t.link_->bulk = std::move(link);
  return t;
}

Result<std::pair<uint16_t, uint16_t>> USBTransport::device_ids() const {
  if (!device_) return std::make_pair(uint16_t{0}, uint16_t{0});
  libusb_device_descriptor desc{};
  int rc = libusb_get_device_descriptor(device_->device, &desc);
  if (rc != 0) return fail(usb_error(rc));
  return std::make_pair(desc.idVendor, desc.idProduct);
}

Result<void> USBTransport::connect() {
  if (!device_) return link_ ? Result<void>{} : fail(ADBError::usb(UsbErrorKind::NoDevice));
  libusb_device_handle* handle = nullptr;
  int rc = libusb_open(device_->device, &handle);
  if (rc != 0) return fail(usb_error(rc));
  if (!handle) return fail(ADBError::usb(UsbErrorKind::NoDevice));
  // Releases what was claimed so far and closes the handle, so a failed connect leaves nothing
  // open or claimed.
  auto close_on_failure = [&](ADBError e, const std::set<uint8_t>& claimed) {
    for (uint8_t iface : claimed) libusb_release_interface(handle, iface);
    libusb_close(handle);
    return fail(std::move(e));
  };
  libusb_device_descriptor desc{};
  rc = libusb_get_device_descriptor(device_->device, &desc);
  if (rc != 0) return close_on_failure(usb_error(rc), {});
  auto endpoints = select_adb_endpoints(read_configs(device_->device, desc.bNumConfigurations));
  if (!endpoints) return close_on_failure(ADBError::usb_no_descriptor_found(), {});
  auto [read, write] = *endpoints;
  std::set<uint8_t> claimed;
  // Claims the interface of each endpoint in turn. When both endpoints share one interface it is
  // claimed twice and recorded once in the set.
  for (const Endpoint* ep : {&read, &write}) {
    rc = libusb_claim_interface(handle, ep->iface);
    // LIBUSB_ERROR_BUSY, where the interface is held elsewhere, gets its own device_busy error.
    if (rc == LIBUSB_ERROR_BUSY) return close_on_failure(ADBError::device_busy(), claimed);
    if (rc != 0) return close_on_failure(usb_error(rc), claimed);
    claimed.insert(ep->iface);
    log()->debug("got {} endpoint: {}", ep == &read ? "read" : "write", ep->debug());
  }
  auto link = std::make_shared<Link>();
  // Ownership of handle and of the claimed interfaces passes to the bulk link, whose destructor
  // releases and closes them.
  link->bulk = std::make_unique<LibusbBulkLink>(device_->context, handle, read, write, claimed);
  // Only this object and copies made from it afterwards see the new link. Copies taken before
  // connect still have none.
  link_ = std::move(link);
  return {};
}

void USBTransport::disconnect() {
  if (!link_) return;
  {
    // The CLSE is the last message of this link: no write of another copy may follow it.
    std::lock_guard lock(link_->write_mutex);
    // A second disconnect, from this or any copy sharing the link, returns here without sending
    // another CLSE.
    if (link_->disconnected.load()) return;
    auto clse = ADBTransportMessage::try_new(MessageCommand::Clse, 0, 0);
    // Failing to send the CLSE is only logged; the link is marked disconnected and released
    // anyway.
    if (auto r = write_locked(std::move(*clse), kWriteTimeout); !r)
      log()->error("error while sending CLSE message: {}", r.error().display());
    link_->disconnected.store(true);
  }
  {
    std::lock_guard lock(link_->okay_mutex);
    // No stream on this link can get an OKAY any more, so every count is dropped.
    link_->expected_okays.clear();
  }
  // Per BulkLink, transfers fail after the release, so the reader's next read ends.
  if (auto r = link_->bulk->release_interface(); r)
    log()->debug("succesfully released interface");
  else
    log()->error("error while release interface: {}",
                 r.error().source_display().value_or(r.error().display()));
}

namespace {

ADBError too_many_empty_reads() {
  return ADBError::io(
      IoErrorKind::InvalidData,
      "device sent " + std::to_string(kMaxZeroLengthTransfers) + " zero-length transfers in a row");
}

}  // namespace

// Reads the 24-byte header in pieces of at most one packet, then data_length payload bytes. After
// that the message goes through check_integrity. For example, with 512-byte packets the header
// takes one transfer; with 16-byte packets it takes 16 bytes, then 8.
Result<ADBTransportMessage> USBTransport::read_message(Timeout first_transfer_timeout) {
  if (!link_) return fail(ADBError::io(IoErrorKind::NotConnected, "not connected"));
  if (link_->disconnected.load()) return fail(disconnected_error());
  BulkLink& bulk = *link_->bulk;
  // A packet size of 0 is read as 1, so want is never 0.
  const size_t packet = std::max<size_t>(bulk.read_endpoint().max_packet_size, 1);
  // first_ms applies only while no byte has arrived. Once the message is under way, each transfer
  // gets kInMessageTimeout.
  const uint32_t first_ms = libusb_timeout_ms(first_transfer_timeout);
  const uint32_t later_ms = libusb_timeout_ms(kInMessageTimeout);

  std::array<uint8_t, kHeaderSize> raw{};
  size_t got = 0;
  // Shared by the header and payload loops, so zero-length transfers in a row are counted across
  // the boundary between them.
  size_t empty = 0;  // zero-length transfers in a row
  while (got < kHeaderSize) {
    const size_t want = std::min(got + packet, kHeaderSize) - got;
    auto n = bulk.bulk_read(std::span(raw.data() + got, want), got == 0 ? first_ms : later_ms);
    if (!n) {
      // Past the first byte the line is no longer idle: what is left of the header cannot be
      // told from the start of the next one, so the link cannot be trusted any more.
      if (got > 0 && n.error().kind() == ADBError::Kind::UsbError &&
          n.error().usb_kind() == UsbErrorKind::Timeout)
        return fail(ADBError::io(IoErrorKind::UnexpectedEof,
                                 "timed out in the middle of a message header after " +
                                     std::to_string(got) + " of 24 bytes"));
      return fail(n.error());
    }
    if (*n == 0 && ++empty >= kMaxZeroLengthTransfers) return fail(too_many_empty_reads());
    if (*n != 0) empty = 0;
    got += *n;
  }
  auto header = decode_header(raw);
  if (!header) return fail(header.error());
  log()->trace("received header {}", header->debug());

  std::vector<uint8_t> payload(header->data_length);
  size_t filled = 0;
  while (filled < payload.size()) {
    // The payload is asked for in one request for all that is left; a short transfer just loops.
    auto n = bulk.bulk_read(std::span(payload.data() + filled, payload.size() - filled), later_ms);
    if (!n) {
      if (n.error().kind() == ADBError::Kind::UsbError &&
          n.error().usb_kind() == UsbErrorKind::Timeout)
        return fail(ADBError::io(IoErrorKind::UnexpectedEof,
                                 "timed out in the middle of a message payload after " +
                                     std::to_string(filled) + " of " +
                                     std::to_string(payload.size()) + " bytes"));
      return fail(n.error());
    }
    if (*n == 0 && ++empty >= kMaxZeroLengthTransfers) return fail(too_many_empty_reads());
    if (*n != 0) empty = 0;
    filled += *n;
  }
  if (auto ok = check_integrity(*header, payload); !ok) return fail(ok.error());
  return ADBTransportMessage{*header, std::move(payload)};
}

namespace {

// Writes all of `data` (and a final zero-length packet when it ends on a packet boundary).
// `accepted` counts the bytes that went out, also when the write fails.
Result<void> bulk_write_all(BulkLink& bulk, std::span<const uint8_t> data, uint32_t timeout_ms,
                            size_t& accepted) {
  // The first step resets accepted, so the caller's count covers this call only.
  accepted = 0;
  size_t empty = 0;  // transfers in a row that accepted nothing
  while (accepted < data.size()) {
    auto n = bulk.bulk_write(data.subspan(accepted), timeout_ms);
    if (!n) return fail(n.error());
    // A link that kept accepting 0 bytes would loop forever. After kMaxZeroLengthTransfers such
    // transfers in a row, the write fails with WriteZero.
    if (*n == 0 && ++empty >= kMaxZeroLengthTransfers)
      return fail(ADBError::io(IoErrorKind::WriteZero, "device accepted no bytes in " +
                                                           std::to_string(kMaxZeroLengthTransfers) +
                                                           " transfers in a row"));
    if (*n != 0) empty = 0;
    accepted += *n;
    log()->trace("wrote chunk of size {} - {}/{}", *n, accepted, data.size());
  }
  const size_t packet = bulk.write_endpoint().max_packet_size;
  // A transfer ending exactly on a packet boundary needs a zero-length packet to mark its end.
  // With 512-byte packets, a 24-byte header needs none, but a 1024-byte payload is followed by
  // one.
  if (packet != 0 && accepted % packet == 0) {
    log()->trace("must send final zero-length packet");
    auto n = bulk.bulk_write({}, timeout_ms);
    if (!n) return fail(n.error());
  }
  return {};
}

}  // namespace

// Holding write_mutex sends a message's header and payload back to back, never interleaved with
// another thread's message.
Result<void> USBTransport::write_message(ADBTransportMessage message, Timeout timeout) {
  if (!link_) return fail(ADBError::io(IoErrorKind::NotConnected, "not connected"));
  std::lock_guard lock(link_->write_mutex);
  return write_locked(std::move(message), timeout);
}

// Caller holds write_mutex, as write_message and disconnect do.
Result<void> USBTransport::write_locked(ADBTransportMessage message, Timeout timeout) {
  Link& link = *link_;
  if (link.disconnected.load()) return fail(disconnected_error());
  if (link.broken)
    return fail(
        ADBError::io(IoErrorKind::BrokenPipe, "link broken: an earlier message was cut short"));
  // A caller that did not cut its data to the phone's payload must not cost every stream the
  // link: past it the phone drops the connection.
  if (const uint32_t limit = link.max_payload.load(); limit != 0 && message.payload.size() > limit)
    return fail(longer_than_phone_reads(std::string(command_word(message.command())) + " message",
                                        message.payload.size(), limit));
  // The broken and disconnected checks above come before anything is counted or sent, so a refused
  // message changes no state.
  const uint32_t ms = libusb_timeout_ms(timeout);
  const auto header = message.header.to_bytes();
  // Counted before the first byte goes out: the phone's OKAY may be read before this returns.
  const bool asks_okay =
      message.command() == MessageCommand::Write || message.command() == MessageCommand::Open;
  if (asks_okay) {
    std::lock_guard okay_lock(link.okay_mutex);
    // Keyed by arg0, which for OPEN and WRTE is our local id.
    ++link.expected_okays[message.arg0()];
  }
  size_t accepted = 0;
  if (auto r = bulk_write_all(*link.bulk, header, ms, accepted); !r) {
    // The phone now holds part of a message: anything we send next would be read as its rest.
    if (accepted > 0) {
      link.broken = true;
    } else if (asks_okay) {
      std::lock_guard okay_lock(link.okay_mutex);
      auto it = link.expected_okays.find(message.arg0());
      if (it != link.expected_okays.end() && --it->second == 0) link.expected_okays.erase(it);
    }
    return r;
  }
  log()->trace("successfully write header: {} bytes", header.size());
  if (!message.payload.empty()) {
    if (auto r = bulk_write_all(*link.bulk, message.payload, ms, accepted); !r) {
      // The header is already out, so any payload failure breaks the link, however many bytes were
      // accepted.
      link.broken = true;
      return r;
    }
    log()->trace("successfully write payload: {} bytes", message.payload.size());
  }
  return {};
}

// Stored in the shared Link, so it limits writes through every copy. Without a link the value is
// dropped.
void USBTransport::limit_payload(uint32_t max_payload) {
  if (link_) link_->max_payload.store(max_payload);
}

// Consumes one OKAY owed to local_id. For example, after two WRTEs on stream 5, the first two
// calls for 5 return true and the third returns false.
bool USBTransport::take_expected_okay(uint32_t local_id) {
  if (!link_) return false;
  std::lock_guard lock(link_->okay_mutex);
  auto it = link_->expected_okays.find(local_id);
  if (it == link_->expected_okays.end()) return false;
  if (--it->second == 0) link_->expected_okays.erase(it);
  return true;
}

// Drops every OKAY still owed to the stream at once, so later OKAYs for that id find nothing to
// take.
void USBTransport::forget_stream(uint32_t local_id) {
  if (!link_) return;
  std::lock_guard lock(link_->okay_mutex);
  link_->expected_okays.erase(local_id);
}

// Nothing to do for USB; it always succeeds.
Result<void> USBTransport::upgrade() {
  static auto l = logger("Quarnel::message_devices::adb_message_transport");
  l->trace("not upgrade needed for this transport");
  return {};
}

// Lists each device with either ADB class pair in its settings. Its name comes from its
// manufacturer and product strings when it can be opened, else "Unknown device". Devices whose
// descriptor cannot be read are skipped.
Result<std::vector<USBDeviceInfo>> find_usb_devices() {
  auto context = make_context();
  if (!context) return fail(context.error());
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list((*context)->ctx, &list);
  if (count < 0) return fail(usb_error(static_cast<int>(count)));
  std::vector<USBDeviceInfo> found;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (!has_adb_interface(read_configs(list[i], desc.bNumConfigurations))) continue;
    USBDeviceInfo info{"Unknown device", desc.idVendor, desc.idProduct};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) == 0 && handle) {
      info.description =
          read_string(handle, desc.iManufacturer) + " " + read_string(handle, desc.iProduct);
      libusb_close(handle);
    }
    found.push_back(std::move(info));
  }
  libusb_free_device_list(list, 1);
  return found;
}

}  // namespace quarnel
