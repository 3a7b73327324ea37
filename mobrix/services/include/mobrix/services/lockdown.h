// The lockdown client: the phone's values, sessions and the starting of device services, over
// one connection to device port 62078.
//
// Requests are property-list dictionaries whose keys go out in a fixed order:
//   GetValue      Label, Request, [Key], [Domain]
//   StartSession  Label, Request, HostID, SystemBUID   (then TLS on the same connection)
//   StartService  Request, Service, [EscrowBag]        (no Label)
// One request at a time, one reply each. Every operation is a coroutine on the awaiting
// coroutine's executor; the client must outlive the operation (await it at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mobrix/async.h"
#include "mobrix/connection.h"
#include "mobrix/plist.h"

namespace mobrix {

class MobrixProvider;
struct PairingFile;

inline constexpr std::uint16_t LOCKDOWN_PORT = 62078;

// The device port of a started service, and whether its connection must switch to TLS.
struct ServicePort {
  std::uint16_t port = 0;
  bool ssl = false;
  bool operator==(const ServicePort&) const = default;
};

class LockdownClient {
 public:
  // Connects to LOCKDOWN_PORT through the provider; sends nothing. The provider's error is
  // returned unchanged.
  static Task<LockdownClient> connect(const MobrixProvider& provider);

  explicit LockdownClient(Mobrix connection) : connection_(std::move(connection)) {}

  // "GetValue": the reply's "Value", whatever its type. A failed GetValue leaves the client
  // usable for the next request.
  Task<plist::Value> get_value(std::optional<std::string> key, std::optional<std::string> domain);

  // Reads "ProductVersion" (plain), sends "StartSession" with the record's HostID and
  // SystemBUID, and switches the connection to TLS. Returns `legacy` (iOS below 5), to be
  // passed on when a service connection switches to TLS. `pairing` must outlive the task.
  Task<bool> start_session(const PairingFile& pairing);

  // "StartService" for `service`: its port (the low 16 bits of the reply's "Port") and whether
  // it wants TLS ("EnableServiceSSL" true).
  Task<ServicePort> start_service(std::string service,
                                  std::optional<plist::Bytes> escrow_bag = std::nullopt);

  // The "SessionID" text of the last successful StartSession, if it held one.
  const std::optional<std::string>& session_id() const { return session_id_; }
  Mobrix& connection() { return connection_; }

 private:
  Mobrix connection_;
  std::optional<std::string> session_id_;
};

// The legacy rule on a "ProductVersion" value: true when it is text whose part before the
// first "." is an unsigned 8-bit decimal ("+" allowed, leading zeros allowed) below 5.
bool is_legacy_product_version(const plist::Value& version);

}  // namespace mobrix
