#include "utf8.h"

namespace quarnel::utf8 {

std::optional<std::string> check(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Count the valid continuation bytes that follow.
    size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= n)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      uint8_t c = s[i + good];
      uint8_t min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (c < min || c > max)
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
               std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace quarnel::utf8
