/*
 * Drives the lockdown conversation on a single connection. start_session first reads
 * ProductVersion in plain text, then sends StartSession and switches that same connection to TLS.
 * start_service then asks for a service port on the session. Each request sends one dictionary and
 * reads exactly one reply. is_legacy_product_version turns the version reply into the legacy flag
 * that start_session returns for the later service TLS switch.
 */
#include "mobrix/services/lockdown.h"

#include <charconv>

#include "log.h"
#include "mobrix/pairing_file.h"
#include "mobrix/provider.h"
#include "mobrix/tls.h"
#include "support/compiler_quirks.h"

namespace mobrix {
namespace {

spdlog::logger& log() { return logger("mobrix::services::lockdown"); }

}  // namespace

// Only the text before the first "." is parsed. For example, "4.3.5" gives 4 (legacy), "+04" gives
// 4 (legacy), "17" gives 17 (not legacy, the whole string is used), ".1" is empty (false), "-3"
// fails the digit check (false), and "256.0" stops at 256 (false).
bool is_legacy_product_version(const plist::Value& version) {
  const std::string* text = version.as_string();
  if (!text) return false;
  std::string_view major(*text);
  major = major.substr(0, major.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  unsigned value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 keeps the unsigned value from overflowing on long digit runs, and it
    // enforces the 8-bit rule.
    if (value > 255) return false;
  }
  return value < 5;
}

// No request is sent here; the first traffic comes from get_value or start_session.
Task<LockdownClient> LockdownClient::connect(const MobrixProvider& provider) {
  auto connection = co_await provider.connect(LOCKDOWN_PORT);
  if (!connection) co_return unexpected(std::move(connection.error()));
  co_return LockdownClient(std::move(*connection));
}

Task<plist::Value> LockdownClient::get_value(std::optional<std::string> key,
                                             std::optional<std::string> domain) {
  plist::Dictionary request;
  // The connection's label goes into every GetValue and StartSession request.
  request.insert("Label", connection_.label());
  request.insert("Request", "GetValue");
  if (key) request.insert("Key", std::move(*key));
  if (domain) request.insert("Domain", std::move(*domain));
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return unexpected(std::move(reply.error()));
  // Only a missing "Value" key is an error; its type is not checked.
  plist::Value* value = reply->find("Value");
  if (!value)
    co_return unexpected(MobrixError::unexpected_response("missing Value in GetValue response"));
  co_return std::move(*value);
}

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<bool> LockdownClient::start_session(const PairingFile& pairing) {
  // Checked before any traffic, so a connection without a stream fails as NoEstablishedConnection
  // rather than as a send error.
  if (!connection_.has_socket()) {
    co_return unexpected(MobrixError::of(MobrixError::Kind::NoEstablishedConnection));
  }
  // A phone that cannot say its version is treated as a current one; the session goes on.
  bool legacy = false;
  // This GetValue travels in plain text on the same connection, before StartSession.
  if (auto version = co_await get_value("ProductVersion", std::nullopt)) {
    legacy = is_legacy_product_version(*version);
  }

  plist::Dictionary request;
  request.insert("Label", connection_.label());
  request.insert("Request", "StartSession");
  request.insert("HostID", pairing.host_id);
  request.insert("SystemBUID", pairing.system_buid);
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return unexpected(std::move(reply.error()));

  // Both a missing and a false EnableSessionSSL are rejected, with different messages, because the
  // session always continues with TLS.
  std::optional<bool> ssl = reply->find_bool("EnableSessionSSL");
  if (!ssl) {
    co_return unexpected(
        MobrixError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  }
  if (!*ssl) {
    co_return unexpected(
        MobrixError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  }
  // Reset when the key is absent, so an ID from an earlier session is not reported for this one.
  if (const std::string* id = reply->find_string("SessionID")) {
    session_id_ = *id;
  } else {
    session_id_.reset();
  }
  // TLS begins only after the StartSession reply has been fully read, so no plain bytes are left
  // behind.
  if (auto tls = co_await mobrix::start_session(connection_, pairing, legacy); !tls) {
    co_return unexpected(std::move(tls.error()));
  }
  // Returned so the caller can pass it on when the service connection switches to TLS.
  co_return legacy;
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<ServicePort> LockdownClient::start_service(std::string service,
                                                std::optional<plist::Bytes> escrow_bag) {
  // StartService carries no Label, unlike the other two requests.
  plist::Dictionary request;
  request.insert("Request", "StartService");
  request.insert("Service", std::move(service));
  if (escrow_bag) request.insert("EscrowBag", std::move(*escrow_bag));
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return unexpected(std::move(reply.error()));

  ServicePort result;
  // A missing or non-boolean EnableServiceSSL means a plain connection.
  result.ssl = reply->find_bool("EnableServiceSSL").value_or(false);
  std::optional<plist::Integer> port = reply->find_integer("Port");
  if (!port) {
    log().error("Response didn't contain an integer port");
    co_return unexpected(MobrixError::unexpected_response("missing Port in StartService response"));
  }
  // A negative Port fails here rather than being truncated.
  std::optional<std::uint64_t> value = port->as_unsigned();
  if (!value) {
    log().error("Port isn't an unsigned integer!");
    co_return unexpected(MobrixError::unexpected_response(
        "Port is not an unsigned integer in StartService response"));
  }
  // Only the low 16 bits name a port; the phone never sends more, and nothing checks it.
  result.port = static_cast<std::uint16_t>(*value & 0xFFFF);
  co_return result;
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

}  // namespace mobrix
