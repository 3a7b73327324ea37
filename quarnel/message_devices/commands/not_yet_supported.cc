// Operations of the device interface that this device does not offer yet.
#include "quarnel/adb_message_device.h"

namespace quarnel {

namespace {
// Each operation below fails at once with "<operation> is not supported yet" and never contacts
// the phone.
ADBError not_supported(const char* operation) {
  return ADBError::request_failed(std::string(operation) + " is not supported yet");
}
}  // namespace

// Every entry point returns this error whatever its arguments.
Result<std::string> ADBMessageDevice::forward(std::string_view, std::string_view) { return support::unexpected(not_supported("forward")); }
Result<void> ADBMessageDevice::forward_remove(std::string_view) { return support::unexpected(not_supported("forward_remove")); }
Result<void> ADBMessageDevice::forward_remove_all() { return support::unexpected(not_supported("forward_remove_all")); }
Result<void> ADBMessageDevice::reverse(std::string_view, std::string_view) { return support::unexpected(not_supported("reverse")); }
Result<void> ADBMessageDevice::reverse_remove(std::string_view) { return support::unexpected(not_supported("reverse_remove")); }
Result<void> ADBMessageDevice::reverse_remove_all() { return support::unexpected(not_supported("reverse_remove_all")); }

}  // namespace quarnel
