// The operations whose bodies the device interface gives every kind of device.
#include "quarnel/adb_device.h"

namespace quarnel {

Result<std::optional<AdbStatExtendedResponse>> ADBDevice::stat_extended(std::string_view) {
  return support::unexpected(ADBError::request_failed("stat_extended is not supported yet"));
}

Result<std::vector<uint8_t>> ADBDevice::run_activity(std::string_view, std::string_view) {
  return support::unexpected(ADBError::request_failed("run_activity is not supported yet"));
}

}  // namespace quarnel
