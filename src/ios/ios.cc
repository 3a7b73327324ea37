/*
 * Carries out the iOS commands over a Link, and resolves the udid afresh through find_provider
 * before each device operation. Icon fetching emits cached icons at once, then queues the misses
 * for coroutine workers. The workers share one WorkerContext on the caller's strand, and each
 * holds its own springboard connection. A process-wide generation counter lets a newer icon
 * request halt the workers of an older one.
 */
#include "ios/ios.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "phones/icon_cache.h"
#include "phones/orderings.h"
#include "support/compiler_quirks.h"

namespace sweepio::ios {

using asio::awaitable;

// A failed listing passes its error through unchanged; no match gives the error text
// "DeviceNotFound".
awaitable<Result<ListedDevice>> find_provider(Link& link, std::string udid) {
  auto devices = co_await link.list_devices();
  if (!devices) co_return support::unexpected(devices.error());
  for (auto& d : *devices)
    if (d.udid == udid) co_return std::move(d);
  co_return support::unexpected(std::string("DeviceNotFound"));
}

// Only USB devices become phones. A missing name or version becomes an empty text, so a phone with
// no version reads "iOS " with a trailing space.
awaitable<Result<std::vector<Phone>>> list_ios_phones(Link& link) {
  auto devices = co_await link.list_devices();
  if (!devices) co_return support::unexpected(devices.error());
  std::vector<Phone> phones;
  for (const auto& d : *devices) {
    if (d.connection_type != ConnectionType::Usb) continue;
    NameAndVersion values = co_await link.read_name_and_version(d);
    phones.push_back(Phone{d.udid, values.name.value_or(""), "iOS " + values.version.value_or(""),
                           "ios", std::nullopt});
  }
  co_return phones;
}

// Entries without a non-empty identifier are dropped. The name falls back from display name to
// bundle name to the identifier, skipping empty texts: a display name "" and a bundle name "Notes"
// give "Notes". Missing sizes count as 0.
std::optional<PhoneApp> ios_app(const BrowseEntry& entry) {
  if (!entry) return std::nullopt;
  const AppAttrs& a = *entry;
  PhoneApp app;
  app.bundle_id = a.identifier.value_or("");
  if (app.bundle_id.empty()) return std::nullopt;
  if (a.display_name && !a.display_name->empty())
    app.name = *a.display_name;
  else if (a.bundle_name && !a.bundle_name->empty())
    app.name = *a.bundle_name;
  else
    app.name = app.bundle_id;
  app.version = a.short_version.value_or("");
  app.app_bytes = a.static_usage.value_or(0);
  app.data_bytes = a.dynamic_usage.value_or(0);
  return app;
}

awaitable<Result<std::vector<PhoneApp>>> list_ios_apps(Link& link, std::string udid) {
  auto device = co_await find_provider(link, std::move(udid));
  if (!device) co_return support::unexpected(device.error());
  auto entries = co_await link.browse_user_apps(*device);
  if (!entries) co_return support::unexpected(entries.error());
  std::vector<PhoneApp> apps;
  apps.reserve(entries->size());
  for (const auto& e : *entries)
    if (auto app = ios_app(e)) apps.push_back(std::move(*app));
  sort_by_size(apps);
  co_return apps;
}

awaitable<Result<void>> uninstall_ios_app(Link& link, std::string udid, std::string bundle_id) {
  auto device = co_await find_provider(link, std::move(udid));
  if (!device) co_return support::unexpected(device.error());
  co_return co_await link.uninstall(*device, std::move(bundle_id));
}

// A function-local static, created once and shared by every request in the process.
std::atomic<std::uint64_t>& icon_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

namespace {

struct IconJob {
  const std::string* bundle_id;  // owned by the request, which outlives its workers
  std::optional<std::filesystem::path> cache_path;
};

// Shared by the workers of one request.
struct WorkerContext {
  Link& link;
  ListedDevice device;
  std::uint64_t generation;
  std::shared_ptr<AppHandle> app;
  std::string udid;
  std::mutex mutex;
  std::deque<IconJob> jobs;  // guarded by mutex

