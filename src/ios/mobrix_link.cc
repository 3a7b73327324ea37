// The only file that speaks to the iOS device link's coroutines: keep it the one heavy file.
#include "ios/mobrix_link.h"

#include "mobrix/error.h"
#include "mobrix/provider.h"
#include "mobrix/usbmuxd.h"

namespace sweepio::ios {
namespace {

using asio::awaitable;

constexpr std::string_view kLabel = "sweepio";

std::string text_of(const mobrix::MobrixError& e) { return e.debug_text(); }

ConnectionType type_of(const mobrix::UsbmuxdConnectionType& t) {
  switch (t.kind) {
    case mobrix::UsbmuxdConnectionType::Kind::Usb: return ConnectionType::Usb;
    case mobrix::UsbmuxdConnectionType::Kind::Network: return ConnectionType::Network;
    default: return ConnectionType::Unknown;
  }
}

// Tag = device id, label "sweepio"; each of its requests opens its own usbmuxd connection.
mobrix::UsbmuxdProvider provider_for(const ListedDevice& d) {
  return mobrix::UsbmuxdProvider(mobrix::UsbmuxdAddr::default_addr(), d.device_id, d.udid,
                                 d.device_id, std::string(kLabel));
}

class MobrixLink final : public Link {
 public:
  awaitable<Result<std::vector<ListedDevice>>> list_devices() override {
    auto connection = co_await mobrix::UsbmuxdConnection::default_connection();
    if (!connection) co_return support::unexpected(text_of(connection.error()));
    auto devices = co_await connection->get_devices();
    if (!devices) co_return support::unexpected(text_of(devices.error()));
    std::vector<ListedDevice> out;
    out.reserve(devices->size());
    for (const auto& d : *devices) out.push_back(ListedDevice{d.udid, d.device_id, type_of(d.connection_type)});
    co_return out;
  }

  awaitable<NameAndVersion> read_name_and_version(const ListedDevice& device) override;
  awaitable<Result<std::vector<BrowseEntry>>> browse_user_apps(const ListedDevice& device) override;
  awaitable<Result<void>> uninstall(const ListedDevice& device, std::string bundle_id) override;
  awaitable<Result<std::unique_ptr<IconClient>>> open_springboard(const ListedDevice& device) override;
};

}  // namespace

std::shared_ptr<Link> make_mobrix_link() { return std::make_shared<MobrixLink>(); }

}  // namespace sweepio::ios

#include "ios/mobrix_services.inc"
