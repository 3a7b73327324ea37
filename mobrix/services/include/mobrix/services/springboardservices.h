// The springboard-services client ("com.apple.springboardservices"): home-screen icons as PNG
// bytes. Opened with MobrixService::connect<SpringboardServicesClient>(provider). One request
// at a time; after a failure the connection may hold half a reply, so open a new client.
#pragma once

#include <string>
#include <string_view>

#include "mobrix/async.h"
#include "mobrix/connection.h"
#include "mobrix/plist.h"

namespace mobrix {

class MobrixProvider;

class SpringboardServicesClient {
 public:
  static constexpr std::string_view service_name = "com.apple.springboardservices";

  static SpringboardServicesClient from_stream(Mobrix connection) {
    return SpringboardServicesClient(std::move(connection));
  }
  // MobrixService::connect<SpringboardServicesClient>.
  static Task<SpringboardServicesClient> connect(const MobrixProvider& provider);

  // Sends {"command": "getIconPNGData", "bundleId": bundle_id} and returns the reply's
  // "pngData" bytes as received (possibly empty; not checked to be a PNG). A reply without
  // data "pngData" is UnexpectedResponse("missing pngData in icon response").
  Task<plist::Bytes> get_icon_png_data(std::string bundle_id);

  Mobrix& connection() { return connection_; }

 private:
  explicit SpringboardServicesClient(Mobrix connection) : connection_(std::move(connection)) {}
  Mobrix connection_;
};

}  // namespace mobrix
