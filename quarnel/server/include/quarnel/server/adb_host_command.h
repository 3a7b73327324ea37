// The requests addressed to the ADB server itself, and what goes over a server connection.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quarnel/adb_local_command.h"
#include "quarnel/server/socket_address.h"

namespace quarnel {

// wait_for joins one word from each of these enums with "-".
enum class WaitForTransport { Usb, Local, Any };
enum class WaitForState { Device, Recovery, Sideload, Bootloader };

class ADBHostCommand {
 public:
  // Each kind selects the request word in text(). Only Connect, Disconnect, Pair, TransportSerial,
  // TransportId and WaitFor also use text_.
  enum class Kind {
    Version,
    Kill,
    Devices,
    DevicesLong,
    TrackDevices,
    HostFeatures,
    Connect,
    Disconnect,
    Pair,
    TransportAny,
    TransportSerial,
    TransportId,
    MDNSCheck,
    MDNSServices,
    ServerStatus,
    ReconnectOffline,
    WaitFor,
  };

  static ADBHostCommand version() { return ADBHostCommand(Kind::Version); }
  static ADBHostCommand kill() { return ADBHostCommand(Kind::Kill); }
  static ADBHostCommand devices() { return ADBHostCommand(Kind::Devices); }
  static ADBHostCommand devices_long() { return ADBHostCommand(Kind::DevicesLong); }
  static ADBHostCommand track_devices() { return ADBHostCommand(Kind::TrackDevices); }
  static ADBHostCommand host_features() { return ADBHostCommand(Kind::HostFeatures); }
  static ADBHostCommand connect(Ipv4SocketAddress address);
  static ADBHostCommand disconnect(Ipv4SocketAddress address);
  static ADBHostCommand pair(std::string code, Ipv4SocketAddress address);
  static ADBHostCommand transport_any() { return ADBHostCommand(Kind::TransportAny); }
  static ADBHostCommand transport_serial(std::string serial);
  static ADBHostCommand transport_id(uint32_t id);
  static ADBHostCommand mdns_check() { return ADBHostCommand(Kind::MDNSCheck); }
  static ADBHostCommand mdns_services() { return ADBHostCommand(Kind::MDNSServices); }
  static ADBHostCommand server_status() { return ADBHostCommand(Kind::ServerStatus); }
  static ADBHostCommand reconnect_offline() { return ADBHostCommand(Kind::ReconnectOffline); }
  static ADBHostCommand wait_for(WaitForTransport transport, WaitForState state);

  // The kind as chosen by the factory that built this command.
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  // The constructor is private, so every command comes from a factory. Argument-free kinds keep
  // text_ empty.
  explicit ADBHostCommand(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Filled only by the factories that take an argument; text() appends it after the kind's prefix.
  std::string text_;  // argument already rendered, for the kinds that take one
};

// One request over a server connection: to the server, or (after a transport selection) to
// the phone's daemon.
using ADBServerRequest = std::variant<ADBHostCommand, ADBLocalCommand>;

// The request text of whichever alternative the variant holds.
std::string request_text(const ADBServerRequest& request);

}  // namespace quarnel
