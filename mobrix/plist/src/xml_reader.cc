// XML property-list reader on expat.
//
// Grammar accepted (white space and comments allowed between elements):
//   document := [<plist ...>] value [</plist>]   (the plist element holds exactly one value)
//   value    := <dict> (<key>text</key> value)* </dict> | <array> value* </array>
//             | <string>text</string> | <integer>n</integer> | <real>x</real>
//             | <true/> | <false/> | <date>iso</date> | <data>base64</data>
// Refused: DOCTYPE internal subsets and entity declarations (no entity expansion attacks),
// undefined entities, unknown elements, text outside scalar elements, duplicate keys,
// nesting deeper than kMaxDepth, more than kMaxValues values, anything after the root.
#include <expat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "internal.h"

namespace mobrix::plist {

namespace {

using internal::fail;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is folded to lower case, so b must already be lower case; the callers pass lower-case
// literals.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal or 0x-hexadecimal, optional sign, within -2^63 .. 2^64-1.
std::optional<Integer> parse_integer(std::string_view text) {
  // Surrounding XML white space is allowed, as in <integer> 42 </integer>.
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test needs a digit after the prefix, so a bare "0x" stays base 10 and then fails at
  // the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars takes no sign for unsigned types, so a second sign such as "--5" fails here. A
  // value above 2^64-1 also fails, with result_out_of_range.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole remaining text must be consumed, so trailing junk such as "12abc" is refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (!negative || magnitude == 0) return Integer(magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return std::nullopt;
  // Two's-complement negation in unsigned arithmetic. For "-5" the magnitude is 5, and ~5 + 1 is
  // 2^64-5, which as int64 is -5. A magnitude of 2^63 gives the int64 minimum.
  return Integer(static_cast<std::int64_t>(~magnitude + 1));
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only one sign is taken. A second one is refused here, because from_chars for double would
  // otherwise accept a leading minus by itself.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  double d;
  // Infinity and NaN are matched ignoring case, and the sign taken above still applies, so "-inf"
  // gives negative infinity.
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    d = HUGE_VAL;
  } else if (equals_ignore_case(s, "nan")) {
    d = std::nan("");
  } else {
    // from_chars uses the general format here, so decimal and exponent forms parse but hexadecimal
    // floats do not. An out-of-range text such as 1e999 fails.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  }
  return negative ? -d : d;
}

// YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, as Apple and plistlib accept it.
std::optional<Date> parse_date(std::string_view text) {
  std::string_view s = trim(text);
  // The trailing Z is required, so a time without a zone is refused.
  if (s.empty() || s.back() != 'Z') return std::nullopt;
  s.remove_suffix(1);
  // take reads exactly the given number of digits and consumes them; sep consumes one expected
  // separator. Both return false on short or mismatched input.
  auto take = [&](std::size_t digits, unsigned& out) {
    if (s.size() < digits) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(digits);
    return true;
  };
  auto sep = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  // Omitted fields default to month 1, day 1 and midnight. Each later field is tried only when the
  // one before it was present, so a year alone means midnight on January 1.
  unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!take(4, year)) return std::nullopt;
  if (!s.empty()) {
    if (!sep('-') || !take(2, month)) return std::nullopt;
    if (!s.empty()) {
      if (!sep('-') || !take(2, day)) return std::nullopt;
      if (!s.empty()) {
        if (!sep('T') || !take(2, hour)) return std::nullopt;
        if (!s.empty()) {
          if (!sep(':') || !take(2, minute)) return std::nullopt;
          if (!s.empty()) {
            if (!sep(':') || !take(2, second)) return std::nullopt;
            if (!s.empty()) return std::nullopt;
          }
        }
      }
    }
  }
  // February allows 29 here, and the leap rule below then refuses it in common years: year 1900
  // fails, year 2000 passes.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0000 is refused, so accepted years run from 1 to 9999, the same range the writer keeps.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  const std::int64_t days = internal::days_from_civil(year, month, day);
  // days is 64-bit, so days * 86400 is computed in 64 bits. The time-of-day part is at most 86399
  // before it is added.
  const double unix_seconds =
      static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
  return Date::from_unix_seconds(unix_seconds);
}

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data };

