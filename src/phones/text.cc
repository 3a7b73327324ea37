#include "phones/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <span>

#include "support/utf8.h"

namespace sweepio {
namespace {

bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character at text[i]; returns its length, or 0 when the bytes are not UTF-8.
size_t decode_at(std::string_view text, size_t i, UChar32* out) {
  support::Utf8Step step = support::decode_utf8_at(text, i);
  if (!step.code_point) return 0;
  *out = static_cast<UChar32>(*step.code_point);
  return step.length;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Case mapping under the root locale: the same result whatever locale the process runs in
// (GTK switches to the user's, and Turkish rules would map "i" to a dotted capital).
const icu::Locale& root() { return icu::Locale::getRoot(); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    UChar32 c = 0;
    size_t n = decode_at(text, begin, &c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    UChar32 c = 0;
    size_t n = decode_at(text, start, &c);
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  return support::lossy_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Names come from peers; invalid bytes become U+FFFD before the case mapping.
  std::string valid = lossy_utf8(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(valid);
  s.toLower(root());  // full mapping, with the Final_Sigma context
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return std::string();
  UChar32 c = 0;
  size_t n = decode_at(text, 0, &c);
  if (n == 0) return std::string(text);
  icu::UnicodeString first(c);
  first.toUpper(root());
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(n));
  return out;
}

}  // namespace sweepio
