// UTF-8 checks of peer bytes, with the error texts users see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quarnel::utf8 {

// Nothing when `bytes` is valid UTF-8; otherwise the text "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> check(std::span<const uint8_t> bytes);

// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::span<const uint8_t> bytes);

}  // namespace quarnel::utf8
