// PEM sections and base64, as the pairing record needs them.
#include <string>

#include "mobrix/pairing_file.h"
#include "utf8.h"

namespace mobrix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Strict base64 with optional padding; white space is removed first by the caller.
support::expected<Bytes, std::string> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding_at = text.find('=');
  std::string_view data = text.substr(0, padding_at);
  if (padding_at != std::string_view::npos) {
    std::string_view pad = text.substr(padding_at);
    if (pad.size() > 2 || pad.find_first_not_of('=') != std::string_view::npos || text.size() % 4 != 0)
      return support::unexpected(std::string("InvalidPadding"));
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    int v = base64_value(static_cast<unsigned char>(data[i]));
    if (v < 0) return support::unexpected("InvalidByte(" + std::to_string(i) + ", " +
                                          std::to_string(static_cast<unsigned char>(data[i])) + ")");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (data.size() % 4 == 1) return support::unexpected(std::string("InvalidLength"));
  if ((acc & ((1u << bits) - 1)) != 0) return support::unexpected(std::string("InvalidLastSymbol"));
  return out;
}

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
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  bool utf8 = check_utf8(bytes).valid;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos)
    return Bytes(bytes.begin(), bytes.end());

  bool base64_like = utf8;
  for (std::size_t i = 0; base64_like && i < bytes.size();) {
    char32_t c = decode_utf8_at(bytes, i);
    bool ok = (c < 0x80 && base64_value(static_cast<unsigned char>(c)) >= 0) || c == '=' ||
              unicode_space(c);
    base64_like = ok;
  }
  std::string body;
  if (base64_like) {
    for (char c : text)
      if (c != ' ' && c != '\r' && c != '\n') body += c;
  } else {
    body = base64_encode(bytes);
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i) out += '\n';
    out.append(body, i, 64);
  }
  out += "\n-----END " + std::string(label) + "-----";
  return Bytes(out.begin(), out.end());
}

support::expected<Bytes, std::string> decode_pem_section(std::span<const std::uint8_t> pem,
                                                         std::string_view label) {
  std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  std::string begin_label;  // the label of the open section; empty outside sections
  bool inside = false;
  std::string body;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!inside) {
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
      if (!decoded) return support::unexpected("Base64Decode(" + debug_quoted(decoded.error()) + ")");
      return decoded;
    }
    for (char c : line)
      if (!ascii_space(static_cast<unsigned char>(c))) body += c;
  }
  if (inside)
    return support::unexpected("MissingSectionEnd { end_marker: " + bytes_debug("-----END " + begin_label + "-----") + " }");
  return support::unexpected(std::string("NoItemsFound"));
}

}  // namespace mobrix
