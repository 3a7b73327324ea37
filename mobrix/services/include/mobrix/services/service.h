// Opening a device service: lockdown starts it and names its port, then a second connection
// goes to that port (with TLS when lockdown asks for it) and becomes the client's.
//
// A client type C is a service client when it has
//   static constexpr std::string_view service_name;   e.g. "com.apple.springboardservices"
//   static C from_stream(Mobrix connection);
// and is opened with MobrixService::connect<C>(provider). Every call runs the whole sequence
// anew on new connections; the lockdown connection is closed before it returns.
#pragma once

#include <concepts>
#include <string_view>

#include "mobrix/async.h"
#include "mobrix/connection.h"

namespace mobrix {

class MobrixProvider;

template <class C>
concept ServiceClient = requires(Mobrix connection) {
  { C::service_name } -> std::convertible_to<std::string_view>;
  { C::from_stream(std::move(connection)) } -> std::same_as<C>;
};

struct MobrixService {
  // The ready service connection for `service_name`, in this order: lockdown connect, pairing
  // record, StartSession (with TLS), GetValue "UniqueDeviceID" (its failure is ignored),
  // StartService, connect to the service port, and TLS on it when asked (with a second, fresh
  // pairing record). The connection's udid is set from "UniqueDeviceID" when that was text.
  // The provider must outlive the task.
  static Task<Mobrix> connect_service(const MobrixProvider& provider,
                                      std::string_view service_name);

  template <ServiceClient C>
  static Task<C> connect(const MobrixProvider& provider) {
    auto connection = co_await connect_service(provider, C::service_name);
    if (!connection) co_return unexpected(std::move(connection.error()));
    co_return C::from_stream(std::move(*connection));
  }
};

}  // namespace mobrix
