// Standard base64 (RFC 4648 alphabet, "=" padding), over whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace support {

// Appends the padded encoding of `bytes` to `out`, no line breaks.
void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

struct Base64Rules {
  // Space, tab, CR and LF anywhere are skipped (XML text); otherwise they are bad bytes.
  bool skip_white_space = false;
  // The bits a last symbol carries beyond the data must be zero.
  bool strict_last_symbol = true;
};

struct Base64Error {
  enum class Kind {
    InvalidByte,        // `index`, `byte`: not in the alphabet (or "=" before the end)
    InvalidLength,      // one symbol left over: six bits make no byte
    InvalidPadding,     // more than two "=", or padding that does not complete a group of four
    InvalidLastSymbol,  // strict_last_symbol: the last symbol has bits set beyond the data
  };
  Kind kind;
  std::size_t index = 0;
  std::uint8_t byte = 0;
};

// Padding is optional; where present it completes the last group of four.
support::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                        Base64Rules rules = {});

}  // namespace support
