// PEM sections and base64, as the pairing record needs them.
#include <string>

#include "mobrix/pairing_file.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace mobrix {
namespace {

// The 64 symbols of standard base64; '=' padding is accepted separately by ensure_pem.
bool base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Matches the code points of Unicode's White_Space property, so text with non-breaking or
// ideographic spaces still counts as base64-like in ensure_pem.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Strips only ASCII white space, which also removes a CR left at the end of a line split on LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Strict base64 with optional padding; white space is removed first by the caller.
support::expected<Bytes, std::string> base64_decode(std::string_view text) {
  auto decoded = support::base64_decode(text);
  if (decoded) return std::move(*decoded);
  const support::Base64Error& e = decoded.error();
  // Maps the library's error kinds to the short names used in PEM errors; InvalidByte also carries
  // the offset and byte value, e.g. InvalidByte(3, 42).
  switch (e.kind) {
    case support::Base64Error::Kind::InvalidByte:
      return support::unexpected("InvalidByte(" + std::to_string(e.index) + ", " +
                                 std::to_string(e.byte) + ")");
    case support::Base64Error::Kind::InvalidLength:
      return support::unexpected(std::string("InvalidLength"));
    case support::Base64Error::Kind::InvalidPadding:
      return support::unexpected(std::string("InvalidPadding"));
    case support::Base64Error::Kind::InvalidLastSymbol: break;
  }
  return support::unexpected(std::string("InvalidLastSymbol"));
}

// Prints each byte as an unsigned decimal in brackets, e.g. "ab" gives [97, 98].
std::string bytes_debug(std::string_view s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return support::base64_encode(bytes);
}

// Valid UTF-8 that holds both a BEGIN and an END marker is returned unchanged. Text made only of
// base64 symbols, '=' and white space is taken as a bare body. Any other input is base64-encoded
// whole. The body is then wrapped under the label.
Bytes ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  bool utf8 = support::check_utf8(bytes).valid;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos)
    return Bytes(bytes.begin(), bytes.end());

  bool base64_like = utf8;
  for (std::size_t i = 0; base64_like && i < text.size();) {
    const support::Utf8Step step = support::decode_utf8_at(text, i);
    i += step.length;
    const char32_t c = *step.code_point;  // checked above
    bool ok =
        (c < 0x80 && base64_symbol(static_cast<unsigned char>(c))) || c == '=' || unicode_space(c);
    base64_like = ok;
  }
  std::string body;
  if (base64_like) {
    // Only space, CR and LF are dropped here; other white space accepted by the scan above stays
    // in the body.
    for (char c : text)
      if (c != ' ' && c != '\r' && c != '\n') body += c;
  } else {
    body = base64_encode(bytes);
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Splits the body into lines of 64 characters: a 100-character body gives lines of 64 and 36.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i) out += '\n';
    out.append(body, i, 64);
  }
  out += "\n-----END " + std::string(label) + "-----";
  return Bytes(out.begin(), out.end());
}

// Walks the text line by line, skips sections with another label and base64-decodes the first
// section labelled `label`. Input that ends inside a section gives MissingSectionEnd; otherwise,
// with no match, the result is NoItemsFound.
support::expected<Bytes, std::string> decode_pem_section(std::span<const std::uint8_t> pem,
                                                         std::string_view label) {
  std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  std::string begin_label;  // the label of the open section; empty outside sections
  bool inside = false;
  std::string body;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // After the last line, pos becomes size + 1, which ends the loop; text ending in LF yields one
    // final empty line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!inside) {
      // The length test covers the 11-character prefix and the 5-character suffix; "-----BEGIN
      // CERTIFICATE-----" (27 characters) yields the 11-character label from offset 11.
      if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() >= 16) {
        begin_label = std::string(line.substr(11, line.size() - 16));
        inside = true;
        body.clear();
      }
      continue;
    }
    if (line == "-----END " + begin_label + "-----") {
      inside = false;
      if (begin_label != label) continue;
      auto decoded = base64_decode(body);
      if (!decoded)
        return support::unexpected("Base64Decode(" + debug_quoted(decoded.error()) + ")");
      return decoded;
    }
    for (char c : line)
      if (!ascii_space(static_cast<unsigned char>(c))) body += c;
  }
  if (inside)
    return support::unexpected("MissingSectionEnd { end_marker: " +
                               bytes_debug("-----END " + begin_label + "-----") + " }");
  return support::unexpected(std::string("NoItemsFound"));
}

}  // namespace mobrix
