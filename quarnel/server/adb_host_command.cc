/*
 * Renders requests to the ADB server as text. Factories that take an argument store it, already
 * formatted, in text_. text() prefixes that argument with "host:" and the kind's word, while
 * argument-free kinds ignore it. request_text produces the text for either alternative of a server
 * request.
 */
#include "quarnel/server/adb_host_command.h"

namespace quarnel {

namespace {

// Reached only for a value outside the enum, which then reads as "any".
const char* wait_transport_word(WaitForTransport t) {
  switch (t) {
    case WaitForTransport::Usb: return "usb";
    case WaitForTransport::Local: return "local";
    case WaitForTransport::Any: return "any";
  }
  return "any";
}

// A value outside the enum reads as "device".
const char* wait_state_word(WaitForState s) {
  switch (s) {
    case WaitForState::Device: return "device";
    case WaitForState::Recovery: return "recovery";
    case WaitForState::Sideload: return "sideload";
    case WaitForState::Bootloader: return "bootloader";
  }
  return "device";
}

}  // namespace

ADBHostCommand ADBHostCommand::connect(Ipv4SocketAddress address) {
  ADBHostCommand c(Kind::Connect);
  c.text_ = address.to_string();
  return c;
}

ADBHostCommand ADBHostCommand::disconnect(Ipv4SocketAddress address) {
  ADBHostCommand c(Kind::Disconnect);
  c.text_ = address.to_string();
  return c;
}

// The code comes first and the address after a colon, so text() yields
// "host:pair:<code>:<address>".
ADBHostCommand ADBHostCommand::pair(std::string code, Ipv4SocketAddress address) {
  ADBHostCommand c(Kind::Pair);
  c.text_ = std::move(code) + ":" + address.to_string();
  return c;
}

ADBHostCommand ADBHostCommand::transport_serial(std::string serial) {
  ADBHostCommand c(Kind::TransportSerial);
  c.text_ = std::move(serial);
  return c;
}

ADBHostCommand ADBHostCommand::transport_id(uint32_t id) {
  ADBHostCommand c(Kind::TransportId);
  c.text_ = std::to_string(id);
  return c;
}

ADBHostCommand ADBHostCommand::wait_for(WaitForTransport transport, WaitForState state) {
  ADBHostCommand c(Kind::WaitFor);
  // For example, Usb with Device gives "usb-device", which text() turns into
  // "host:wait-for-usb-device".
  c.text_ = std::string(wait_transport_word(transport)) + "-" + wait_state_word(state);
  return c;
}

// Kinds without an argument return fixed words; text_ is appended only for the six kinds whose
// factories fill it.
std::string ADBHostCommand::text() const {
  switch (kind_) {
    case Kind::Version: return "host:version";
    case Kind::Kill: return "host:kill";
    case Kind::Devices: return "host:devices";
    case Kind::DevicesLong: return "host:devices-l";
    case Kind::TrackDevices: return "host:track-devices";
    case Kind::HostFeatures: return "host:features";
    case Kind::Connect: return "host:connect:" + text_;
    case Kind::Disconnect: return "host:disconnect:" + text_;
    case Kind::Pair: return "host:pair:" + text_;
    case Kind::TransportAny: return "host:transport-any";
    case Kind::TransportSerial: return "host:transport:" + text_;
    case Kind::TransportId: return "host:transport-id:" + text_;
    case Kind::MDNSCheck: return "host:mdns:check";
    case Kind::MDNSServices: return "host:mdns:services";
    case Kind::ServerStatus: return "host:server-status";
    case Kind::ReconnectOffline: return "host:reconnect-offline";
    case Kind::WaitFor: return "host:wait-for-" + text_;
  }
  // Reached only for a kind outside the enum, which yields an empty request.
  return {};
}

std::string request_text(const ADBServerRequest& request) {
  // Both alternatives of the variant provide text(), so one generic lambda serves either.
  return std::visit([](const auto& command) { return command.text(); }, request);
}

}  // namespace quarnel
