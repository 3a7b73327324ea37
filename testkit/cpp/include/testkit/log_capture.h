// The records of one named logger (support/log.h) while a test runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace testkit {

// Attaches to the named logger at trace level while alive, then detaches and turns it off.
class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };
  explicit LogCapture(std::string_view logger_name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  std::size_t count(spdlog::level::level_enum level) const;
  std::size_t count(spdlog::level::level_enum level, std::string_view text) const;
  // "LEVEL TEXT\n" a record, LEVEL as spdlog names it ("warning").
  std::string text() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace testkit
