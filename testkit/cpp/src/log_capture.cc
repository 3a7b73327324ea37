/*
 * Collects one named logger's records in a sink. The constructor adds the sink and opens the
 * logger to trace level; the destructor turns the logger off and removes the sink. Every query
 * copies the records under the sink's mutex before counting or formatting them.
 */
#include "testkit/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "support/log.h"

namespace testkit {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // base_sink calls this with its mutex already held, so records_ needs no other lock here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

LogCapture::LogCapture(std::string_view logger_name)
    : sink_(std::make_shared<Sink>()), logger_(support::named_logger(logger_name)) {
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  // Leaves the logger off, the level a new named logger has, so its records stop once the capture
  // ends.
  logger_->set_level(spdlog::level::off);
  std::erase(logger_->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

// Each count copies every record once through records().
std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(records(), [&](const Record& r) { return r.level == level; }));
}

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view text) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      records(), [&](const Record& r) { return r.level == level && r.text == text; }));
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& r : records()) {
    const auto level = spdlog::level::to_string_view(r.level);
    out.append(level.data(), level.size()).append(" ").append(r.text).append("\n");
  }
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace testkit
