// The only file that speaks to the iOS device link's coroutines: keep it the one heavy file.
#include "ios/mobrix_link.h"

#include "mobrix/error.h"
#include "mobrix/provider.h"
#include "mobrix/services/installation_proxy.h"
#include "mobrix/services/lockdown.h"
#include "mobrix/services/service.h"
#include "mobrix/services/springboardservices.h"
#include "mobrix/usbmuxd.h"

namespace sweepio::ios {
namespace {

using asio::awaitable;

// Passed as the client label on every provider built here.
constexpr std::string_view kLabel = "sweepio";

// Every error that leaves this file is reduced to the error's debug text.
std::string text_of(const mobrix::MobrixError& e) { return e.debug_text(); }

// Any connection kind other than USB or network maps to Unknown.
ConnectionType type_of(const mobrix::UsbmuxdConnectionType& t) {
  switch (t.kind) {
    case mobrix::UsbmuxdConnectionType::Kind::Usb: return ConnectionType::Usb;
    case mobrix::UsbmuxdConnectionType::Kind::Network: return ConnectionType::Network;
    default: return ConnectionType::Unknown;
  }
}

// Tag = device id, label "sweepio"; each of its requests opens its own usbmuxd connection.
mobrix::UsbmuxdProvider provider_for(const ListedDevice& d) {
  // The device id fills both the id and the tag positions, and the udid comes from the listed
  // device.
  return mobrix::UsbmuxdProvider(mobrix::UsbmuxdAddr::default_addr(), d.device_id, d.udid,
                                 d.device_id, std::string(kLabel));
}

// Holds no state: each method builds what it needs from the ListedDevice it is given, so one
// instance serves all devices and calls.
class MobrixLink final : public Link {
 public:
  // Opens a fresh usbmuxd connection on every call, and that connection is dropped when the
  // coroutine returns. Devices keep the order usbmuxd gave them.
  awaitable<Result<std::vector<ListedDevice>>> list_devices() override {
    auto connection = co_await mobrix::UsbmuxdConnection::default_connection();
    if (!connection) co_return support::unexpected(text_of(connection.error()));
    auto devices = co_await connection->get_devices();
    if (!devices) co_return support::unexpected(text_of(devices.error()));
    std::vector<ListedDevice> out;
    out.reserve(devices->size());
    for (const auto& d : *devices)
      out.push_back(ListedDevice{d.udid, d.device_id, type_of(d.connection_type)});
    co_return out;
  }

  awaitable<NameAndVersion> read_name_and_version(const ListedDevice& device) override;
  awaitable<Result<std::vector<BrowseEntry>>> browse_user_apps(const ListedDevice& device) override;
  awaitable<Result<void>> uninstall(const ListedDevice& device, std::string bundle_id) override;
  awaitable<Result<std::unique_ptr<IconClient>>> open_springboard(
      const ListedDevice& device) override;
};

}  // namespace

// Shared so that every command task can hold the same stateless link.
std::shared_ptr<Link> make_mobrix_link() { return std::make_shared<MobrixLink>(); }

}  // namespace sweepio::ios

// The device services: lockdown values, the installation proxy and springboard services.

