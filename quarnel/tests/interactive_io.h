// Shared by the interactive tests of both devices: a fixed input, the phone's answer to a
// script, and a sink that tells whether our input thread ended while the phone still answered.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "quarnel/adb_device.h"
#include "testkit/patience.h"
#include "testkit/threads.h"

namespace quarnel::testing {

// Yields `text`, then the end.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Yields `text`, then fails with "keyboard unplugged".
class TextThenFailingSource final : public ByteSource {
 public:
  explicit TextThenFailingSource(std::string text) : text_(std::move(text)) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    if (text_.empty())
      return support::unexpected(IoError::make(IoErrorKind::Other, "keyboard unplugged"));
    size_t n = std::min(buffer.size(), text_.size());
    std::memcpy(buffer.data(), text_.data(), n);
    text_.erase(0, n);
    return n;
  }

 private:
  std::string text_;
};

// "1\n2\n...": what the phone's `seq 1 LAST` prints.
inline std::string seq_text(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

// Takes the phone's output; at its first piece, while the phone still goes on, it notes
// whether the process is back to `threads` threads, i.e. whether the input thread has ended.
class InputWatchingSink final : public ByteSink {
 public:
  InputWatchingSink(std::shared_ptr<BufferSink> into, std::shared_ptr<bool> input_gone,
                    size_t threads)
      : into_(std::move(into)), input_gone_(std::move(input_gone)), threads_(threads) {}
  IoResult write_all(std::span<const uint8_t> data) override {
    if (!checked_) {
      checked_ = true;
      *input_gone_ = testkit::eventually([&] { return testkit::thread_count() <= threads_; });
    }
    return into_->write_all(data);
  }

 private:
  std::shared_ptr<BufferSink> into_;
  std::shared_ptr<bool> input_gone_;
  size_t threads_;
  bool checked_ = false;
};

}  // namespace quarnel::testing
