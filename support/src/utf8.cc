/*
 * Validates and decodes UTF-8 from a table of lead bytes. lead() gives each lead byte its sequence
 * length and the allowed range of its second byte, and valid_prefix() walks the continuation
 * bytes. check() stops at the first fault and reports where it starts, and either how many bytes
 * it spans or that the input ended inside it. decode_utf8_at() uses the same two steps to decode
 * one code point; lossy_utf8() calls it in a loop, and append_utf8() encodes the other way.
 */
#include "support/utf8.h"

namespace support {
namespace {

// Length of the sequence a lead byte starts (0: not a lead byte) and the allowed range of the
// second byte, which excludes overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  std::uint8_t length;
  std::uint8_t lo;
  std::uint8_t hi;
};

// Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to length 0. For example, 0xE0 needs a
// second byte of at least 0xA0, so E0 80 80 fails at its second byte.
Lead lead(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Valid bytes of the sequence at s[i] (its length when whole); `complete` is false when the
// input ends before the sequence does.
std::size_t valid_prefix(const std::uint8_t* s, std::size_t n, std::size_t i, const Lead& l,
                         bool& complete) {
  complete = true;
  for (std::size_t k = 1; k < l.length; ++k) {
    if (i + k >= n) {
      complete = false;
      return k;
    }
    const std::uint8_t c = s[i + k];
    // Only the second byte has a narrowed range; each later byte may be any continuation byte.
    const bool ok = k == 1 ? (c >= l.lo && c <= l.hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return k;
  }
  return l.length;
}

Utf8Check check(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead l = lead(s[i]);
    // The lead byte alone is the bad part, so the error length is 1.
    if (l.length == 0) return {false, i, 1};
    bool complete = true;
    const std::size_t good = valid_prefix(s, n, i, l, complete);
    // No error length marks a tail cut short, not a bad byte: "x\xF0\x9F\x98" gives index 1 and no
    // length.
    if (!complete) return {false, i, std::nullopt};
    // good counts the lead byte and the valid continuation bytes before the bad one, so
    // "x\xE2\x82y" gives 2.
    if (good < l.length) return {false, i, static_cast<std::uint8_t>(good)};
    i += l.length;
  }
  // On success valid_up_to is the whole length.
  return {true, n, std::nullopt};
}

}  // namespace

Utf8Check check_utf8(std::span<const std::uint8_t> bytes) {
  return check(bytes.data(), bytes.size());
}

Utf8Check check_utf8(std::string_view text) {
  return check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string utf8_error_text(const Utf8Check& c) {
  if (c.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*c.error_len) + " bytes from index " +
           std::to_string(c.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to);
}

std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes) {
  const Utf8Check c = check_utf8(bytes);
  if (c.valid) return std::nullopt;
  return utf8_error_text(c);
}

// pos must be below text.size(). A bad part yields no code point and the length to skip: 1 for a
// bad lead, otherwise the valid bytes before the fault, or the bytes left when the input ends
// inside the sequence.
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t b = s[pos];
  if (b < 0x80) return {b, 1};
  const Lead l = lead(b);
  if (l.length == 0) return {std::nullopt, 1};
  bool complete = true;
  const std::size_t good = valid_prefix(s, text.size(), pos, l, complete);
  if (good < l.length) return {std::nullopt, good};
  // 0x7F >> length keeps the payload bits of the lead: 0x1F, 0x0F or 0x07. Each continuation byte
  // then adds 6 bits, so E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x7F >> l.length);
  for (std::size_t k = 1; k < l.length; ++k) cp = (cp << 6) | (s[pos + k] & 0x3F);
  return {cp, l.length};
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  // Each bad part becomes one U+FFFD. ED A0 80 gives three: ED is rejected at its second byte with
  // length 1, then A0 and 80 are each a bad lead.
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.code_point)
      out.append(text.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

// cp is not range-checked; any value from 0x10000 up takes the four-byte form.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace support
