// The parts of the USB device below its public face: opening over any bulk carriage (tests
// run it over loopback TCP against a fake phone), the handshake's time bounds, and streams.
#pragma once

#include <memory>
#include <string>

#include "message_devices/adb_session.h"
#include "message_devices/message_dispatcher.h"
#include "message_devices/usb/usb_transport.h"
#include "quarnel/adb_local_command.h"
#include "quarnel/adb_message_device.h"

namespace quarnel {

// A phone that never answers must not hold the caller and the claimed interface forever.
// Each bound covers one wait of the handshake as a whole, stale messages included.
inline constexpr Timeout kHandshakeReplyTimeout{10000};  // CNXN reply; signature verdict
inline constexpr Timeout kKeyApprovalTimeout{10000};     // the user allowing the uploaded key

struct HandshakeTimeouts {
  Timeout first_reply = kHandshakeReplyTimeout;
  Timeout signature_verdict = kHandshakeReplyTimeout;
  Timeout key_approval = kKeyApprovalTimeout;
};

struct Forwarding;

struct ADBMessageDevice::Impl {
  USBTransport transport;
  std::unique_ptr<MessageDispatcher> dispatcher;
  uint32_t max_payload = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::shared_ptr<Forwarding> forwarding;  // forward listeners and live relays
  // What the input threads of shell and exec write through; emptied at teardown.
  std::shared_ptr<TransportSlot> input_transport;
};

// The library's way into a device's parts.
struct MessageDeviceAccess {
  using Impl = ADBMessageDevice::Impl;
  static Impl& impl(ADBMessageDevice& device) { return *device.impl_; }
  static std::unique_ptr<ADBMessageDevice> make(std::unique_ptr<Impl> impl) {
    return std::unique_ptr<ADBMessageDevice>(new ADBMessageDevice(std::move(impl)));
  }
};

// The handshake over a transport found (or carried) already; connects it first.
Result<std::unique_ptr<ADBMessageDevice>> open_with_transport(USBTransport transport,
                                                              const std::string& key_path,
                                                              HandshakeTimeouts timeouts = {});

// A stream to the service named by `command`: OPEN, then the phone's OKAY.
Result<ADBSession> open_session(ADBMessageDevice& device, const ADBLocalCommand& command);

}  // namespace quarnel
