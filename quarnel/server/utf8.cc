/*
 * Validates UTF-8 byte spans and converts them to text with substitutions. step_at classifies the
 * sequence at one position by its lead byte, narrowing the allowed second byte to exclude
 * overlong, surrogate and above-U+10FFFF forms. lossy walks the input with step_at, while check
 * repeats the same rules inline so it can build its error message.
 */
#include "utf8.h"

namespace quarnel::utf8 {

namespace {

// The length of the valid sequence at `i` (0 when it is invalid) and, when invalid, how many
// bytes form the maximal invalid prefix (at least 1).
struct Step {
  size_t valid = 0;
  size_t invalid = 0;
  bool incomplete = false;
};

Step step_at(std::span<const uint8_t> s, size_t i) {
  const size_t n = s.size();
  uint8_t b = s[i];
  if (b < 0x80) return {1, 0, false};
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
    // Continuation bytes and the lead bytes C0, C1 and F5 through FF cannot start a sequence, so
    // each counts as one invalid byte.
    return {0, 1, false};
  }
  for (size_t good = 1; good < width; ++good) {
    // A sequence cut off by the end is marked incomplete, and `invalid` covers the bytes seen so
    // far. For example, E2 82 at the end gives {0, 2, true}.
    if (i + good >= n) return {0, good, true};
    uint8_t c = s[i + good];
    uint8_t min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
    if (c < min || c > max) return {0, good, false};
  }
  return {width, 0, false};
}

}  // namespace

std::string lossy(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Step st = step_at(s, i);
    if (st.valid) {
      out.append(reinterpret_cast<const char*>(s.data() + i), st.valid);
      i += st.valid;
    } else {
      out += "\xEF\xBF\xBD";
      // The whole maximal invalid prefix becomes one replacement. For example, E2 82 41 yields one
      // replacement followed by 'A', since 41 fails as a third byte and is then read again as
      // ASCII.
      i += st.invalid;
    }
  }
  return out;
}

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
      // N in the message counts the bytes accepted before the failing one. For example, E0 80
      // fails at the second byte, which is below A0, so N is 1.
      if (c < min || c > max)
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
               std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace quarnel::utf8
