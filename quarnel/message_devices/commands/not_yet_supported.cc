// Operations of the device interface that this device does not offer yet.
#include "quarnel/adb_message_device.h"

namespace quarnel {

namespace {
ADBError not_supported(const char* operation) {
  return ADBError::request_failed(std::string(operation) + " is not supported yet");
}
}  // namespace

Result<SyncStat> ADBMessageDevice::stat(std::string_view) { return support::unexpected(not_supported("stat")); }
Result<void> ADBMessageDevice::pull(std::string_view, ByteSink&) { return support::unexpected(not_supported("pull")); }
Result<void> ADBMessageDevice::push(ByteSource&, std::string_view) { return support::unexpected(not_supported("push")); }
Result<std::vector<SyncDirEntry>> ADBMessageDevice::list(std::string_view) { return support::unexpected(not_supported("list")); }
Result<void> ADBMessageDevice::reboot(RebootType) { return support::unexpected(not_supported("reboot")); }
Result<std::vector<RemountInfo>> ADBMessageDevice::remount() { return support::unexpected(not_supported("remount")); }
Result<void> ADBMessageDevice::root() { return support::unexpected(not_supported("root")); }
Result<void> ADBMessageDevice::install(const std::string&, std::optional<std::string_view>) { return support::unexpected(not_supported("install")); }
Result<void> ADBMessageDevice::uninstall(std::string_view, std::optional<std::string_view>) { return support::unexpected(not_supported("uninstall")); }
Result<void> ADBMessageDevice::enable_verity() { return support::unexpected(not_supported("enable_verity")); }
Result<void> ADBMessageDevice::disable_verity() { return support::unexpected(not_supported("disable_verity")); }

}  // namespace quarnel
