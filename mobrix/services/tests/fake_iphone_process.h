// The fake iPhone (testkit/fake_iphone/fake_iphone.py) as a child process of a test, and the
// small helpers the service tests share: running a task on the test's io_context and reading
// the fake's record of what it received.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mobrix/provider.h"
#include "testkit/files.h"
#include "testkit/log_capture.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace mobrix::testing {

class FakeIphone {
 public:
  // Starts the fake on a free loopback port (or where a "--socket UNIX:/path" in `args` says)
  // with `args` added; throws when it does not get ready within testkit::long_wait(). Every fake
  // records to its own file and dumps its pairing material.
  explicit FakeIphone(std::vector<std::string> args = {});
  ~FakeIphone();
  FakeIphone(const FakeIphone&) = delete;
  FakeIphone& operator=(const FakeIphone&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT" or "UNIX:/path"
  UsbmuxdAddr addr() const;
  std::uint32_t device_id() const { return device_id_; }
  const std::string& udid() const { return udid_; }
  // A provider for the first phone, label "sweepio", tag = device id unless given.
  UsbmuxdProvider provider(std::optional<std::uint32_t> tag = std::nullopt) const;

  // Everything recorded so far, one JSON object per event.
  std::vector<nlohmann::json> events() const;
  // Events whose "t" is `type` (and whose "service" is `service` when given).
  std::vector<nlohmann::json> events(std::string_view type, std::string_view service = {}) const;
  // Waits (at most `limit`) until `done` holds for the recorded events.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::milliseconds limit = testkit::long_wait()) const;

  // Files of the dumped pairing: "<udid>-root.pem", "-host.pem", "-host.key", ...
  std::string pairing_file(std::string_view suffix) const;
  std::vector<std::uint8_t> read_pairing_file(std::string_view suffix) const;

 private:
  testkit::TempDir folder_{"fake-iphone-test"};
  std::unique_ptr<testkit::Child> process_;
  std::string record_;
  std::string address_;
  std::uint32_t device_id_ = 0;
  std::string udid_;
};

// Runs tasks on one io_context for a whole test, so sockets opened by one task can be used by
// the next. Each run is bounded: a task that does not finish is a test failure, not a hang.
class Runner {
 public:
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = testkit::long_wait()) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) {
          failure = e;
          finished = true;
        });
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    if (!finished) throw std::runtime_error("the task did not finish in time (a hang)");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
};

using LogCapture = testkit::LogCapture;

}  // namespace mobrix::testing
