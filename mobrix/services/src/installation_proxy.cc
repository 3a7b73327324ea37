/*
 * Carries out the installation-proxy exchanges over the client's one connection. browse sends a
 * Browse request, then reads replies and appends each reply's CurrentList entries until one
 * reports Complete or lacks the list. uninstall sends Uninstall and hands the reading to
 * wait_for_completion. That loop checks each reply for ErrorDescription first, then
 * PercentComplete, then Status. Every read or send failure ends the exchange at once with that
 * error.
 */
#include "mobrix/services/installation_proxy.h"

#include "log.h"
#include "mobrix/provider.h"
#include "mobrix/services/service.h"
#include "support/compiler_quirks.h"

namespace mobrix {
namespace {

spdlog::logger& log() { return logger("mobrix::services::installation_proxy"); }

}  // namespace

// The same path as MobrixService::connect: a full lockdown open, then from_stream on the service
// connection.
Task<InstallationProxyClient> InstallationProxyClient::connect(const MobrixProvider& provider) {
  return MobrixService::connect<InstallationProxyClient>(provider);
}

Task<std::vector<plist::Value>> InstallationProxyClient::browse(
    std::optional<plist::Dictionary> options) {
  plist::Dictionary request;
  request.insert("Command", "Browse");
  // Absent options become an empty dictionary, so the ClientOptions key is sent in every case.
  request.insert("ClientOptions", options ? std::move(*options) : plist::Dictionary{});
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  std::vector<plist::Value> entries;
  for (;;) {
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return unexpected(std::move(reply.error()));
    // A missing or non-array CurrentList ends browse successfully, before Status is read. A final
    // Complete reply that carries no CurrentList therefore also returns here, with the warning.
    plist::Value* list = reply->find("CurrentList");
    if (!list || !list->is_array()) {
      log().warn("browse didn't contain current list");
      co_return entries;
    }
    // No reserve per reply: an exact reserve each time moves every earlier entry again, and a
    // phone may send one entry per reply; the vector's own growth keeps the whole list linear.
    for (plist::Value& item : *list->as_array()) entries.push_back(std::move(item));
    // Status is checked after that reply's entries are appended, so the entries of the Complete
    // reply are kept. Replies of 300 and 200 entries, the second one Complete, return 500.
    const std::string* status = reply->find_string("Status");
    if (status && *status == "Complete") co_return entries;
  }
}

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
Task<void> InstallationProxyClient::uninstall(std::string bundle_id,
                                              std::optional<plist::Value> options) {
  plist::Dictionary request;
  request.insert("Command", "Uninstall");
  request.insert("ApplicationIdentifier", std::move(bundle_id));
  request.insert("ClientOptions",
                 options ? std::move(*options) : plist::Value(plist::Dictionary{}));
  if (auto sent = co_await connection_.send_plist(std::move(request)); !sent) {
    co_return unexpected(std::move(sent.error()));
  }
  // The callback does nothing, so progress values are read and dropped.
  co_return co_await wait_for_completion([](std::uint64_t) -> asio::awaitable<void> { co_return; });
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

Task<void> InstallationProxyClient::wait_for_completion(ProgressCallback progress) {
  for (;;) {
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return unexpected(std::move(reply.error()));
    // ErrorDescription is checked before Status, so a reply carrying both fails.
    if (const std::string* description = reply->find_string("ErrorDescription")) {
      co_return unexpected(MobrixError::installation_proxy(
          InstallationProxyError(InstallationProxyError::Kind::OperationFailed, *description)));
    }
    if (auto percent = reply->find_integer("PercentComplete")) {
      // Values that as_unsigned cannot produce are skipped, and so is an empty callback. The
      // callback is awaited before the next reply is read.
      if (auto value = percent->as_unsigned(); value && progress) co_await progress(*value);
    }
    const std::string* status = reply->find_string("Status");
    // Any other reply keeps the loop reading; only an error, an ErrorDescription or a Complete
    // status ends it.
    if (status && *status == "Complete") co_return Result<void>{};
  }
}

}  // namespace mobrix
