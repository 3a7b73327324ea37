/*
 * Supplies the shared helpers declared in internal.h: UTF-8 decoding that returns the code point
 * with its byte length, conversion between civil dates and a day count, and base64 encoding and
 * decoding. All but the date math wrap support routines, and decoders report bad input as nullopt.
 */
#include "internal.h"

#include "support/base64.h"
#include "support/utf8.h"

namespace mobrix::plist::internal {

std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos) {
  const support::Utf8Step step = support::decode_utf8_at(text, pos);
  if (!step.code_point) return std::nullopt;
  return CodePoint{*step.code_point, step.length};
}

// Howard Hinnant's algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so February ends the year; 1970-01-01 maps to 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Inverse of days_from_civil, so day 0 gives 1970, month 1, day 1.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  return support::base64_encode(std::span(data, size));
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Whitespace inside the text is skipped, and the last symbol's unused bits are not checked.
  auto bytes =
      support::base64_decode(text, {.skip_white_space = true, .strict_last_symbol = false});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace mobrix::plist::internal
