#include "android/quarnel_bridge.h"

#include "quarnel/adb_device.h"
#include "quarnel/adb_message_device.h"
#include "quarnel/server/adb_server.h"
#include "quarnel/server/host_feature.h"
#include "quarnel/server_device/adb_server_device.h"
#include "quarnel/usb_devices.h"

namespace sweepio::android {
namespace {

// Collects the shell output of a quarnel device into the caller's string, up to
// kMaxShellOutputBytes; past it the write fails, which ends the command.
class StringSink final : public quarnel::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  quarnel::IoResult write_all(std::span<const uint8_t> data) override {
    if (data.size() > kMaxShellOutputBytes - out_.size()) {
      overflowed_ = true;
      return support::unexpected(
          quarnel::IoError::make(quarnel::IoErrorKind::Other, std::string(kShellOutputTooLong)));
    }
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  bool overflowed() const { return overflowed_; }

 private:
  std::string& out_;
  bool overflowed_ = false;
};

class QuarnelDevice final : public Device {
 public:
  // `server` is the same device when it is reached through the ADB server, else null.
  // `max_command` is the phone's own limit on a command line.
  QuarnelDevice(std::unique_ptr<quarnel::ADBDevice> device, quarnel::ADBServerDevice* server,
                size_t max_command)
      : device_(std::move(device)), server_(server), max_command_(max_command) {}
  size_t max_command_bytes() const override { return max_command_; }
  Result<void> shell_command(const std::string& command, std::string& output) override {
    // Asked first: the device keeps the list and chooses the protocol by the same answer.
    bool framed = server_ && speaks_shell_v2();
    StringSink sink(output);
    auto status = device_->shell_command(command, &sink, nullptr);
    if (sink.overflowed()) return support::unexpected(std::string(kShellOutputTooLong));
    if (!status) return support::unexpected(status.error().display());
    // With the shell protocol every command ends with its exit status; a stream that ends
    // without one was cut short (the phone went away). On USB a lost connection already fails
    // the call; a plain server shell gives no sign at all.
    if (framed && !status->has_value()) return support::unexpected(std::string(kShellCutShort));
    return {};
  }

 private:
  bool speaks_shell_v2() {
    auto features = server_->host_features();
    if (!features) return false;
    for (quarnel::HostFeature f : *features)
      if (f == quarnel::HostFeature::ShellV2) return true;
    return false;
  }

  std::unique_ptr<quarnel::ADBDevice> device_;
  quarnel::ADBServerDevice* server_;
  size_t max_command_;
};

class QuarnelBridge final : public Bridge {
 public:
  QuarnelBridge() {
    auto address = quarnel::default_server_address();
    if (address)
      address_ = *address;
    else
      address_error_ = address.error().display();
  }

  bool probe_server(std::chrono::milliseconds timeout) override {
    // A bad ANDROID_ADB_SERVER_PORT is reported by the server path, not hidden by USB.
    if (address_error_) return true;
    return quarnel::server_reachable(address_, timeout);
  }

  Result<std::vector<ServerEntry>> server_devices() override {
    if (address_error_) return support::unexpected(*address_error_);
    quarnel::ADBServer server(address_);
    auto list = server.devices();
    if (!list) return support::unexpected(list.error().display());
    std::vector<ServerEntry> entries;
    for (const auto& d : *list) {
      ServerState state = ServerState::Other;
      if (d.state == quarnel::DeviceState::Device)
        state = ServerState::Ready;
      else if (d.state == quarnel::DeviceState::Authorizing ||
               d.state == quarnel::DeviceState::Unauthorized)
        state = ServerState::NotAllowed;
      entries.push_back(ServerEntry{d.identifier, state});
    }
    return entries;
  }

  std::unique_ptr<Device> server_device(const std::string& serial) override {
    auto device = std::make_unique<quarnel::ADBServerDevice>(serial, address_);
    quarnel::ADBServerDevice* server = device.get();
    return std::make_unique<QuarnelDevice>(std::move(device), server,
                                           Device::kAnyPhoneCommandBytes);
  }

  Result<std::vector<UsbPhone>> find_usb_devices() override;
  Result<std::unique_ptr<Device>> open_usb(std::uint16_t vendor_id, std::uint16_t product_id,
                                           std::filesystem::path key_file) override;

 private:
  quarnel::Ipv4SocketAddress address_;
  std::optional<std::string> address_error_;
};

}  // namespace

std::unique_ptr<Bridge> make_quarnel_bridge() { return std::make_unique<QuarnelBridge>(); }

}  // namespace sweepio::android

// Direct USB through the bridge client's libusb discovery and message device.

namespace sweepio::android {
namespace {

Result<std::vector<UsbPhone>> QuarnelBridge::find_usb_devices() {
  auto found = quarnel::find_usb_devices();
  if (!found) return support::unexpected(found.error().display());
  std::vector<UsbPhone> phones;
  phones.reserve(found->size());
  for (const auto& d : *found) phones.push_back(UsbPhone{d.description, d.vendor_id, d.product_id});
  return phones;
}

Result<std::unique_ptr<Device>> QuarnelBridge::open_usb(std::uint16_t vendor_id,
                                                        std::uint16_t product_id,
                                                        std::filesystem::path key_file) {
  auto device = quarnel::ADBMessageDevice::open(vendor_id, product_id, key_file.string());
  if (!device) return support::unexpected(device.error().display());
  size_t payload = (*device)->max_payload();
  size_t max_command = payload > Device::kServiceOverhead ? payload - Device::kServiceOverhead : 0;
  return std::unique_ptr<Device>(
      std::make_unique<QuarnelDevice>(std::move(*device), nullptr, max_command));
}

}  // namespace
}  // namespace sweepio::android
