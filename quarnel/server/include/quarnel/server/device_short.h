// The ADB server's device list: one line per phone, "serial<TAB>state".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

enum class DeviceState {
  Offline,
  Device,
  NoDevice,
  Authorizing,
  Unauthorized,
  Connecting,
  NoPerm,
  Detached,
  Bootloader,
  Host,
  Recovery,
  Sideload,
  Rescue,
};

// The server's word for the state: "offline", "device", "no device", ...
const char* device_state_text(DeviceState state);

// ASCII-lower-cases `word` and matches one of the 13 words; `UnknownDeviceState` with the
// lower-cased word otherwise.
Result<DeviceState> parse_device_state(std::string_view word);

struct DeviceShort {
  std::string identifier;
  DeviceState state = DeviceState::Offline;

  // One line of the list. A phone the server may not open for lack of USB permission is
  // listed as "no permissions (...); see [...]" in place of a state word: that line reads as
  // `NoPerm`, so it does not hide the other phones.
  static Result<DeviceShort> from_line(std::span<const uint8_t> line);

  friend bool operator==(const DeviceShort&, const DeviceShort&) = default;
};

// The whole reply body of "host:devices": lines up to the first empty one.
Result<std::vector<DeviceShort>> parse_device_list(std::span<const uint8_t> body);

}  // namespace quarnel
