#include "phones/text.h"

#include <glib.h>

#include <memory>

namespace sweepio {
namespace {

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one character at text[i]; returns its length, or 0 when the bytes are not UTF-8.
size_t decode_at(std::string_view text, size_t i, gunichar* out) {
  const auto* p = reinterpret_cast<const gchar*>(text.data() + i);
  gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  *out = c;
  return static_cast<size_t>(g_utf8_next_char(p) - p);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    gunichar c = 0;
    size_t n = decode_at(text, begin, &c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    gunichar c = 0;
    size_t n = decode_at(text, start, &c);
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\0') {
      out.push_back('\0');
      ++i;
      continue;
    }
    gunichar c = 0;
    size_t n = decode_at(bytes, i, &c);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lower_case(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Names come from peers; keep invalid bytes out of the case mapping.
    std::string valid = lossy_utf8(text);
    GString_ s(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
    return std::string(s.get());
  }
  GString_ s(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
  return std::string(s.get());
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return std::string();
  gunichar c = 0;
  size_t n = decode_at(text, 0, &c);
  if (n == 0) return std::string(text);
  GString_ up(g_utf8_strup(text.data(), static_cast<gssize>(n)));
  std::string out(up.get());
  out.append(text.substr(n));
  return out;
}

}  // namespace sweepio
