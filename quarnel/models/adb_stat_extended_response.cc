// The text of the phone's `stat` command, read into its fields.
#include "quarnel/models/adb_stat_extended_response.h"

#include <re2/re2.h>

#include <limits>

#include "support/utf8.h"

namespace quarnel {

namespace {

using re2::RE2;
using re2::StringPiece;

// Named groups of one matched line.
class Groups {
 public:
  // Sizes pieces_ as one slot per capturing group plus slot 0 for the whole match. ANCHOR_BOTH
  // makes the pattern cover the entire line. The pieces point into `line`, which must outlive this
  // object.
  Groups(const RE2& pattern, std::string_view line) : pattern_(pattern) {
    pieces_.resize(static_cast<size_t>(pattern.NumberOfCapturingGroups()) + 1);
    matched_ = pattern.Match(StringPiece(line.data(), line.size()), 0, line.size(),
                             RE2::ANCHOR_BOTH, pieces_.data(), static_cast<int>(pieces_.size()));
  }
  bool matched() const { return matched_; }
  // Null both for a name the pattern lacks and for a group that took no part in the match (its
  // piece has no data). Otherwise it is a pointer into pieces_, valid only while this object
  // lives.
  const StringPiece* group(const std::string& name) const {
    auto it = pattern_.NamedCapturingGroups().find(name);
    if (it == pattern_.NamedCapturingGroups().end() || pieces_[it->second].data() == nullptr)
      return nullptr;
    return &pieces_[it->second];
  }

