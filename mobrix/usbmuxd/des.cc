// The "ListDevices" reply records and their conversion into UsbmuxdDevice.
#include <cstdio>

#include "log.h"
#include "mobrix/usbmuxd.h"
#include "plist_error.h"

namespace mobrix {
namespace {

// Reads the ListDevices reply into DeviceListEntry values and converts each entry into a
// UsbmuxdDevice. read_device_list checks the shape of every entry and ignores unknown keys. On any
// fault it fails the whole reply with a plist shape error naming the entry index. from_list_entry
// maps the connection type string to Usb, Network with an IP address decoded from Linux- or
// BSD-layout socket address bytes, or Unknown, and logs a warning for each network address it
// cannot use. Its errors affect one entry only, because get_devices drops the entries that fail.
spdlog::logger& des_log() {
  static spdlog::logger& log = logger("mobrix::usbmuxd::des");
  return log;
}

// Two uppercase hex digits of the low byte. For example, 30 gives "1E" and 23 gives "17", as in
// the expected warnings.
std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

// Appends the location to the message, for example "missing field "SerialNumber" in DeviceList
// entry 1".
MobrixError shape(const std::string& where, const std::string& what) {
  return plist_shape_error(what + " in " + where);
}

// Scans every key, so key order does not matter, and each known key must have the expected type.
// ConnectionType and SerialNumber are required and checked after the scan, so a type error is
// reported before a missing field. NetworkAddress is optional.
Result<DeviceProperties> read_properties(const plist::Dictionary& d, const std::string& where) {
  DeviceProperties p;
  bool have_type = false, have_serial = false;
  for (const auto& [key, value] : d) {
    if (key == "ConnectionType") {
      if (!value.is_string())
        return unexpected(shape(where, "invalid type for \"ConnectionType\", expected a string"));
      p.connection_type = *value.as_string();
      have_type = true;
    } else if (key == "NetworkAddress") {
      if (!value.is_data())
        return unexpected(shape(where, "invalid type for \"NetworkAddress\", expected data"));
      p.network_address = *value.as_data();
    } else if (key == "SerialNumber") {
      if (!value.is_string())
        return unexpected(shape(where, "invalid type for \"SerialNumber\", expected a string"));
      p.serial_number = *value.as_string();
      have_serial = true;
    }
  }
  if (!have_type) return unexpected(shape(where, "missing field \"ConnectionType\""));
  if (!have_serial) return unexpected(shape(where, "missing field \"SerialNumber\""));
  return p;
}

}  // namespace

Result<std::vector<DeviceListEntry>> read_device_list(const plist::Dictionary& reply) {
  const plist::Value* list = reply.find("DeviceList");
  if (!list) return unexpected(plist_shape_error("missing field \"DeviceList\""));
  if (!list->is_array())
    return unexpected(plist_shape_error("invalid type for \"DeviceList\", expected an array"));
  std::vector<DeviceListEntry> entries;
  entries.reserve(list->as_array()->size());
  std::size_t index = 0;
  for (const plist::Value& item : *list->as_array()) {
    // Counts from 0 over every item and is used only in error messages.
    std::string where = "DeviceList entry " + std::to_string(index++);
    const plist::Dictionary* d = item.as_dictionary();
    if (!d) return unexpected(shape(where, "invalid type, expected a dictionary"));
    DeviceListEntry entry;
    bool have_id = false, have_properties = false;
    for (const auto& [key, value] : *d) {
      if (key == "DeviceID") {
        auto id = value.as_unsigned();
        if (!value.is_integer())
          return unexpected(shape(where, "invalid type for \"DeviceID\", expected an integer"));
        // A negative integer has no unsigned value, and anything above 4294967295 does not fit the
        // 32-bit id. Both fail with the integer's own text, for example -1 or 4294967296.
        if (!id || *id > 0xFFFFFFFFu)
          return unexpected(shape(where, "invalid value " + value.as_integer()->to_string() +
                                             " for \"DeviceID\", expected 0 to 4294967295"));
        entry.device_id = static_cast<std::uint32_t>(*id);
        have_id = true;
      } else if (key == "Properties") {
        const plist::Dictionary* p = value.as_dictionary();
        if (!p)
          return unexpected(shape(where, "invalid type for \"Properties\", expected a dictionary"));
        auto properties = read_properties(*p, where);
        // The property error already names the entry, because where was passed down.
        if (!properties) return unexpected(properties.error());
        entry.properties = std::move(*properties);
        have_properties = true;
      }
    }
    // Presence is checked only after the scan, so a bad DeviceID or Properties value is reported
    // before a missing field.
    if (!have_id) return unexpected(shape(where, "missing field \"DeviceID\""));
    if (!have_properties) return unexpected(shape(where, "missing field \"Properties\""));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string UsbmuxdConnectionType::debug_text() const {
  switch (kind) {
    case Kind::Usb: return "Usb";
    case Kind::Network: return "Network(" + address.to_string() + ")";
    case Kind::Unknown: return "Unknown(" + debug_quoted(text) + ")";
  }
  return {};
}

Result<UsbmuxdDevice> UsbmuxdDevice::from_list_entry(const DeviceListEntry& entry) {
  UsbmuxdConnectionType type;
  const std::string& ct = entry.properties.connection_type;
  // Only the exact strings USB and Network are recognized. Any other string, including lowercase
  // "usb" or an empty one, becomes Unknown with that text and still succeeds.
  if (ct == "USB") {
    type.kind = UsbmuxdConnectionType::Kind::Usb;
  } else if (ct == "Network") {
    const auto& address = entry.properties.network_address;
    if (!address) {
      des_log().warn("Device is network attached, but has no network info");
      return unexpected(
          MobrixError::unexpected_response("network device missing NetworkAddress field"));
    }
    const std::vector<std::uint8_t>& b = *address;
    // Eight bytes are the least needed before the family bytes are examined. A 7-byte address
    // fails here, whatever its family.
    if (b.size() < 8) {
      des_log().warn("Device address bytes len < 8");
      return unexpected(
          MobrixError::unexpected_response("network address too short, expected at least 8 bytes"));
    }
    auto unknown = [&](std::uint8_t family) {
      type.kind = UsbmuxdConnectionType::Kind::Unknown;
      type.text = "Network " + hex2(family);
    };
    // The socket address comes with the family first as a 16-bit little-endian number
    // (Linux), or with a one-byte length first and a one-byte family second (BSD, macOS).
    bool v4 = b[0] == 2 || (b[0] == 16 && b[1] == 2);
    bool v6 = b[0] == 23 || (b[0] == 28 && b[1] == 23);
    if (v4) {
      if (b.size() < 16) {
        des_log().warn("IPv4 address is less than 16 bytes");
        return unexpected(
            MobrixError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
      }
      type.kind = UsbmuxdConnectionType::Kind::Network;
      // In both layouts the IPv4 address follows the two family bytes and the two port bytes, at
      // offset 4.
      type.address = IpAddress::v4_from(&b[4]);
    } else if (v6) {
      if (b.size() < 28) {
        des_log().warn("IPv6 address is less than 28 bytes");
        return unexpected(
            MobrixError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
      }
      type.kind = UsbmuxdConnectionType::Kind::Network;
      // The 16 address bytes start at offset 8, after family, port and flow information, as in a
      // sockaddr_in6.
      type.address = IpAddress::v6_from(&b[8]);
    } else if (b[0] == 16) {
      des_log().warn("Expected IPv4 family ({}) but got {} for length 0x10", hex2(2), hex2(b[1]));
      unknown(b[1]);
    } else if (b[0] == 28) {
      des_log().warn("Expected IPv6 family ({}) but got {} for length 0x1C", hex2(23), hex2(b[1]));
      unknown(b[1]);
    } else {
      des_log().warn("Unknown IP address protocol: {}", hex2(b[0]));
      // Neither a known family nor a known length byte, so the first byte is the one reported.
      unknown(b[0]);
    }
  } else {
    type.kind = UsbmuxdConnectionType::Kind::Unknown;
    type.text = ct;
  }
  des_log().debug("Connection type: {}", type.debug_text());
  return UsbmuxdDevice{std::move(type), entry.properties.serial_number, entry.device_id};
}

}  // namespace mobrix
