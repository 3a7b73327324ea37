// The installation-proxy client ("com.apple.mobile.installation_proxy"): lists the installed
// apps ("Browse") and removes one ("Uninstall"). Opened with
// MobrixService::connect<InstallationProxyClient>(provider); one exchange at a time; dropping
// the client closes its connection (no closing request is sent).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobrix/async.h"
#include "mobrix/connection.h"
#include "mobrix/plist.h"

namespace mobrix {

class MobrixProvider;

class InstallationProxyClient {
 public:
  static constexpr std::string_view service_name = "com.apple.mobile.installation_proxy";

  static InstallationProxyClient from_stream(Mobrix connection) {
    return InstallationProxyClient(std::move(connection));
  }
  // MobrixService::connect<InstallationProxyClient>.
  static Task<InstallationProxyClient> connect(const MobrixProvider& provider);

  // Receives each "PercentComplete" value; awaited before the next reply is read.
  using ProgressCallback = std::function<asio::awaitable<void>(std::uint64_t)>;

  // Sends {"Command": "Browse", "ClientOptions": options or {}} and gathers the entries of
  // every "CurrentList" until "Status" is "Complete" (or a reply has no "CurrentList" array,
  // which ends it with the entries so far and a warning). Entries come in the order received,
  // of whatever type the phone sent. A failure discards what was gathered.
  Task<std::vector<plist::Value>> browse(std::optional<plist::Dictionary> options = std::nullopt);

  // Sends {"Command": "Uninstall", "ApplicationIdentifier": bundle_id, "ClientOptions":
  // options or {}} and waits for completion (progress ignored). Success only after the phone
  // says "Complete"; a phone "ErrorDescription" gives InstallationProxy(OperationFailed(...)).
  Task<void> uninstall(std::string bundle_id, std::optional<plist::Value> options = std::nullopt);

  // Reads replies until "ErrorDescription" (text: failure), or "Status" "Complete" (success),
  // handing each "PercentComplete" from 0 to 2^64-1 to `progress` on the way.
  Task<void> wait_for_completion(ProgressCallback progress);

  Mobrix& connection() { return connection_; }

 private:
  explicit InstallationProxyClient(Mobrix connection) : connection_(std::move(connection)) {}
  Mobrix connection_;
};

}  // namespace mobrix
