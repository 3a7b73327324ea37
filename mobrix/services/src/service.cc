#include "mobrix/services/service.h"

#include <optional>
#include <string>

#include "mobrix/pairing_file.h"
#include "mobrix/provider.h"
#include "mobrix/services/lockdown.h"
#include "mobrix/tls.h"

namespace mobrix {

Task<Mobrix> MobrixService::connect_service(const MobrixProvider& provider,
                                            std::string_view service_name) {
  std::string service(service_name);  // the caller's view need not outlive the first await
  auto lockdown = co_await LockdownClient::connect(provider);
  if (!lockdown) co_return unexpected(std::move(lockdown.error()));

  bool legacy = false;
  {
    // The record lives only as long as the session step needs it.
    auto pairing = co_await provider.get_pairing_file();
    if (!pairing) co_return unexpected(std::move(pairing.error()));
    auto session = co_await lockdown->start_session(*pairing);
    if (!session) co_return unexpected(std::move(session.error()));
    legacy = *session;
  }

  std::optional<std::string> udid;
  if (auto value = co_await lockdown->get_value("UniqueDeviceID", std::nullopt)) {
    if (const std::string* text = value->as_string()) udid = *text;
  }

  auto port = co_await lockdown->start_service(std::move(service));
  if (!port) co_return unexpected(std::move(port.error()));

  auto connection = co_await provider.connect(port->port);
  if (!connection) co_return unexpected(std::move(connection.error()));

  if (port->ssl) {
    auto pairing = co_await provider.get_pairing_file();
    if (!pairing) co_return unexpected(std::move(pairing.error()));
    auto tls = co_await start_session(*connection, *pairing, legacy);
    if (!tls) co_return unexpected(std::move(tls.error()));
  }
  if (udid) connection->set_udid(std::move(*udid));
  // The lockdown client goes out of scope here, closing its connection; no request ends the
  // session.
  co_return std::move(*connection);
}

}  // namespace mobrix
