// Operations of the device interface that this device does not offer yet.
#include "quarnel/server_device/adb_server_device.h"

namespace quarnel {

namespace {
// Each stub below fails with a request_failed error whose text names the operation, e.g. "stat is
// not supported yet". It opens no connection and ignores its arguments.
ADBError not_supported(const char* operation) {
  return ADBError::request_failed(std::string(operation) + " is not supported yet");
}
}  // namespace

// The error comes back through support::unexpected, so callers get a failed Result rather than an
// exception, whatever the method's return type.
Result<SyncStat> ADBServerDevice::stat(std::string_view) { return support::unexpected(not_supported("stat")); }
Result<void> ADBServerDevice::pull(std::string_view, ByteSink&) { return support::unexpected(not_supported("pull")); }
Result<void> ADBServerDevice::push(ByteSource&, std::string_view) { return support::unexpected(not_supported("push")); }
Result<std::vector<SyncDirEntry>> ADBServerDevice::list(std::string_view) { return support::unexpected(not_supported("list")); }
// The name passed is the method's own name, so enable_verity and disable_verity appear with their
// underscores in the message.
Result<void> ADBServerDevice::reboot(RebootType) { return support::unexpected(not_supported("reboot")); }
Result<std::vector<RemountInfo>> ADBServerDevice::remount() { return support::unexpected(not_supported("remount")); }
Result<void> ADBServerDevice::root() { return support::unexpected(not_supported("root")); }
Result<void> ADBServerDevice::install(const std::string&, std::optional<std::string_view>) { return support::unexpected(not_supported("install")); }
Result<void> ADBServerDevice::uninstall(std::string_view, std::optional<std::string_view>) { return support::unexpected(not_supported("uninstall")); }
Result<void> ADBServerDevice::enable_verity() { return support::unexpected(not_supported("enable_verity")); }
Result<void> ADBServerDevice::disable_verity() { return support::unexpected(not_supported("disable_verity")); }

}  // namespace quarnel
