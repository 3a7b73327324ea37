// Test doubles: a stand-in host that records answers and events, and fake device seams.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ostream>
#include "android/bridge.h"
#include "ios/link.h"
#include "main/call.h"
#include "phones/records.h"
#include "testkit/patience.h"

namespace sweepio::testing {

// Collects every answer of every call it made, and every event.
class StandInHost {
 public:
  // The first answer a call received: ok is true for resolve and false for reject, and json is the
  // text it carried.
  struct Answer {
    bool ok = false;
    std::string json;
  };

  // Passes each resolve or reject to the host under its call's index. Destroying it marks that
  // call done, so a wait on a call dropped without an answer returns early instead of running out
  // its limit.
  class RecordingResponder : public Responder {
   public:
    RecordingResponder(StandInHost* host, size_t index) : host_(host), index_(index) {}
    ~RecordingResponder() override { host_->dropped(index_); }
    void resolve(std::string json) override { host_->answer(index_, true, std::move(json)); }
    void reject(std::string json) override { host_->answer(index_, false, std::move(json)); }

   private:
    StandInHost* host_;
    size_t index_;
  };

  // The one app handle that every call of this host shares. Events are appended under the host's
  // mutex, and the cache folder is whatever the test put in cache_dir.
  class App : public AppHandle {
   public:
    explicit App(StandInHost* host) : host_(host) {}
    void emit(std::string_view event, std::string json) override {
      std::lock_guard lock(host_->mutex_);
      host_->events_.emplace_back(std::string(event), std::move(json));
    }
    std::optional<std::filesystem::path> app_cache_dir() override { return host_->cache_dir; }

   private:
    StandInHost* host_;
  };

  // The App keeps a raw pointer back to this host, and every Call made here holds that App.
  StandInHost() : app_(std::make_shared<App>(this)) {}

  // A call for the dispatcher; its answers are recorded under the returned index.
  Call call(std::string command, std::optional<nlohmann::json> args, size_t* index) {
    // Slots in answers_ and counts_ are reserved under the lock. This gives concurrent calls
    // distinct indexes, and the returned index stays valid for wait and answer_count.
    std::lock_guard lock(mutex_);
    *index = answers_.size();
    answers_.emplace_back();
    counts_.push_back(0);
    Call c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.app = app_;
    c.responder = std::make_unique<RecordingResponder>(this, *index);
    return c;
  }

  // Waits (bounded) for the call's answer.
  std::optional<Answer> wait(size_t index, std::chrono::milliseconds limit = testkit::long_wait()) {
    std::unique_lock lock(mutex_);
    // Wakes on the first answer or when the responder is destroyed. Returns nothing if the limit
    // passes first.
    if (!cv_.wait_for(lock, limit, [&] { return counts_[index] > 0 || done_[index]; }))
      return std::nullopt;
    // Done but never answered means the responder was destroyed without resolving or rejecting.
    if (counts_[index] == 0) return std::nullopt;
    return answers_[index];
  }

