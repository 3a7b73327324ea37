/*
 * Encodes and decodes base64 with the standard alphabet. Encoding packs each three bytes into 24
 * bits and writes four symbols, padding a last group of one or two bytes with "=". Decoding maps
 * every byte through kSextet to its six-bit value or a marker, and first checks that everything
 * from the first "=" on is padding. It then reads whole groups of four on a fast path, falls back
 * to one symbol at a time for white space and errors, and finally turns a two- or three-symbol
 * tail into one or two bytes.
 */
#include "support/base64.h"

#include <algorithm>
#include <array>

namespace support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The markers sit above 63, so a single test of >= 64 catches every one of them.
constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kSpace = 0xFD;

// Each byte's sextet, or one of the markers above.
constexpr std::array<std::uint8_t, 256> kSextet = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['='] = kPad;
  for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] = kSpace;
  return t;
}();

}  // namespace

void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Four symbols per started group of three: n = 2 gives 4, and n = 0 gives 0.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const std::uint8_t* p = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  // For example, "Ma" (0x4D 0x61) gives v = 0x4D6100, whose top three sextets 19, 22 and 4 become
  // "TWE", followed by one "=".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

support::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                        Base64Rules rules) {
  using Kind = Base64Error::Kind;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const auto space = [&](std::uint8_t c) { return rules.skip_white_space && kSextet[c] == kSpace; };

  // The padding: from the first "=", nothing but "=" (and skipped white space) to the end.
  const std::size_t pad_at = std::min(text.find('='), n);
  std::size_t padding = 0;
  for (std::size_t j = pad_at; j < n; ++j) {
    if (s[j] == '=')
      ++padding;
    else if (!space(s[j]))
      return support::unexpected(Base64Error{Kind::InvalidPadding, j, s[j]});
  }
  const auto bad_padding = [&](std::size_t left) {
    // Padding passes when absent, or when one or two "=" fill the leftover symbols up to four: 3
    // left with one "=" passes, 2 left with one "=" fails.
    return padding != 0 && (padding > 2 || left + padding != 4);
  };
  // Without white space the data's length is known before reading it.
  if (!rules.skip_white_space && bad_padding(pad_at % 4))
    return support::unexpected(Base64Error{Kind::InvalidPadding, pad_at, '='});

  // An upper bound: three bytes per four symbols before the padding, plus three for the tail.
  // Skipped white space only lowers the real count, and the vector is cut to size at the end.
  std::vector<std::uint8_t> out(pad_at / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;
  std::size_t left = 0;  // data symbols in `acc`
  std::size_t i = 0;
  while (i < pad_at) {
    // Whole groups of four at a time: the common case.
    while (left == 0 && i + 4 <= pad_at) {
      const std::uint32_t a = kSextet[s[i]], b = kSextet[s[i + 1]], c = kSextet[s[i + 2]],
                          d = kSextet[s[i + 3]];
      // A space or a byte outside the alphabet drops to the per-symbol path ("=" cannot occur
      // before pad_at), which then skips the space or reports the byte.
      if ((a | b | c | d) >= 64) break;
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o += 3;
      i += 4;
    }
    if (i >= pad_at) break;
    const std::uint8_t v = kSextet[s[i]];
    if (space(s[i])) {
      ++i;
      continue;
    }
    // When white space is not skipped, its marker is also >= 64, so it is reported here as
    // InvalidByte.
    if (v >= 64) return support::unexpected(Base64Error{Kind::InvalidByte, i, s[i]});
    acc = (acc << 6) | v;
    ++i;
    if (++left == 4) {
      o[0] = static_cast<std::uint8_t>(acc >> 16);
      o[1] = static_cast<std::uint8_t>(acc >> 8);
      o[2] = static_cast<std::uint8_t>(acc);
      o += 3;
      acc = 0;
      left = 0;
    }
  }
  // A single symbol of a group carries six bits, too few for a byte.
  if (left == 1) return support::unexpected(Base64Error{Kind::InvalidLength, pad_at, 0});
  if (bad_padding(left)) return support::unexpected(Base64Error{Kind::InvalidPadding, pad_at, '='});
  // Two symbols hold 12 bits: one byte from the top eight, leaving four bits that must be zero in
  // strict mode. Three symbols hold 18 bits: two bytes and two spare bits. For example, "TWE"
  // gives acc = 0x13584, bytes 0x4D and 0x61, and spare bits 0.
  if (left == 2) {
    if (rules.strict_last_symbol && (acc & 0xF) != 0)
      return support::unexpected(Base64Error{Kind::InvalidLastSymbol, pad_at - 1, s[pad_at - 1]});
    *o++ = static_cast<std::uint8_t>(acc >> 4);
  } else if (left == 3) {
    if (rules.strict_last_symbol && (acc & 0x3) != 0)
      return support::unexpected(Base64Error{Kind::InvalidLastSymbol, pad_at - 1, s[pad_at - 1]});
    *o++ = static_cast<std::uint8_t>(acc >> 10);
    *o++ = static_cast<std::uint8_t>(acc >> 2);
  }
  // Trims the spare room left by the size estimate.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace support