  // An empty queue gives nothing, which ends the calling worker.
  std::optional<IconJob> take() {
    std::lock_guard lock(mutex);
    if (jobs.empty()) return std::nullopt;
    IconJob job = jobs.front();
    jobs.pop_front();
    return job;
  }
};

// The event text is built once, from the PNG bytes, and moved to the host.
void emit_icon(AppHandle& app, const std::string& udid, const std::string& bundle_id,
               std::string_view png) {
  app.emit("app-icon", png_icon_event_json(udid, bundle_id, png));
}

// A worker that cannot open its connection ends silently and leaves the queue to the others. The
// generation check runs only between jobs, so a fetch already under way still finishes and emits
// after a newer request has begun.
awaitable<void> icon_worker(WorkerContext& ctx) {
  try {
    auto client = co_await ctx.link.open_springboard(ctx.device);
    if (!client) co_return;
    while (icon_generation().load() == ctx.generation) {
      auto job = ctx.take();
      if (!job) break;
      auto png = co_await (*client)->get_icon_png_data(*job->bundle_id);
      if (!png) {
        // One reconnection and one more try; the new connection serves the rest of the queue.
        auto fresh = co_await ctx.link.open_springboard(ctx.device);
        // A failed reconnection ends the worker and loses the job it held; a second failed fetch
        // only skips that job.
        if (!fresh) co_return;
        *client = std::move(*fresh);
        png = co_await (*client)->get_icon_png_data(*job->bundle_id);
        if (!png) continue;
      }
      // An empty PNG is neither emitted nor cached.
      if (png->empty()) continue;
      emit_icon(*ctx.app, ctx.udid, *job->bundle_id, *png);
      if (job->cache_path) write_cached_icon(*job->cache_path, *png);
    }
  } catch (...) {
    // A worker reports nothing; the other workers go on with the queue.
  }
}

}  // namespace

SUPPORT_GCC_COROUTINE_FRAME_QUIRK_BEGIN
awaitable<Result<void>> fetch_icons(Link& link, std::shared_ptr<AppHandle> app, std::string udid,
                                    std::vector<std::string> bundle_ids,
                                    std::vector<std::string> versions,
                                    std::optional<std::filesystem::path> cache_folder,
                                    int workers) {
  // fetch_add returns the old value, so this is the new one: with the counter at 3, generation is
  // 4, and workers holding 3 stop.
  std::uint64_t generation = icon_generation().fetch_add(1) + 1;
  std::deque<IconJob> jobs;
  for (size_t i = 0; i < bundle_ids.size(); ++i) {
    if (!cache_folder) {
      jobs.push_back(IconJob{&bundle_ids[i], std::nullopt});
      continue;
    }
    // A versions list shorter than bundle_ids gives the remaining ids an empty version.
    const std::string& version = i < versions.size() ? versions[i] : std::string();
    auto path = icon_cache_path(*cache_folder, bundle_ids[i], version);
    if (auto bytes = read_cached_icon(path)) {
      emit_icon(*app, udid, bundle_ids[i], *bytes);
    } else {
      jobs.push_back(IconJob{&bundle_ids[i], std::move(path)});
    }
  }
  // When every icon is cached, success comes back without resolving the device, so an unknown udid
  // goes unreported.
  if (jobs.empty()) co_return Result<void>();
  if (cache_folder) make_icon_cache_folder(*cache_folder);
  auto device = co_await find_provider(link, udid);
  if (!device) co_return support::unexpected(device.error());

  // ctx, the bundle ids its jobs point into and the timer all live in this frame; the wait below
  // keeps the frame alive until every worker has ended.
  WorkerContext ctx{link, std::move(*device), generation, app, udid, {}, std::move(jobs)};
  // The workers share this task's strand: they interleave at their waits and never run at once.
  // The join is a count of ended workers and a timer that the last one cancels.
  auto executor = co_await asio::this_coro::executor;
  // It expires at the far end of time, so the wait can only finish by cancel.
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  int running = workers;
  for (int i = 0; i < workers; ++i) {
    asio::co_spawn(executor, icon_worker(ctx), [&running, &all_ended](std::exception_ptr) {
      if (--running == 0) all_ended.cancel();
    });
  }
  // Wait errors are ignored and the wait is repeated until the count reaches zero. With workers at
  // 0 the loop never runs and the queued jobs go unfetched.
  while (running > 0) {
    std::error_code ec;
    co_await all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Result<void>();
}
SUPPORT_GCC_COROUTINE_FRAME_QUIRK_END

}  // namespace sweepio::ios
