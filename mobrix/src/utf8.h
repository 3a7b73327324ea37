// UTF-8 validation with the position of the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mobrix {

struct Utf8Check {
  bool valid = true;
  std::size_t valid_up_to = 0;              // bytes before the first bad sequence
  std::optional<std::uint8_t> error_len;    // its length; none when the input ends inside it
};

Utf8Check check_utf8(std::span<const std::uint8_t> bytes);

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t decode_utf8_at(std::span<const std::uint8_t> bytes, std::size_t& i);

}  // namespace mobrix
