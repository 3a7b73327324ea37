// An input that breaks after its first line, for the interactive tests of the server device.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "quarnel/adb_device.h"

namespace quarnel::testing {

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

}  // namespace quarnel::testing
