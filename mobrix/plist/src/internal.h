// Helpers shared by the readers and the writer; not part of the public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mobrix/plist.h"
#include "support/utf8.h"

namespace mobrix::plist::internal {

inline support::unexpected<PlistError> fail(PlistErrorKind kind, std::string text) {
  return support::unexpected(PlistError{kind, std::move(text)});
}

// Length of the valid UTF-8 sequence at text[pos] (shortest form, no surrogates, at most
// U+10FFFF) and its code point, or nullopt.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos);
using support::append_utf8;

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Decodes standard base64, skipping XML white space (space, tab, CR, LF). Padding optional
// only at the very end; anything else (bad characters, data after padding, a dangling
// sixth bit group) is refused.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace mobrix::plist::internal
