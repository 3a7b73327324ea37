// The seam under the USB transport: the two bulk endpoints of a claimed ADB interface.
// libusb carries them for real phones; a loopback TCP connection carries the same bytes for
// tests against a fake phone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "message_devices/usb/usb_descriptors.h"
#include "quarnel/adb_error.h"

namespace quarnel {

class BulkLink {
 public:
  virtual ~BulkLink() = default;

  // One transfer from the IN endpoint of at most `buffer.size()` bytes. `timeout_ms` 0 waits
  // without limit. A transfer that times out after moving some bytes returns those bytes; one
  // that moves nothing fails with UsbError(Timeout). Other failures are UsbError of their kind.
  virtual Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t timeout_ms) = 0;
  // One transfer to the OUT endpoint; an empty `data` sends a zero-length packet.
  virtual Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t timeout_ms) = 0;

  virtual const Endpoint& read_endpoint() const = 0;
  virtual const Endpoint& write_endpoint() const = 0;

  // Gives the interface back; later transfers fail.
  virtual Result<void> release_interface() = 0;
};

// A loopback TCP connection to a fake phone at 127.0.0.1:`port` carrying the bulk bytes
// (testing). `max_packet_size` plays the endpoints' packet size. End of stream from the peer
// reads as UsbError(NoDevice), as an unplugged phone does.
Result<std::unique_ptr<BulkLink>> connect_tcp_bulk_link(uint16_t port,
                                                        size_t max_packet_size = 512);

}  // namespace quarnel
