// XML property-list writer. The layout is byte for byte what Apple's and Python's plistlib
// writers produce, so devices and tests see the form they know.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal.h"

namespace mobrix::plist {

namespace {

using internal::fail;

// Header and footer are written verbatim around the root, which itself starts at indent level 0.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";

// Characters XML 1.0 can carry: tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000...
bool xml_char(char32_t cp) {
  // Control characters other than tab, LF and CR, and also U+FFFE and U+FFFF, have no XML 1.0
  // form, escaped or not, so strings holding them are refused.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// Python's repr() of a float: shortest round-trip digits; fixed notation for decimal
// exponents -4..15 (with ".0" when whole), else d.ddde+XX.
std::string real_text(double d) {
  // NaN and the infinities use spellings the XML reader's parse_real accepts.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  // The sign is split off first so that -0.0 keeps its minus and prints as -0.0.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  char buf[64];
  // to_chars in scientific format with no precision gives the shortest digits that read back the
  // same: 0.5 gives 5e-01, and 100 gives 1e+02.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars for int takes no plus sign, so a '+' after the e is skipped first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Traced: 5e-01 has exp -1 and becomes "0." with no extra zeros, then 5, giving 0.5. 1e+02 has
  // exp 2, so three integer places give 100.0. 1.5e-05 falls outside the range and stays 1.5e-05.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
  return out;
}

class Writer {
 public:
  template <class Root>
  Result<std::string> run(const Root& root) {
    out_ += kHeader;
    if (auto r = value(root, 0); !r) return support::unexpected(std::move(r).error());
    out_ += kFooter;
    return std::move(out_);
  }

 private:
  void indent(std::size_t level) { out_.append(level, '\t'); }

  support::expected<void, PlistError> text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      auto cp = internal::decode_utf8(s, i);
      if (!cp) return fail(PlistErrorKind::Unwritable, "string is not valid UTF-8");
      if (!xml_char(cp->value)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "character U+%04X cannot be written in XML",
                      static_cast<unsigned>(cp->value));
        return fail(PlistErrorKind::Unwritable, buf);
      }
      // Switching on the lead byte is enough, because every byte of a multi-byte sequence is 0x80
      // or above and so never equals an escaped ASCII character.
      switch (s[i]) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        // A literal CR would come back as LF from any XML reader.
        case '\r': out_ += "&#13;"; break;
        default: out_.append(s.substr(i, cp->length));
      }
      i += cp->length;
    }
    return {};
  }

  // Content is written without escaping. Only integer, real and date texts come through here, and
  // they hold no markup characters.
  void element(std::size_t level, std::string_view name, std::string_view content) {
    indent(level);
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += content;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  // What the readers refuse is not written either (and deep recursion is avoided).
  static support::expected<void, PlistError> check_depth(std::size_t level) {
    // The root is level 0 and counts as one, so at most kMaxDepth containers nest, the same limit
    // the XML reader applies to its stack.
    if (level + 1 > kMaxDepth) {
      return fail(PlistErrorKind::Unwritable,
                  "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return {};
  }

  support::expected<void, PlistError> value(const Dictionary& d, std::size_t level) {
    if (auto r = check_depth(level); !r) return r;
    indent(level);
    if (d.empty()) {
      out_ += "<dict/>\n";
      return {};
    }
    out_ += "<dict>\n";
    for (const auto& [key, item] : d) {
      indent(level + 1);
      out_ += "<key>";
      // Keys get the same UTF-8 and character checks as string values.
      if (auto r = text(key); !r) return r;
      out_ += "</key>\n";
      if (auto r = value(item, level + 1); !r) return r;
    }
    indent(level);
    out_ += "</dict>\n";
    return {};
  }

  support::expected<void, PlistError> value(const Value& v, std::size_t level) {
    switch (v.type()) {
      case Type::Dictionary: return value(*v.as_dictionary(), level);
      case Type::Array: {
        const Array& a = *v.as_array();
        if (auto r = check_depth(level); !r) return r;
        indent(level);
        if (a.empty()) {
          out_ += "<array/>\n";
          return {};
        }
        out_ += "<array>\n";
        for (const auto& item : a) {
          if (auto r = value(item, level + 1); !r) return r;
        }
        indent(level);
        out_ += "</array>\n";
        return {};
      }
      case Type::String: {
        indent(level);
        out_ += "<string>";
        if (auto r = text(*v.as_string()); !r) return r;
        out_ += "</string>\n";
        return {};
      }
      case Type::Integer: element(level, "integer", v.as_integer()->to_string()); return {};
      case Type::Real: element(level, "real", real_text(*v.as_real())); return {};
      case Type::Boolean:
        indent(level);
        out_ += *v.as_bool() ? "<true/>\n" : "<false/>\n";
        return {};
      case Type::Date: {
        const double s = v.as_date()->unix_seconds();
        // Years 1..9999 only: the four-digit form cannot say more.
        if (!std::isfinite(s) || s < -62135596800.0 || s >= 253402300800.0) {
          return fail(PlistErrorKind::Unwritable, "date outside years 1 to 9999");
        }
        // floor rather than truncation, so a fractional time before 1970 lands in the earlier
        // second.
        const auto whole = static_cast<std::int64_t>(std::floor(s));
        std::int64_t days = whole / 86400;
        std::int64_t rem = whole % 86400;
        // Division truncates toward zero, so a negative remainder is moved into 0..86399 with one
        // day less. For example, whole -1 gives days 0 and rem -1, which become days -1 and rem
        // 86399, or 23:59:59.
        if (rem < 0) {
          rem += 86400;
          --days;
        }
        std::int64_t y;
        unsigned m, d;
        internal::civil_from_days(days, y, m, d);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                      static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                      static_cast<int>(rem % 60));
        element(level, "date", buf);
        return {};
      }
      case Type::Data: {
        const Bytes& bytes = *v.as_data();
        indent(level);
        out_ += "<data>\n";
        // Lines of at most 76 columns counting each tab as 8, at least 16 characters.
        const std::size_t used = level * 8;
        // At level 0 a line holds 76 characters (57 bytes); at level 1 it holds 68 (51 bytes);
        // from level 8 on, 16 (12 bytes).
        const std::size_t line_chars = used + 16 <= 76 ? 76 - used : 16;
        // Chunks are a multiple of 3 bytes, so only the last line can carry = padding, which
        // base64_decode accepts only at the very end. Empty data writes no lines at all.
        const std::size_t chunk = line_chars / 4 * 3;
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
          indent(level);
          out_ += internal::base64_encode(bytes.data() + i, std::min(chunk, bytes.size() - i));
          out_ += '\n';
        }
        indent(level);
        out_ += "</data>\n";
        return {};
      }
      case Type::Uid: {
        // A Uid is written as a dictionary with the single key CF$UID, so it counts as a container
        // level for the depth check.
        if (auto r = check_depth(level); !r) return r;
        indent(level);
        out_ += "<dict>\n";
        indent(level + 1);
        out_ += "<key>CF$UID</key>\n";
        element(level + 1, "integer", std::to_string(v.as_uid()->value));
        indent(level);
        out_ += "</dict>\n";
        return {};
      }
    }
    return {};
  }

  std::string out_;
};

}  // namespace

// Each call uses a fresh Writer, so out_ starts empty, and a failed run drops its partial output
// with the Writer.
Result<std::string> write_xml(const Value& value) { return Writer().run(value); }
Result<std::string> write_xml(const Dictionary& dictionary) { return Writer().run(dictionary); }

}  // namespace mobrix::plist
