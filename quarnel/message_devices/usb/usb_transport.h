// The byte pipe under ADB messages for a phone spoken to directly: whole messages over the
// bulk endpoints of its ADB interface.
//
// Copies share one open link (the device, the dispatcher's reader, every stream hold one);
// the interface is released and the handle closed when the last copy goes. Writers on any
// thread are serialised per message; exactly one thread reads at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "message_devices/adb_transport_message.h"
#include "message_devices/usb/bulk_link.h"
#include "quarnel/adb_error.h"

namespace quarnel {

using Timeout = std::chrono::milliseconds;
// Waits without limit.
constexpr Timeout kNoTimeout = Timeout::max();
// Every later transfer of a message whose first bytes have arrived.
constexpr Timeout kInMessageTimeout{10000};
constexpr Timeout kWriteTimeout{2000};
// Transfers in a row that may move no bytes before a read or write gives up: a device that
// keeps sending (or accepting) zero-length packets would otherwise spin the caller forever.
constexpr size_t kMaxZeroLengthTransfers = 64;

// libusb's millisecond count: 0 means no limit, so do zero and counts past u32.
uint32_t libusb_timeout_ms(Timeout timeout);

class USBTransport {
 public:
  // The first attached device with these ids, not yet opened. DeviceNotFound when none.
  static Result<USBTransport> find(uint16_t vendor_id, uint16_t product_id);
  // A transport whose link is already open over `link` (test carriage; no libusb).
  static USBTransport over_link(std::unique_ptr<BulkLink> link);

  USBTransport();
  ~USBTransport();
  USBTransport(const USBTransport&);
  USBTransport& operator=(const USBTransport&);
  USBTransport(USBTransport&&) noexcept;
  USBTransport& operator=(USBTransport&&) noexcept;

  // Vendor and product ids from the device descriptor (the test carriage has none: 0, 0).
  Result<std::pair<uint16_t, uint16_t>> device_ids() const;

  // Opens the device and claims its ADB interface.
  Result<void> connect();
  // CLSE(0, 0) and the interface released; failures only logged. From then on every copy of
  // this transport refuses to read or write ("disconnected"): a thread that outlives the
  // device must not reach an interface that was given back. A second call does nothing.
  void disconnect();

  // One whole message. Only a time-out before any byte of it arrived is an idle line
  // (UsbError(Timeout)); a time-out later in the message is an error that ends the link.
  Result<ADBTransportMessage> read_message(Timeout first_transfer_timeout);
  // One whole message, under the write lock. A write that fails after part of the message
  // went out leaves the link broken: every later write fails at once.
  Result<void> write_message(ADBTransportMessage message, Timeout timeout);

  // From here on every copy refuses to write a message with more payload than `max_payload`
  // (`IOError`, InvalidInput), which the phone would answer by dropping the link.
  void limit_payload(uint32_t max_payload);

  // Every OPEN and WRTE we send asks the phone for one OKAY on that stream. Whether an OKAY
  // the phone sent to our stream `local_id` answers such a message still unanswered (it is
  // then counted as answered): the reader tells the phone's acknowledgements from OKAYs that
  // nothing of ours asked for.
  bool take_expected_okay(uint32_t local_id);
  // Drops what is kept for a stream that has ended.
  void forget_stream(uint32_t local_id);
  // Nothing to do on USB.
  Result<void> upgrade();

 private:
  struct Device;
  struct Link;
  Result<void> write_locked(ADBTransportMessage message, Timeout timeout);
  std::shared_ptr<Device> device_;
  std::shared_ptr<Link> link_;
};

}  // namespace quarnel
