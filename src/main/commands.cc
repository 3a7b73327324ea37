/*
 * Dispatches the page's commands by name through a fixed table and answers each call once.
 * open_store runs and is answered on the calling thread. Every other command becomes a coroutine
 * on its own strand and owns its call through a Task. Handlers branch on is_android_udid: Android
 * work runs through run_blocking with a bridge made inside the job, and iOS work awaits the ios
 * functions on the strand.
 */
#include "main/commands.h"

#include <malloc.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "android/android.h"
#include "ios/ios.h"
#include "main/store_link.h"
#include "phones/icon_cache.h"
#include "phones/records.h"

namespace sweepio {
namespace {

using asio::awaitable;
template <class T>
using Result = support::expected<T, std::string>;

// Owns one call for the life of its coroutine; the responder is shared with the spawn's completion
// handler.
struct Task {
  std::shared_ptr<Services> services;
  Call call;
  std::shared_ptr<OnceResponder> responder;
};

// Returns true once it has rejected, which tells the caller to stop; a success leaves the
// responder untouched.
template <class T>
bool answer_error(OnceResponder& r, const support::expected<T, std::string>& v) {
  if (v) return false;
  r.reject_text(v.error());
  return true;
}

void answer_json(OnceResponder& r, const support::expected<std::string, std::string>& json) {
  if (json)
    r.resolve(*json);
  else
    r.reject_text(json.error());
}

awaitable<void> list_devices(Task& t) {
  Services& s = *t.services;
  auto ios_phones = co_await ios::list_ios_phones(*s.ios);
  // Copied so that the job carries its own factory; each run makes a fresh bridge.
  auto make_bridge = s.new_bridge;
  // Jobs are named locals: g++ 12 mishandles temporaries that live across a co_await.
  auto job = [make_bridge] {
    auto bridge = make_bridge();
    return android::list_android_phones(*bridge);
  };
  auto android_phones = co_await run_blocking(*s.runtime, std::move(job));
  // The call is rejected only when both platforms fail, with both texts joined. When only one side
  // fails, its error is dropped and the other side's phones are answered.
  if (!ios_phones && !android_phones) {
    t.responder->reject_text("iOS: " + ios_phones.error() + "; Android: " + android_phones.error());
    co_return;
  }
  std::vector<Phone> phones;
  if (ios_phones) phones = std::move(*ios_phones);
  if (android_phones)
    for (auto& p : *android_phones) phones.push_back(std::move(p));
  answer_json(*t.responder, serialize_phones(std::move(phones)));
}

awaitable<void> list_apps(Task& t) {
  auto udid = host::arg_text(args_of(t.call), "udid");
  if (answer_error(*t.responder, udid)) co_return;
  Services& s = *t.services;
  Result<std::vector<PhoneApp>> apps;
  // The udid alone picks the platform: Android listing runs as a blocking job, and iOS listing
  // runs on this strand.
  if (is_android_udid(*udid)) {
    auto make_bridge = s.new_bridge;
    auto job = [make_bridge, id = *udid] {
      auto bridge = make_bridge();
      return android::list_android_apps(*bridge, id);
    };
    apps = co_await run_blocking(*s.runtime, std::move(job));
  } else {
    apps = co_await ios::list_ios_apps(*s.ios, *udid);
  }
  if (answer_error(*t.responder, apps)) co_return;
  answer_json(*t.responder, serialize_apps(std::move(*apps)));
}

awaitable<void> uninstall_app(Task& t) {
  auto udid = host::arg_text(args_of(t.call), "udid");
  if (answer_error(*t.responder, udid)) co_return;
  auto bundle_id = host::arg_text(args_of(t.call), "bundleId");
  if (answer_error(*t.responder, bundle_id)) co_return;
  Services& s = *t.services;
  Result<void> done;
  if (is_android_udid(*udid)) {
    auto make_bridge = s.new_bridge;
    auto job = [make_bridge, id = *udid, pkg = *bundle_id] {
      auto bridge = make_bridge();
      return android::uninstall_android_app(*bridge, id, pkg);
    };
    done = co_await run_blocking(*s.runtime, std::move(job));
  } else {
    done = co_await ios::uninstall_ios_app(*s.ios, *udid, *bundle_id);
  }
  if (answer_error(*t.responder, done)) co_return;
  t.responder->resolve("null");
}

awaitable<void> app_icons(Task& t) {
  auto udid = host::arg_text(args_of(t.call), "udid");
  if (answer_error(*t.responder, udid)) co_return;
  auto bundle_ids = host::arg_text_list(args_of(t.call), "bundleIds");
  if (answer_error(*t.responder, bundle_ids)) co_return;
  auto versions = host::arg_optional_text_list(args_of(t.call), "versions");
  if (answer_error(*t.responder, versions)) co_return;
  // Arguments are still checked for Android udids, but no icons are fetched and the call succeeds
  // at once.
  if (is_android_udid(*udid)) {
    t.responder->resolve("null");
    co_return;
  }
  std::optional<std::filesystem::path> folder;
  // Without an app handle or a resolvable cache folder, icons are fetched without caching.
  if (t.call.app)
    if (auto dir = t.call.app->app_cache_dir()) folder = icon_cache_folder(*dir);
  // Missing versions become an empty list, so every cache path is built with an empty version.
  auto done = co_await ios::fetch_icons(*t.services->ios, t.call.app, *udid, std::move(*bundle_ids),
                                        versions->value_or(std::vector<std::string>()), folder);
  if (answer_error(*t.responder, done)) co_return;
  t.responder->resolve("null");
}

using Command = awaitable<void> (*)(Task&);

// Takes the Task by value, so the call lives in this frame for the whole command; an escaping
// exception becomes a rejection.
awaitable<void> run_task(Task t, Command command) {
  try {
    co_await command(t);
  } catch (const std::exception& e) {
    t.responder->reject_text(std::string("internal error: ") + e.what());
  } catch (...) {
    t.responder->reject_text("internal error");
  }
}

// The commands the page can call. open_store has no task: it is answered at once.
struct Entry {
  std::string_view name;
  Command command;
};
// A null command marks an entry that invoke_handler answers synchronously.
constexpr Entry kCommands[] = {
    {"list_devices", list_devices},   {"list_apps", list_apps}, {"app_icons", app_icons},
    {"uninstall_app", uninstall_app}, {"open_store", nullptr},
};

const Entry* find_command(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

void OnceResponder::reject_text(std::string_view text) {
  if (auto r = take()) r->reject(json_string(text));
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// Returns false only for an unknown command name, and leaves that call unanswered here.
bool invoke_handler(const std::shared_ptr<Services>& services, Call call) {
  const Entry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  const Command command = entry->command;
  if (command == nullptr) {  // open_store
    OnceResponder responder(std::move(call.responder));
    auto url = host::arg_text(args_of(call), "url");
    if (!url) {
      responder.reject_text(url.error());
      return true;
    }
    auto opened = open_store(*url, services->store_opener);
    if (opened)
      responder.resolve("null");
    else
      responder.reject_text(opened.error());
    return true;
  }
  auto responder = std::make_shared<OnceResponder>(std::move(call.responder));
  Task task{services, std::move(call), responder};
  // Each call gets a new strand, so commands can run in parallel while the icon workers of one
  // call stay serialized on it.
  auto strand = asio::make_strand(services->runtime->tasks());
  // Answer even when the task dies with an exception: detached would drop it silently.
  asio::co_spawn(strand, run_task(std::move(task), command), [responder](std::exception_ptr e) {
    if (e) responder->reject_text("internal error");
  });
  return true;
}

// Allocations of 4 MiB (4 << 20) or more are served by mmap, and free memory above 16 MiB at the
// heap's top is returned to the system. Setting these values fixes glibc's otherwise adaptive
// thresholds.
void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace sweepio
