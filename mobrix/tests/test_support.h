// Helpers for the device-link tests: running a task to completion, capturing log records,
// and the scripted fake usbmuxd (testkit/fake_usbmuxd.py) as a child process.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mobrix/async.h"
#include "mobrix/usbmuxd.h"
#include "testkit/files.h"
#include "testkit/log_capture.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace mobrix::testing {

// Runs `task` on a fresh io_context, for at most `limit`; nullopt when it did not finish.
template <class T>
std::optional<T> run(asio::awaitable<T> task,
                     std::chrono::milliseconds limit = testkit::long_wait()) {
  asio::io_context context;
  std::optional<T> out;
  auto store = [](asio::awaitable<T> t, std::optional<T>& into) -> asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  asio::co_spawn(context, store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  context.run_for(limit);
  return out;
}

using LogCapture = testkit::LogCapture;
using LogRecord = testkit::LogCapture::Record;

// The fake usbmuxd, started with a script; stopped when this object goes.
class FakeUsbmuxd {
 public:
  explicit FakeUsbmuxd(const nlohmann::json& script, bool unix_socket = false);
  ~FakeUsbmuxd();
  const UsbmuxdAddr& addr() const { return addr_; }
  const std::string& address_text() const { return address_text_; }
  // Every request recorded so far, in arrival order.
  std::vector<nlohmann::json> records() const;

 private:
  testkit::TempDir dir_{"mobrix-fake"};
  std::unique_ptr<testkit::Child> process_;
  std::string address_text_;
  UsbmuxdAddr addr_;
};

// {"$data": base64} for the fake's scripts.
nlohmann::json data_json(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> hex_bytes(std::string_view hex);

}  // namespace mobrix::testing
