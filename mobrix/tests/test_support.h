// Helpers for the device-link tests: running a task to completion, capturing log records,
// and the scripted fake usbmuxd (testkit/fake_usbmuxd.py) as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mobrix/async.h"
#include "mobrix/usbmuxd.h"

namespace mobrix::testing {

// Runs `task` on a fresh io_context, for at most `limit`; nullopt when it did not finish.
template <class T>
std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(10)) {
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

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
};

// Attaches to the named logger for the test's lifetime, at trace level.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name);
  ~LogCapture();
  std::vector<LogRecord> records() const;
  std::size_t count(spdlog::level::level_enum level) const;

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> records;
   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

// The fake usbmuxd, started with a script; stopped (SIGTERM) when this object goes.
class FakeUsbmuxd {
 public:
  explicit FakeUsbmuxd(const nlohmann::json& script, bool unix_socket = false);
  ~FakeUsbmuxd();
  const UsbmuxdAddr& addr() const { return addr_; }
  const std::string& address_text() const { return address_text_; }
  // Every request recorded so far, in arrival order.
  std::vector<nlohmann::json> records() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_text_;
  UsbmuxdAddr addr_;
};

// {"$data": base64} for the fake's scripts.
nlohmann::json data_json(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> hex_bytes(std::string_view hex);

}  // namespace mobrix::testing
