// The parts of USB descriptors that decide which interface speaks ADB, apart from libusb so
// that the choice can be tested on made-up descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {

struct EndpointDescriptor {
  uint8_t address = 0;     // bit 0x80 set: device to host (IN)
  uint8_t attributes = 0;  // & 3 == 2: bulk
  uint16_t max_packet_size = 0;
};

struct AltSetting {
  uint8_t interface_number = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

// One configuration: its interfaces, each a list of alternate settings. A configuration whose
// descriptor could not be read is nullopt in the lists below.
using ConfigDescriptor = std::vector<std::vector<AltSetting>>;
using DeviceConfigs = std::vector<std::optional<ConfigDescriptor>>;

// One bulk endpoint of the ADB interface.
struct Endpoint {
  uint8_t iface = 0;
  uint8_t address = 0;
  size_t max_packet_size = 0;
  std::string debug() const;
};

// Whether a setting makes its device an Android phone in the device list: class 0xFF,
// subclass 0x42, or class 0xDC, subclass 0x02; protocol 1 either way.
bool is_adb_setting(const AltSetting& setting);
bool has_adb_interface(const DeviceConfigs& configs);

// The bulk IN and OUT endpoints of the 0xFF/0x42/1 interface, walking in descriptor order and
// stopping once both directions are seen (a later one of the same direction replaces the
// earlier). Endpoints with a max packet size of 0 cannot carry a message and do not count.
// Returns (read, write), or nullopt when a direction is missing.
std::optional<std::pair<Endpoint, Endpoint>> select_adb_endpoints(const DeviceConfigs& configs);

}  // namespace quarnel
