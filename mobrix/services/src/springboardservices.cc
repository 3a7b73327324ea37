/*
 * Opens the springboard service through MobrixService::connect and asks it for an app's icon: one
 * request dictionary with the command and bundle id goes out, and the reply's pngData bytes come
 * back.
 */
#include "mobrix/services/springboardservices.h"

#include "mobrix/provider.h"
#include "mobrix/services/service.h"

namespace mobrix {

Task<SpringboardServicesClient> SpringboardServicesClient::connect(const MobrixProvider& provider) {
  return MobrixService::connect<SpringboardServicesClient>(provider);
}

Task<plist::Bytes> SpringboardServicesClient::get_icon_png_data(std::string bundle_id) {
  plist::Dictionary request;
  request.insert("command", "getIconPNGData");
  request.insert("bundleId", std::move(bundle_id));
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return unexpected(std::move(reply.error()));
  plist::Value* data = reply->find("pngData");
  // A pngData of any type other than data, such as a string, is treated as missing.
  if (!data || !data->is_data()) {
    co_return unexpected(MobrixError::unexpected_response("missing pngData in icon response"));
  }
  co_return plist::Bytes(*data->as_data());
}

}  // namespace mobrix