std::optional<Element> element_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Element> kNames[] = {
      {"plist", Element::Plist}, {"dict", Element::Dict},     {"array", Element::Array},
      {"key", Element::Key},     {"string", Element::String}, {"integer", Element::Integer},
      {"real", Element::Real},   {"true", Element::True},     {"false", Element::False},
      {"date", Element::Date},   {"data", Element::Data}};
  for (const auto& [n, e] : kNames) {
    if (n == name) return e;
  }
  return std::nullopt;
}

// The reader's stack holds one of these per open <dict> or <array>. The key set belongs to each
// container, so the same key may appear in sibling or nested dictionaries.
struct Container {
  Value value;                             // Dictionary or Array under construction
  std::optional<std::string> pending_key;  // dict: key read, value not yet
  std::unordered_set<std::string> keys;    // dict: keys seen
};

// Turns expat callbacks into a stack of open containers. Finished values flow up through deliver
// until the outermost one lands in root_. The first error found is kept in error_ while expat is
// told to stop.
class Reader {
 public:
  Reader() : parser_(XML_ParserCreate(nullptr)) {}
  ~Reader() {
    if (parser_) XML_ParserFree(parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<Value> run(std::string_view text) {
    if (!parser_) return fail(PlistErrorKind::Malformed, "cannot create XML parser");
    // Empty or all-white-space text is refused before expat runs, so the parse loop below always
    // works on non-empty text.
    if (trim(text).empty()) return fail(PlistErrorKind::Malformed, "no XML content");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &Reader::on_entity_decl);
    XML_SetSkippedEntityHandler(parser_, &Reader::on_skipped_entity);
    // Parameter entities are never parsed, so no external DTD subset is loaded.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    constexpr std::size_t kChunk = std::size_t{1} << 30;  // XML_Parse takes an int length
    std::size_t pos = 0;
    do {
      // Each call passes at most 2^30 bytes, and only the call holding the final byte is marked
      // last, so text longer than INT_MAX bytes still parses.
      const std::size_t n = std::min(kChunk, text.size() - pos);
      const bool last = pos + n == text.size();
      if (XML_Parse(parser_, text.data() + pos, static_cast<int>(n), last) != XML_STATUS_OK) {
        // An error recorded by a handler takes precedence over expat's code, which after
        // XML_StopParser only reports that parsing was aborted.
        if (error_) return support::unexpected(std::move(*error_));
        const XML_Error code = XML_GetErrorCode(parser_);
        // Content after the root element is reported as TrailingData; every other expat error is
        // Malformed.
        const PlistErrorKind kind = code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT
                                        ? PlistErrorKind::TrailingData
                                        : PlistErrorKind::Malformed;
        return fail(kind, std::string("XML: ") + XML_ErrorString(code) + where());
      }
      pos += n;
    } while (pos < text.size());

    if (!root_) return fail(PlistErrorKind::Malformed, "no property-list value in document");
    return std::move(*root_);
  }

 private:
  std::string where() const {
    // expat counts columns from 0, so one is added to report them 1-based, like the line number.
    return " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + " column " +
           std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
  }

  void stop(PlistErrorKind kind, std::string text) {
    // Only the first error is kept, so a later stop cannot replace the message that gives the real
    // cause.
    if (error_) return;
    error_ = PlistError{kind, std::move(text) + where()};
    XML_StopParser(parser_, XML_FALSE);
  }

  // Keys count as values, as they do in the binary form, so one document meets one cap in
  // either form.
  bool count_value() {
    // The count is raised before the comparison, so the value that would be number kMaxValues + 1
    // is refused.
    if (++values_ <= kMaxValues) return true;
    stop(PlistErrorKind::LimitExceeded, "more than " + std::to_string(kMaxValues) + " values");
    return false;
  }

  // May a value start here? Top level (no value yet), in an array, or in a dict after a key.
  bool value_allowed() const {
    // At top level a value may start only once, and not after </plist> has closed.
    if (stack_.empty()) return !root_.has_value() && !plist_closed_;
    const Container& top = stack_.back();
    // Arrays take any number of values; a dictionary takes one only after a key.
    if (top.value.is_array()) return true;
    return top.pending_key.has_value();
  }

  void deliver(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Container& top = stack_.back();
    if (Array* a = top.value.as_array()) {
      a->push_back(std::move(v));
    } else {
      // The key was checked against the container's key set when </key> closed, so this unchecked
      // append adds no duplicate.
      top.value.as_dictionary()->append_unchecked(std::move(*top.pending_key), std::move(v));
      top.pending_key.reset();
    }
  }

  void start(std::string_view name) {
    if (error_) return;
    // Scalars, keys included, hold only text, so any child element inside one is refused.
    if (scalar_) {
      stop(PlistErrorKind::Malformed,
           "element <" + std::string(name) + "> inside a scalar element");
      return;
    }
    const auto element = element_of(name);
    if (!element) {
      stop(PlistErrorKind::Malformed, "unknown element <" + std::string(name) + ">");
      return;
    }
    switch (*element) {
      case Element::Plist:
        if (seen_any_element_) {
          stop(PlistErrorKind::Malformed, "<plist> must be the document's root element");
          return;
        }
        in_plist_ = true;
        break;
      case Element::Dict:
      case Element::Array:
        if (!value_allowed()) {
          stop(PlistErrorKind::Malformed, "value <" + std::string(name) + "> not allowed here");
          return;
        }
        // stack_ holds the open containers, so a new one is refused when more than kMaxDepth would
        // be open at once.
        if (stack_.size() + 1 > kMaxDepth) {
          stop(PlistErrorKind::TooDeep,
               "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          return;
        }
        if (!count_value()) return;
        stack_.push_back(Container{
            *element == Element::Dict ? Value(Dictionary{}) : Value(Array{}), std::nullopt, {}});
        break;
      case Element::Key:
        // A key must sit directly in a dictionary and cannot follow another key whose value is
        // still missing.
        if (stack_.empty() || !stack_.back().value.is_dictionary() || stack_.back().pending_key) {
          stop(PlistErrorKind::Malformed, "<key> not allowed here");
          return;
        }
        if (!count_value()) return;
        scalar_ = element;
        text_.clear();
        break;
      default:
        if (!value_allowed()) {
          stop(PlistErrorKind::Malformed, "value <" + std::string(name) + "> not allowed here");
          return;
        }
        if (!count_value()) return;
        scalar_ = element;
        text_.clear();
        break;
    }
    seen_any_element_ = true;
  }

  void end() {
    if (error_) return;
    // Because start refuses child elements inside a scalar, a closing tag while scalar_ is set
    // closes that scalar.
    if (scalar_) {
      const Element element = *scalar_;
      scalar_.reset();
      end_scalar(element);
      return;
    }
    if (!stack_.empty()) {
      Container& top = stack_.back();
      if (top.pending_key) {
        stop(PlistErrorKind::Malformed, "key \"" + *top.pending_key + "\" has no value");
        return;
      }
      Value done = std::move(top.value);
      stack_.pop_back();
      deliver(std::move(done));
      return;
    }
    // </plist>
    if (!root_) {
      // Only </plist> reaches here. An empty <plist></plist> or <plist/> is refused.
      stop(PlistErrorKind::Malformed, "<plist> holds no value");
      return;
    }
    // Marking the plist closed stops value_allowed from accepting a second top-level value.
    plist_closed_ = true;
  }

  void end_scalar(Element element) {
    switch (element) {
      case Element::Key: {
        Container& top = stack_.back();
        // insert reports false for a repeat, so the second occurrence of a key in one dictionary
        // fails with DuplicateKey.
        if (!top.keys.insert(text_).second) {
          stop(PlistErrorKind::DuplicateKey, "duplicate key \"" + text_ + "\"");
          return;
        }
        top.pending_key = std::move(text_);
        return;
      }
      case Element::String: deliver(Value(std::move(text_))); return;
      case Element::Integer:
        if (auto i = parse_integer(text_)) {
          deliver(Value(*i));
        } else {
          // Error messages quote at most 64 characters of the bad text.
          stop(PlistErrorKind::Malformed, "bad integer \"" + text_.substr(0, 64) + "\"");
        }
        return;
      case Element::Real:
        if (auto d = parse_real(text_)) {
          deliver(Value(*d));
        } else {
          stop(PlistErrorKind::Malformed, "bad real \"" + text_.substr(0, 64) + "\"");
        }
        return;
      case Element::True:
      case Element::False:
        // Any content inside <true> or <false>, even white space, is refused; the empty-element
        // forms pass.
        if (!text_.empty()) {
          stop(PlistErrorKind::Malformed, "boolean element with content");
          return;
        }
        deliver(Value(element == Element::True));
        return;
      case Element::Date:
        if (auto d = parse_date(text_)) {
          deliver(Value(*d));
        } else {
          stop(PlistErrorKind::Malformed, "bad date \"" + text_.substr(0, 64) + "\"");
        }
        return;
      case Element::Data:
        // base64_decode skips white space between lines, so the writer's indented multi-line
        // layout reads back.
        if (auto bytes = internal::base64_decode(text_)) {
          deliver(Value(std::move(*bytes)));
        } else {
          stop(PlistErrorKind::Malformed, "bad base64 in <data>");
        }
        return;
      default: return;
    }
  }

  // expat may split one element's text over several calls, so inside a scalar the pieces are
  // appended. Outside a scalar, only white space between elements is allowed.
  void text(std::string_view s) {
    if (error_) return;
    if (scalar_) {
      text_.append(s);
      return;
    }
    for (char c : s) {
      if (!is_xml_space(c)) {
        stop(PlistErrorKind::Malformed, "text outside a value element");
        return;
      }
    }
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Reader*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    static_cast<Reader*>(self)->text(std::string_view(s, static_cast<std::size_t>(len)));
  }
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                 int has_internal_subset) {
    // A DOCTYPE that only names an external DTD is allowed; one with an internal subset, where
    // entities could be declared, is refused.
    if (has_internal_subset) {
      static_cast<Reader*>(self)->stop(PlistErrorKind::ForbiddenEntity,
                                       "DOCTYPE with an internal subset");
    }
  }
  static void XMLCALL on_entity_decl(void* self, const XML_Char* name, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
    static_cast<Reader*>(self)->stop(PlistErrorKind::ForbiddenEntity,
                                     std::string("entity declaration ") + name);
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int) {
    // A reference that expat reports as skipped, because no declaration for it was read, stops the
    // parse with ForbiddenEntity.
    static_cast<Reader*>(self)->stop(PlistErrorKind::ForbiddenEntity,
                                     std::string("undefined entity ") + name);
  }

  XML_Parser parser_;
  std::vector<Container> stack_;
  std::optional<Element> scalar_;  // inside a scalar element (or key), collecting text_
  std::string text_;
  std::optional<Value> root_;
  bool in_plist_ = false;
  bool plist_closed_ = false;
  std::size_t values_ = 0;  // values started so far, keys included
  bool seen_any_element_ = false;
  std::optional<PlistError> error_;
};

}  // namespace

Result<Value> read_xml(std::string_view text) { return Reader().run(text); }

}  // namespace mobrix::plist
