// Android phones attached to USB, found by their ADB interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

struct USBDeviceInfo {
  // Manufacturer and product strings joined by a blank ("Unknown" for each one the device does
  // not give); "Unknown device" when the device cannot be opened.
  std::string description;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Every attached device with an ADB interface (class 0xFF/0x42 or 0xDC/0x02, protocol 1), in
// libusb's order, one entry per device. No USB bus at all gives an empty list. Blocking.
Result<std::vector<USBDeviceInfo>> find_usb_devices();

}  // namespace quarnel