namespace sweepio::ios {
namespace {

namespace plist = mobrix::plist;

// The six attributes that the Browse asks for, in their order.
constexpr std::string_view kReturnAttributes[] = {
    "CFBundleIdentifier",         "CFBundleDisplayName", "CFBundleName",
    "CFBundleShortVersionString", "StaticDiskUsage",     "DynamicDiskUsage"};

// A failed request and a non-string value both give nothing; the error itself is discarded.
std::optional<std::string> text_value(const mobrix::Result<plist::Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// A non-dictionary entry gives nothing rather than an error. It keeps its place, so the output
// matches the browse result one for one.
BrowseEntry attrs_of(const plist::Value& entry) {
  const plist::Dictionary* d = entry.as_dictionary();
  if (!d) return std::nullopt;
  // Present only when the key holds a string.
  auto text = [d](std::string_view key) -> std::optional<std::string> {
    if (const std::string* s = d->find_string(key)) return *s;
    return std::nullopt;
  };
  // Present only when the key holds an integer, read through as_unsigned.
  auto size = [d](std::string_view key) -> std::optional<std::uint64_t> {
    const plist::Value* v = d->find(key);
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_unsigned();
  };
  // The field order follows the declaration of AppAttrs.
  return AppAttrs{text("CFBundleIdentifier"), text("CFBundleDisplayName"),
                  text("CFBundleName"),       text("CFBundleShortVersionString"),
                  size("StaticDiskUsage"),    size("DynamicDiskUsage")};
}

// Adapts the device link's springboard client to IconClient and owns that connection for the
// worker holding it.
class SpringboardIcons final : public IconClient {
 public:
  explicit SpringboardIcons(mobrix::SpringboardServicesClient client)
      : client_(std::move(client)) {}
  awaitable<Result<std::string>> get_icon_png_data(std::string bundle_id) override {
    auto png = co_await client_.get_icon_png_data(std::move(bundle_id));
    if (!png) co_return support::unexpected(text_of(png.error()));
    // The PNG bytes are copied into a std::string, one char per byte.
    co_return std::string(png->begin(), png->end());
  }

 private:
  mobrix::SpringboardServicesClient client_;
};

// Never fails. If the lockdown connection cannot be made, both values come back empty. The two
// gets are independent, so a failed name read still lets the version read run on the same
// connection.
awaitable<NameAndVersion> MobrixLink::read_name_and_version(const ListedDevice& device) {
  auto provider = provider_for(device);
  NameAndVersion out;
  auto lockdown = co_await mobrix::LockdownClient::connect(provider);
  if (!lockdown) co_return out;
  auto name = co_await lockdown->get_value(std::string("DeviceName"), std::nullopt);
  out.name = text_value(name);
  auto version = co_await lockdown->get_value(std::string("ProductVersion"), std::nullopt);
  out.version = text_value(version);
  co_return out;
}

awaitable<Result<std::vector<BrowseEntry>>> MobrixLink::browse_user_apps(
    const ListedDevice& device) {
  auto provider = provider_for(device);
  // Declared outside the inner scope so that the browsed values survive the client's close.
  std::vector<plist::Value> entries;
  {
    auto client =
        co_await mobrix::MobrixService::connect<mobrix::InstallationProxyClient>(provider);
    if (!client) co_return support::unexpected(text_of(client.error()));
    plist::Array attributes;
    // Requests exactly the attributes that attrs_of reads.
    for (auto name : kReturnAttributes) attributes.push_back(plist::Value(std::string(name)));
    plist::Dictionary options;
    // Limits the browse to user-installed apps.
    options.insert("ApplicationType", plist::Value("User"));
    options.insert("ReturnAttributes", plist::Value(std::move(attributes)));
    auto browsed = co_await client->browse(std::move(options));
    if (!browsed) co_return support::unexpected(text_of(browsed.error()));
    entries = std::move(*browsed);
  }  // the service connection closes here, before the entries are read
  std::vector<BrowseEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(attrs_of(e));
  co_return out;
}

// An error from either the connection or the uninstall request becomes the result; success carries
// no value.
awaitable<Result<void>> MobrixLink::uninstall(const ListedDevice& device, std::string bundle_id) {
  auto provider = provider_for(device);
  auto client = co_await mobrix::MobrixService::connect<mobrix::InstallationProxyClient>(provider);
  if (!client) co_return support::unexpected(text_of(client.error()));
  auto done = co_await client->uninstall(std::move(bundle_id));
  if (!done) co_return support::unexpected(text_of(done.error()));
  co_return Result<void>();
}

awaitable<Result<std::unique_ptr<IconClient>>> MobrixLink::open_springboard(
    const ListedDevice& device) {
  auto provider = provider_for(device);
  auto client =
      co_await mobrix::MobrixService::connect<mobrix::SpringboardServicesClient>(provider);
  if (!client) co_return support::unexpected(text_of(client.error()));
  // Converted to the base pointer so that the result has the interface's exact type.
  co_return std::unique_ptr<IconClient>(std::make_unique<SpringboardIcons>(std::move(*client)));
}

}  // namespace
}  // namespace sweepio::ios
