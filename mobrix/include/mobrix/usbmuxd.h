// The usbmuxd client: where usbmuxd listens, one connection to it carrying one request and
// its reply, and the device list.
//
// usbmuxd's protocol: every request and reply is a 16-byte header of four little-endian u32
// fields (size = 16 + body length, version 1, message type 8, tag) followed by a property
// list; requests are written as XML, replies may be XML or binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobrix/address.h"
#include "mobrix/async.h"
#include "mobrix/error.h"
#include "mobrix/plist.h"

namespace mobrix {

class DeviceSocket;
class Mobrix;
struct PairingFile;

// Where usbmuxd listens. On Linux usbmuxd serves a Unix-domain socket, /var/run/usbmuxd; the
// variable USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port" with an IP literal host)
// points the program elsewhere, such as at a test's loopback port.
class UsbmuxdAddr {
 public:
  enum class Kind : std::uint8_t { TcpSocket, UnixSocket, Invalid };
  static constexpr std::string_view kDefaultUnixPath = "/var/run/usbmuxd";
  static constexpr std::uint16_t kDefaultTcpPort = 27015;
  static constexpr std::string_view kEnvironmentVariable = "USBMUXD_SOCKET_ADDRESS";

  static UsbmuxdAddr tcp(SocketAddress address);
  static UsbmuxdAddr unix_socket(std::string path);
  // The environment variable's address when it is set, else /var/run/usbmuxd. A value that
  // does not parse gives an Invalid address, whose connections fail with a Socket error
  // naming the variable.
  static UsbmuxdAddr default_addr();
  // Parses a value of USBMUXD_SOCKET_ADDRESS; Invalid when it is malformed.
  static UsbmuxdAddr parse(std::string_view text);

  Kind kind() const { return kind_; }
  const SocketAddress& socket_address() const { return tcp_; }  // TcpSocket
  const std::string& path() const { return text_; }  // UnixSocket; the bad text for Invalid
  // TcpSocket(127.0.0.1:27015), UnixSocket("/var/run/usbmuxd"), Invalid("...")
  std::string debug_text() const;
  bool operator==(const UsbmuxdAddr&) const = default;

 private:
  Kind kind_ = Kind::UnixSocket;
  SocketAddress tcp_;
  std::string text_;
};

// How a listed device is attached.
struct UsbmuxdConnectionType {
  enum class Kind : std::uint8_t { Usb, Network, Unknown };
  Kind kind = Kind::Usb;
  IpAddress address;  // Network
  std::string text;   // Unknown: the reported text
  // Usb, Network(192.168.1.5), Unknown("usb")
  std::string debug_text() const;
  bool operator==(const UsbmuxdConnectionType&) const = default;
};

// The reply records of "ListDevices", as read strictly from the reply dictionary.
struct DeviceProperties {
  std::string connection_type;                               // "ConnectionType"
  std::optional<std::vector<std::uint8_t>> network_address;  // "NetworkAddress"
  std::string serial_number;                                 // "SerialNumber"
};
struct DeviceListEntry {
  std::uint32_t device_id = 0;  // "DeviceID"
  DeviceProperties properties;  // "Properties"
};

struct UsbmuxdDevice {
  UsbmuxdConnectionType connection_type;
  std::string udid;  // "SerialNumber", as received
  std::uint32_t device_id = 0;

  // Fails with UnexpectedResponse for a network entry without a usable address (and logs a
  // warning to mobrix::usbmuxd::des).
  static Result<UsbmuxdDevice> from_list_entry(const DeviceListEntry& entry);
  bool operator==(const UsbmuxdDevice&) const = default;
};

// Reads a "ListDevices" reply. Any violation of its shape is a Plist error naming it.
Result<std::vector<DeviceListEntry>> read_device_list(const plist::Dictionary& reply);

// One open connection to usbmuxd. Lives for one request and its reply; dropping it closes
// the stream (drop it before the io_context it was opened on). One operation at a time; it
// may move between threads between operations.
class UsbmuxdConnection {
 public:
  // Connects to UsbmuxdAddr::default_addr() with tag 0.
  static Task<UsbmuxdConnection> default_connection();
  static Task<UsbmuxdConnection> connect(UsbmuxdAddr addr, std::uint32_t tag);
  UsbmuxdConnection(std::unique_ptr<DeviceSocket> socket, std::uint32_t tag);
  UsbmuxdConnection();  // no socket: every operation fails with NoEstablishedConnection
  ~UsbmuxdConnection();
  UsbmuxdConnection(UsbmuxdConnection&&) noexcept;
  UsbmuxdConnection& operator=(UsbmuxdConnection&&) noexcept;

  std::uint32_t tag() const { return tag_; }

  // Sends one request (version 1, message type 8, this connection's tag).
  Task<void> write_packet(plist::Dictionary body);
  // Reads one reply's body dictionary.
  Task<plist::Dictionary> read_packet();

  // "ListDevices": the devices in the reply's order; entries that cannot be converted are
  // left out.
  Task<std::vector<UsbmuxdDevice>> get_devices();
  // "Connect" to `port` on device `device_id`. On success this connection's stream becomes
  // the returned device connection (labelled `label`) and this object is left empty.
  Task<Mobrix> connect_to_device(std::uint32_t device_id, std::uint16_t port, std::string label);
  // "ReadPairRecord" for `udid`.
  Task<PairingFile> get_pair_record(std::string udid);

 private:
  std::unique_ptr<DeviceSocket> socket_;
  std::uint32_t tag_ = 0;
};

}  // namespace mobrix