  // Counts every resolve and reject, so a test can check that a call was answered exactly once.
  int answer_count(size_t index) {
    std::lock_guard lock(mutex_);
    return counts_[index];
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<std::filesystem::path> cache_dir;

 private:
  void answer(size_t index, bool ok, std::string json) {
    std::lock_guard lock(mutex_);
    // Only the first answer is kept, and later ones only raise the count. For example, a resolve
    // followed by a reject keeps the resolve's Answer with a count of 2.
    if (counts_[index]++ == 0) answers_[index] = Answer{ok, std::move(json)};
    cv_.notify_all();
  }
  void dropped(size_t index) {
    std::lock_guard lock(mutex_);
    done_[index] = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<int> counts_;
  // Indexed by call, with an entry only once a responder has been destroyed or a wait has looked
  // it up.
  std::map<size_t, bool> done_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::shared_ptr<App> app_;
};

// A scripted Android phone: answers commands from a table, records what it was asked.
class FakeAndroidDevice : public android::Device {
 public:
  using Script = std::function<android::Result<std::string>(const std::string&)>;
  // The log and its mutex are borrowed pointers; log may be null to skip logging. With no mutex,
  // pushes to the log are unguarded.
  FakeAndroidDevice(Script script, std::vector<std::string>* log, std::mutex* log_mutex = nullptr,
                    size_t max_command = android::Device::kAnyPhoneCommandBytes)
      : script_(std::move(script)), log_(log), log_mutex_(log_mutex), max_command_(max_command) {}
  size_t max_command_bytes() const override { return max_command_; }
  android::Result<void> shell_command(const std::string& command, std::string& output) override {
    // Every command given is logged, as sent; one past the limit then fails, as the server or
    // the link ends on it.
    if (log_) {
      // A default unique_lock owns nothing, so it locks only when a mutex was given.
      std::unique_lock<std::mutex> lock;
      if (log_mutex_) lock = std::unique_lock(*log_mutex_);
      log_->push_back(command);
    }
    if (command.size() > max_command_) return support::unexpected(std::string("connection reset"));
    auto r = script_(command);
    if (!r) return support::unexpected(r.error());
    // Appends to output rather than replacing it.
    output += *r;
    return {};
  }

 private:
  Script script_;
  std::vector<std::string>* log_;
  std::mutex* log_mutex_;
  size_t max_command_;
};

// Public fields the test sets to choose what each seam returns. Every device it opens gets its own
// copy of the current script and shares this bridge's command log, mutex and command limit.
class FakeBridge : public android::Bridge {
 public:
  bool server_up = false;
  android::Result<std::vector<android::ServerEntry>> server_list =
      std::vector<android::ServerEntry>{};
  android::Result<std::vector<android::UsbPhone>> usb_list = std::vector<android::UsbPhone>{};
  std::string usb_open_error;  // non-empty: open_usb fails with it
  FakeAndroidDevice::Script script = [](const std::string&) {
    return android::Result<std::string>("");
  };
  // Both guarded by mutex while calls may overlap.
  std::vector<std::string> commands;
  std::vector<std::string> opened;
  std::mutex mutex;
  size_t max_command = android::Device::kAnyPhoneCommandBytes;

  bool probe_server(std::chrono::milliseconds) override { return server_up; }
  android::Result<std::vector<android::ServerEntry>> server_devices() override {
    return server_list;
  }
  std::unique_ptr<android::Device> server_device(const std::string& serial) override {
    std::lock_guard lock(mutex);
    // Records the opening as "s:" plus the serial before building the device.
    opened.push_back("s:" + serial);
    return std::make_unique<FakeAndroidDevice>(script, &commands, &mutex, max_command);
  }
  android::Result<std::vector<android::UsbPhone>> find_usb_devices() override { return usb_list; }
  android::Result<std::unique_ptr<android::Device>> open_usb(std::uint16_t vid, std::uint16_t pid,
                                                             std::filesystem::path) override {
    std::lock_guard lock(mutex);
    // The ids are written in decimal, e.g. vid 0x18d1 is logged as "u:6353:...". The opening is
    // logged even when it then fails.
    opened.push_back("u:" + std::to_string(vid) + ":" + std::to_string(pid));
    if (!usb_open_error.empty()) return support::unexpected(usb_open_error);
    return std::unique_ptr<android::Device>(
        std::make_unique<FakeAndroidDevice>(script, &commands, &mutex, max_command));
  }
};

}  // namespace sweepio::testing

namespace sweepio {
// gtest finds these overloads by argument-dependent lookup and uses them to print values in
// failure messages.
inline void PrintTo(const PhoneApp& a, std::ostream* os) {
  *os << "{" << a.bundle_id << ", " << a.name << ", " << a.version << ", " << a.app_bytes << ", "
      << a.data_bytes << "}";
}
inline void PrintTo(const Phone& p, std::ostream* os) {
  *os << "{" << p.udid << ", " << p.name << ", " << p.os << ", " << p.platform << ", "
      << p.note.value_or("<none>") << "}";
}
}  // namespace sweepio
