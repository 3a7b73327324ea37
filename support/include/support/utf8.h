// UTF-8 as the device links check and show peer text: strict checking (shortest forms, no
// surrogates, at most U+10FFFF), one code point at a time, lossy decoding, encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support {

struct Utf8Check {
  bool valid = true;
  std::size_t valid_up_to = 0;            // bytes before the first bad sequence
  std::optional<std::uint8_t> error_len;  // its length; none when the input ends inside it
};

Utf8Check check_utf8(std::span<const std::uint8_t> bytes);
Utf8Check check_utf8(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
// index I" for a failed check.
std::string utf8_error_text(const Utf8Check& check);
// Nothing when the bytes are valid UTF-8; otherwise utf8_error_text of their check.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes);

// The sequence at text[pos]: its code point and length when valid; otherwise no code point and
// the length of the bad part (the longest prefix of a valid sequence, at least one byte).
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t length;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

// `bytes` with each bad part replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace support
