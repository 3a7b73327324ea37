// The seam between the core's iOS operations and the iOS device link: the device list and the
// few service exchanges the commands make. Every failure is the error's debug text.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/expected.h"

namespace sweepio::ios {

template <class T>
using Result = support::expected<T, std::string>;

enum class ConnectionType { Usb, Network, Unknown };

// One entry of usbmuxd's device list; also all the core needs to build its provider.
struct ListedDevice {
  std::string udid;
  std::uint32_t device_id = 0;
  ConnectionType connection_type = ConnectionType::Unknown;
};

// The attributes of one Browse entry that the core reads. A text is present only when the
// value was a string, a size only when it was an integer within the u64 range.
struct AppAttrs {
  std::optional<std::string> identifier;       // CFBundleIdentifier
  std::optional<std::string> display_name;     // CFBundleDisplayName
  std::optional<std::string> bundle_name;      // CFBundleName
  std::optional<std::string> short_version;    // CFBundleShortVersionString
  std::optional<std::uint64_t> static_usage;   // StaticDiskUsage
  std::optional<std::uint64_t> dynamic_usage;  // DynamicDiskUsage
};
// One Browse entry: nothing when it was not a dictionary.
using BrowseEntry = std::optional<AppAttrs>;

// One springboard-services connection; used by one icon worker only.
class IconClient {
 public:
  virtual ~IconClient() = default;
  virtual asio::awaitable<Result<std::string>> get_icon_png_data(std::string bundle_id) = 0;
};

struct NameAndVersion {
  std::optional<std::string> name;     // "DeviceName" when it was text
  std::optional<std::string> version;  // "ProductVersion" when it was text
};

class Link {
 public:
  virtual ~Link() = default;
  // A new usbmuxd connection, "ListDevices", connection dropped.
  virtual asio::awaitable<Result<std::vector<ListedDevice>>> list_devices() = 0;
  // Plain lockdown (no session): "DeviceName" then "ProductVersion"; a failed connection or
  // request leaves the value out.
  virtual asio::awaitable<NameAndVersion> read_name_and_version(const ListedDevice& device) = 0;
  // Opens the installation proxy, browses user apps with the six attributes, closes it.
  virtual asio::awaitable<Result<std::vector<BrowseEntry>>> browse_user_apps(
      const ListedDevice& device) = 0;
  // Opens the installation proxy, uninstalls and waits for "Complete", closes it.
  virtual asio::awaitable<Result<void>> uninstall(const ListedDevice& device,
                                                  std::string bundle_id) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<IconClient>>> open_springboard(
      const ListedDevice& device) = 0;
};

}  // namespace sweepio::ios