 private:
  const RE2& pattern_;
  std::vector<StringPiece> pieces_;
  bool matched_ = false;
};

// Reads decimal only, with one optional leading '+'; empty text, any other character or a value
// above `max` fails. The check before each step keeps value*10+d within `max` without overflowing:
// with max 4294967295 and value 429496729, d=5 passes because (4294967295-5)/10 is 429496729,
// while d=6 fails because (4294967295-6)/10 is 429496728.
Result<uint64_t> parse_unsigned(StringPiece text, uint64_t max) {
  std::string_view digits(text.data(), text.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(ADBError::stat_response("cannot parse value"));
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ADBError::stat_response("cannot parse value"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return fail(ADBError::stat_response("cannot parse value"));
    value = value * 10 + d;
  }
  return value;
}

Result<uint64_t> capture_u64(const Groups& m, const std::string& name) {
  const StringPiece* g = m.group(name);
  if (!g) return fail(ADBError::stat_response("no group named " + name));
  return parse_unsigned(*g, std::numeric_limits<uint64_t>::max());
}

// Parsed against the u32 limit, so the narrowing cast below cannot lose bits.
Result<uint32_t> capture_u32(const Groups& m, const std::string& name) {
  const StringPiece* g = m.group(name);
  if (!g) return fail(ADBError::stat_response("no group named " + name));
  auto v = parse_unsigned(*g, std::numeric_limits<uint32_t>::max());
  if (!v) return fail(v.error());
  return static_cast<uint32_t>(*v);
}

Result<std::string> capture_text(const Groups& m, const std::string& name) {
  const StringPiece* g = m.group(name);
  if (!g) return fail(ADBError::stat_response("no group named " + name));
  return std::string(g->data(), g->size());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lines as the phone prints them: "\n" ends one, a "\r" before it goes, a last unended line
// counts.
class Lines {
 public:
  // Views the bytes as chars without copying; they must outlive this object and every line it
  // hands out.
  explicit Lines(std::span<const uint8_t> bytes)
      : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  // None at the end; an error for a line that is not UTF-8.
  Result<std::optional<std::string_view>> next() {
    // A final "\n" produces no extra empty line, and empty input yields none on the first call.
    if (at_ >= text_.size()) return std::optional<std::string_view>();
    size_t end = text_.find('\n', at_);
    std::string_view line =
        text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines actually read are checked, so bytes after the last line the parser asks for are
    // never inspected.
    if (support::utf8_fault(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())))
      return fail(ADBError::io(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return std::optional<std::string_view>(line);
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The second line must start with white space; any text after the IO Blocks count is ignored.
const RE2& line2() {
  static const RE2 p(
      R"(^\s+Size: (?P<size>\d+)\s+Blocks: (?P<blocks>\d+)\s+IO Blocks: (?P<io_blocks>\d+).*$)");
  return p;
}
const RE2& line3() {
  static const RE2 p(R"(^.*Inode: (?P<inode>\d+)\s+Links: (?P<links>\d+).*$)");
  return p;
}
// Phones right-align the ids in five columns and pad the names to eight ("(    0/    root)",
// "(10123/u0_a123)"): any run of blanks, none included, may stand on both sides of the "/".
const RE2& line4() {
  // Permissions are only the digits right after "Access: ("; whatever follows them up to the
  // closing ")" is skipped.
  static const RE2 p(
      R"(^Access: \((?P<perms>\d+).*\)\s+Uid: \(\s*(?P<uid>\d+)/\s*(?P<uid_name>.*)\)\s+Gid: \(\s*(?P<gid>\d+)/\s*(?P<gid_name>.*)\)$)");
  return p;
}

// Reads the next line, which must start with `prefix`. All three prefixes used are eight
// characters long, so the time text starts at index 8. A missing or malformed line is an
// unknown-response error, not a stat-response one.
Result<uint32_t> time_line(Lines& lines, const char* prefix, const char* ordinal,
                           const char* field) {
  auto line = lines.next();
  if (!line) return fail(line.error());
  if (!*line)
    return fail(
        ADBError::unknown_response_type(std::string("stat response: no ") + ordinal + " line"));
  if ((*line)->size() < 8 || !starts_with(**line, prefix))
    return fail(
        ADBError::unknown_response_type(std::string("stat response: invalid ") + field + " line"));
  return parse_stat_time((*line)->substr(8));
}

// ---- date-time ----

class DateCursor {
 public:
  // A read position over one string plus the first fault met. Each reading method sets the fault
  // and returns none or false.
  explicit DateCursor(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }
  // `count` decimal digits.
  std::optional<int> digits(int count) {
    int v = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return premature();
      char c = s_[i_];
      if (c < '0' || c > '9') return invalid();
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }
  bool literal(char c) {
    if (at_end()) return premature(), false;
    if (s_[i_] != c) return invalid(), false;
    ++i_;
    return true;
  }
  bool peek(char c) const { return !at_end() && s_[i_] == c; }
  bool peek_text(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  void advance(size_t n) { i_ += n; }
  char current() const { return s_[i_]; }
  std::optional<int> premature() {
    set_error("premature end of input");
    return std::nullopt;
  }
  std::optional<int> invalid() {
    set_error("input contains invalid characters");
    return std::nullopt;
  }
  // The first fault found (a fixed text), or null.
  const char* error() const { return error_; }
  // Keeps only the first fault, so a later generic message never hides the specific one.
  void set_error(const char* e) {
    if (!error_) error_ = e;
  }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
  const char* error_ = nullptr;
};

// Days since the Unix epoch for a proleptic Gregorian date, negative before it. Counting years
// from March puts any leap day at the end of the year. 400-year eras of 146097 days let the same
// arithmetic serve negative years, and subtracting 719468 makes the epoch day 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Accepts "YYYY-MM-DD", then 'T', 't' or one space, then "HH:MM:SS" with optional fractional
// seconds that are dropped. A zone is mandatory: "UTC" in any case, 'Z'/'z', or a signed HHMM
// offset. White space may precede each '-' of the date, each ':' of the time and the zone. The
// result is whole seconds since the Unix epoch and must fit u32.
Result<uint32_t> parse_stat_time(std::string_view text) {
  DateCursor c(trim(text));
  auto date_error = [&]() {
    return fail(ADBError::parse_date(c.error() ? c.error() : "input contains invalid characters"));
  };
  auto year = c.digits(4);
  if (!year) return date_error();
  c.skip_space();
  if (!c.literal('-')) return date_error();
  auto month = c.digits(2);
  if (!month) return date_error();
  c.skip_space();
  if (!c.literal('-')) return date_error();
  auto day = c.digits(2);
  if (!day) return date_error();
  // A date with no time after it is a premature end, not invalid characters.
  if (c.at_end()) return c.premature(), date_error();
  if (c.peek('T') || c.peek('t') || c.peek(' '))
    c.advance(1);
  else
    return c.invalid(), date_error();
  auto hour = c.digits(2);
  if (!hour) return date_error();
  c.skip_space();
  if (!c.literal(':')) return date_error();
  auto minute = c.digits(2);
  if (!minute) return date_error();
  c.skip_space();
  if (!c.literal(':')) return date_error();
  auto second = c.digits(2);
  if (!second) return date_error();
  if (c.peek('.')) {
    c.advance(1);
    if (c.at_end()) return c.premature(), date_error();
    if (c.current() < '0' || c.current() > '9') return c.invalid(), date_error();
    while (!c.at_end() && c.current() >= '0' && c.current() <= '9') c.advance(1);
  }
  c.skip_space();
  int offset_minutes = 0;
  if (c.at_end()) return c.premature(), date_error();
  // ORing with 0x20 lower-cases ASCII letters, so "UTC", "utc" and "Utc" all match.
  if (c.rest().size() >= 3 && (c.rest()[0] | 0x20) == 'u' && (c.rest()[1] | 0x20) == 't' &&
      (c.rest()[2] | 0x20) == 'c') {
    c.advance(3);
  } else if (c.peek('Z') || c.peek('z')) {
    c.advance(1);
  } else {
    // Besides '+' and '-', the three-byte sequence checked below also counts as a minus sign.
    int sign = 0;
    if (c.peek('+'))
      sign = 1, c.advance(1);
    else if (c.peek('-'))
      sign = -1, c.advance(1);
    else if (c.peek_text("\xE2\x88\x92"))
      sign = -1, c.advance(3);
    else
      return c.invalid(), date_error();
    auto oh = c.digits(2);
    if (!oh) return date_error();
    while (!c.at_end() && (c.current() == ':' || is_space(c.current()))) c.advance(1);
    auto om = c.digits(2);
    if (!om) return date_error();
    if (*om > 59 || *oh > 23) return c.set_error("input is out of range"), date_error();
    // East of UTC is positive: "+0530" gives 330 minutes, later subtracted as 19800 seconds.
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (!c.at_end()) return c.set_error("trailing input"), date_error();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day in leap years, and a second of 60 is allowed for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kDays[*month - 1] + (*month == 2 && leap(*year)) || *hour > 23 || *minute > 59 ||
      *second > 60)
    return c.set_error("input is out of range"), date_error();
  // A leap second counts as the second before it.
  const int sec = *second == 60 ? 59 : *second;
  // Local time minus the offset gives UTC: a "-0130" offset is -90 minutes, so 5400 seconds are
  // added.
  const int64_t seconds =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + sec - int64_t{offset_minutes} * 60;
  // Instants before the epoch or past the u32 range are integer-conversion errors, not date
  // errors.
  if (seconds < 0) return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooSmall));
  if (seconds > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  return static_cast<uint32_t>(seconds);
}

// Returns none when the first line ends with "No such file or directory". Any other deviation in
// the first seven lines is an error, and lines after the seventh are never read.
Result<std::optional<AdbStatExtendedResponse>> AdbStatExtendedResponse::parse(
    std::span<const uint8_t> output) {
  using Response = std::optional<AdbStatExtendedResponse>;
  Lines lines(output);
  AdbStatExtendedResponse r;

  auto first = lines.next();
  if (!first) return fail(first.error());
  if (!*first) return fail(ADBError::stat_response("no first line"));
  std::string_view l1 = **first;
  // The path is everything after "  File: ", with blanks trimmed at both ends.
  if (l1.size() >= 8 && starts_with(l1, "  File: ")) {
    r.path = std::string(trim(l1.substr(8)));
  } else if (l1.size() >= 25 && ends_with(l1, "No such file or directory")) {
    return Response();
  } else {
    return fail(ADBError::stat_response("invalid path line"));
  }

  auto second = lines.next();
  if (!second) return fail(second.error());
  if (!*second) return fail(ADBError::stat_response("no second line"));
  {
    Groups m(line2(), **second);
    if (!m.matched())
      return fail(ADBError::stat_response("cannot get capture groups for second line"));
    auto size = capture_u64(m, "size");
    if (!size) return fail(size.error());
    auto blocks = capture_u64(m, "blocks");
    if (!blocks) return fail(blocks.error());
    auto io_blocks = capture_u64(m, "io_blocks");
    if (!io_blocks) return fail(io_blocks.error());
    r.size = *size, r.blocks = *blocks, r.io_blocks = *io_blocks;
  }

  auto third = lines.next();
  if (!third) return fail(third.error());
  if (!*third) return fail(ADBError::unknown_response_type("stat response: no third line"));
  {
    Groups m(line3(), **third);
    if (!m.matched())
      return fail(ADBError::stat_response("cannot get capture groups for third line"));
    auto inode = capture_u64(m, "inode");
    if (!inode) return fail(inode.error());
    auto links = capture_u64(m, "links");
    if (!links) return fail(links.error());
    r.inode = *inode, r.links = *links;
  }

  auto fourth = lines.next();
  if (!fourth) return fail(fourth.error());
  if (!*fourth) return fail(ADBError::unknown_response_type("stat response: no fourth line"));
  {
    Groups m(line4(), **fourth);
    if (!m.matched())
      return fail(ADBError::stat_response("cannot get capture groups for fourth line"));
    // The perms digits are read as decimal, not octal: "(0644/...)" yields 644.
    auto perms = capture_u64(m, "perms");
    if (!perms) return fail(perms.error());
    // Ids must fit u32. The names keep their text as matched; padding blanks after the '/' are
    // taken by the pattern, not the name.
    auto uid = capture_u32(m, "uid");
    if (!uid) return fail(uid.error());
    auto uid_name = capture_text(m, "uid_name");
    if (!uid_name) return fail(uid_name.error());
    auto gid = capture_u32(m, "gid");
    if (!gid) return fail(gid.error());
    auto gid_name = capture_text(m, "gid_name");
    if (!gid_name) return fail(gid_name.error());
    r.perms = *perms, r.uid = *uid, r.uid_name = std::move(*uid_name), r.gid = *gid,
    r.gid_name = std::move(*gid_name);
  }

  // The fourth line also begins "Access: " but has already been consumed, so the fifth line is the
  // access time.
  auto atime = time_line(lines, "Access: ", "fifth", "atime");
  if (!atime) return fail(atime.error());
  auto mtime = time_line(lines, "Modify: ", "sixth", "mtime");
  if (!mtime) return fail(mtime.error());
  auto ctime = time_line(lines, "Change: ", "seventh", "ctime");
  if (!ctime) return fail(ctime.error());
  r.atime = *atime, r.mtime = *mtime, r.ctime = *ctime;
  return Response(std::move(r));
}

}  // namespace quarnel
