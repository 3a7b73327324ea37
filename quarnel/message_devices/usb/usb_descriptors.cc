#include "message_devices/usb/usb_descriptors.h"

namespace quarnel {

std::string Endpoint::debug() const {
  return "Endpoint { iface: " + std::to_string(iface) + ", address: " + std::to_string(address) +
         ", max_packet_size: " + std::to_string(max_packet_size) + " }";
}

bool is_adb_setting(const AltSetting& s) {
  if (s.interface_protocol != 1) return false;
  return (s.interface_class == 0xFF && s.interface_subclass == 0x42) ||
         (s.interface_class == 0xDC && s.interface_subclass == 0x02);
}

bool has_adb_interface(const DeviceConfigs& configs) {
  for (const auto& config : configs) {
    if (!config) continue;
    for (const auto& iface : *config)
      for (const auto& setting : iface)
        if (is_adb_setting(setting)) return true;
  }
  return false;
}

std::optional<std::pair<Endpoint, Endpoint>> select_adb_endpoints(const DeviceConfigs& configs) {
  std::optional<Endpoint> in, out;
  for (const auto& config : configs) {
    if (!config) continue;
    for (const auto& iface : *config) {
      for (const auto& s : iface) {
        if (s.interface_class != 0xFF || s.interface_subclass != 0x42 || s.interface_protocol != 1)
          continue;
        for (const auto& ep : s.endpoints) {
          // attributes & 3 == 2 keeps bulk endpoints only. in and out may come from different
          // settings or interfaces, and each Endpoint keeps its own interface number for claiming.
          if ((ep.attributes & 3) != 2 || ep.max_packet_size == 0) continue;
          Endpoint e{s.interface_number, ep.address, ep.max_packet_size};
          if (ep.address & 0x80)
            in = e;
          else
            out = e;
          if (in && out) return std::make_pair(*in, *out);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace quarnel
