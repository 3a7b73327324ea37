/*
 * check_utf8 validates UTF-8, reporting how many bytes come before the first bad sequence and how
 * long that sequence is; decode_utf8_at reads one code point from input that has already passed
 * that check.
 */
#include "utf8.h"

namespace mobrix {

Utf8Check check_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // No valid sequence starts with lead bytes 0x80 to 0xC1 or 0xF5 and up: {0x68, 0xFF} gives
    // {false, 1, 1}.
    if (len == 0) return {false, i, 1};
    // The allowed range of the second byte excludes overlong forms, surrogates and > U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (int k = 1; k < len; ++k) {
      // Input that ends mid-sequence, such as {0xE2, 0x82}, reports no error length.
      if (i + k >= s.size()) return {false, i, std::nullopt};
      std::uint8_t c = s[i + k];
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return {false, i, static_cast<std::uint8_t>(k)};
    }
    i += len;
  }
  return {true, s.size(), std::nullopt};
}

char32_t decode_utf8_at(std::span<const std::uint8_t> s, std::size_t& i) {
  std::uint8_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The mask keeps the lead byte's payload bits: 0xC3 0xA9 gives 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += len;
  return cp;
}

}  // namespace mobrix
