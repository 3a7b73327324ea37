/*
 * Reads the text a phone prints (lines, package lists, diskstats reports, stat output, getprop
 * values) and builds the texts sent back to it: stat and uninstall command lines and udids. The
 * parsers are lenient: an unreadable number becomes 0, and a line that does not match is skipped.
 * diskstats_table and parse_stat_output build the two tables that android_app consults in that
 * order. parse_android_udid and usb_udid are inverses for USB ids, because usb_udid prints exactly
 * the hex that parse_hex_u16 accepts.
 */
#include "android/parse.h"

#include <cstdio>
#include <limits>

#include "phones/text.h"

namespace sweepio::android {
namespace {

// Parses hexadecimal u16 in the number parser's words: digits 0-9 a-f A-F, optional "+".
support::expected<std::uint16_t, std::string> parse_hex_u16(std::string_view text) {
  // An empty text and a lone "+" get different messages: "" is reported as empty, while "+" gives
  // "invalid digit found in string".
  if (text.empty())
    return support::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return support::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return support::unexpected(std::string("invalid digit found in string"));
    value = value * 16 + d;
    // Checking after each digit keeps the value within 0xFFFF * 16 + 15, so the uint32 never
    // overflows; "10000" fails at its fifth digit, while leading zeros such as "0000ffff" pass.
    if (value > 0xFFFF)
      return support::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Always returns at least one line: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // A '\r' is removed only from a line that a '\n' ends, so a last line without one keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// "package:/a=b/base.apk=com.x" gives "/a=b/base.apk" and "com.x": splitting at the last '=' keeps
// any '=' in the first part whole. A line without the prefix or without any '=' gives nullopt.
std::optional<PackageEntry> parse_package_line(std::string_view line) {
  line = trim_white_space(line);
  static constexpr std::string_view kPrefix = "package:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  size_t eq = line.rfind('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return PackageEntry{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

std::vector<PackageEntry> parse_package_list(std::string_view output) {
  auto lines = split_lines(output);
  std::vector<PackageEntry> entries;
  entries.reserve(lines.size());
  for (auto line : lines) {
    if (auto e = parse_package_line(line)) entries.push_back(std::move(*e));
  }
  return entries;
}

// Any non-digit or a value past uint64 gives 0: "+5" is 5, while "-1", "12kB" and "" are 0. The
// guard value > (max - d) / 10 is the test that value * 10 + d would pass the maximum.
std::uint64_t parse_size_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

namespace {

// Strips white space and any surrounding quotes: " \"com.x\" " becomes com.x.
std::string_view diskstats_item_view(std::string_view piece) {
  piece = trim_white_space(piece);
  while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  return piece;
}

// The items of the first line that starts with `label`, as views into the report.
std::vector<std::string_view> diskstats_views(std::string_view report, std::string_view label) {
  // Since start may reach report.size(), an empty last line is visited too. The label must begin
  // the line, and the first matching line wins, so "App Sizes:" never matches an "App Data Sizes:"
  // line.
  for (size_t start = 0; start <= report.size();) {
    size_t nl = report.find('\n', start);
    std::string_view piece =
        report.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (piece.substr(0, label.size()) == label) {
      std::string_view rest = trim_white_space(piece.substr(label.size()));
      while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
      // 'Package Names: ["com.a","com.b"]' gives com.a and com.b; an empty list "[]" still gives
      // one empty item.
      std::vector<std::string_view> items;
      size_t from = 0;
      while (true) {
        size_t comma = rest.find(',', from);
        items.push_back(diskstats_item_view(rest.substr(
            from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      return items;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

// Sizes are paired with names by position; a missing size is 0, and for a name listed twice the
// later entry wins through insert_or_assign.
template <class Text>
SizeTable sizes_of(const std::vector<Text>& names, const std::vector<Text>& app_sizes,
                   const std::vector<Text>& data_sizes) {
  // "App Data Sizes" already include the cache; adding "Cache Sizes" would count it twice.
  SizeTable table;
  table.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    Sizes s;
    s.app = i < app_sizes.size() ? parse_size_text(app_sizes[i]) : 0;
    s.data = i < data_sizes.size() ? parse_size_text(data_sizes[i]) : 0;
    table.insert_or_assign(std::string(names[i]), s);
  }
  return table;
}

}  // namespace

std::vector<std::string> diskstats_list(std::string_view report, std::string_view label) {
  auto views = diskstats_views(report, label);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string diskstats_item(std::string_view piece) {
  return std::string(diskstats_item_view(piece));
}

// The cache sizes are accepted but unused, for the double-counting reason given in sizes_of.
SizeTable diskstats_sizes(const std::vector<std::string>& names,
                          const std::vector<std::string>& app_sizes,
                          const std::vector<std::string>& data_sizes,
                          const std::vector<std::string>& /*cache_sizes*/) {
  return sizes_of(names, app_sizes, data_sizes);
}

SizeTable diskstats_table(std::string_view report) {
  return sizes_of(diskstats_views(report, "Package Names:"), diskstats_views(report, "App Sizes:"),
                  diskstats_views(report, "App Data Sizes:"));
}

// Only letters, digits and / . _ - ~ = + pass; an empty path also passes, since no character is
// refused.
bool is_plain_apk_path(std::string_view path) {
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '~' || c == '=' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// With no paths this is just the 18-byte prefix, which stat_commands uses as its base length.
std::string stat_command(const std::vector<std::string>& paths) {
  // "--" ends stat's options, so a path that begins with "-" is read as a file name.
  std::string cmd = "stat -c '%s %n' --";
  for (const auto& p : paths) {
    cmd.push_back(' ');
    cmd += shell_quote(p);
  }
  return cmd;
}

// extra is what one path adds to a command, its leading space included. A path that does not fit
// even alone is dropped, so the flush never emits an empty batch. For example, with max_bytes 100,
// base 18 and paths costing 40 each, two fit (98), and the third starts a new command.
std::vector<std::string> stat_commands(const std::vector<std::string>& paths, size_t max_bytes) {
  const size_t base = stat_command({}).size();
  std::vector<std::string> commands;
  std::vector<std::string> batch;
  size_t length = base;
  for (const auto& p : paths) {
    size_t extra = stat_command({p}).size() - base;
    if (base + extra > max_bytes) continue;
    if (length + extra > max_bytes) {
      commands.push_back(stat_command(batch));
      batch.clear();
      length = base;
    }
    batch.push_back(p);
    length += extra;
  }
  if (!batch.empty()) commands.push_back(stat_command(batch));
  return commands;
}

// "1234 /data/app/x/base.apk" maps the path to 1234. Splitting at the first space keeps a path
// that holds spaces whole; a line with no space, an empty one included, is skipped, and an
// unreadable size becomes 0.
ApkSizeTable parse_stat_output(std::string_view output) {
  auto lines = split_lines(output);
  ApkSizeTable table;
  table.reserve(lines.size());
  for (auto raw : lines) {
    std::string_view line = trim_white_space(raw);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    table[std::string(line.substr(blank + 1))] = parse_size_text(line.substr(0, blank));
  }
  return table;
}

bool is_common_segment(std::string_view part) {
  return part == "io" || part == "co" || part == "com" || part == "org" || part == "net" ||
         part == "app" || part == "apps" || part == "android";
}

// Drops common segments and keeps the last two others, each capitalised: "com.example.myapp" gives
// "Example Myapp", and "org.foo.bar.baz" gives "Bar Baz". When every segment is common, as in
// "com.android", the whole package is used as one part.
std::string android_app_name(std::string_view package) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t dot = package.find('.', from);
    std::string_view part =
        package.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (!is_common_segment(part)) parts.push_back(part);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.empty()) parts.push_back(package);
  if (parts.size() > 2) parts.erase(parts.begin(), parts.end() - 2);
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) name.push_back(' ');
    name += upper_first(parts[i]);
  }
  return name;
}

// A diskstats entry supplies both sizes. Otherwise a stat result supplies only the app size, and
// an app found in neither keeps PhoneApp's default sizes.
PhoneApp android_app(const PackageEntry& entry, const SizeTable& sizes,
                     const ApkSizeTable& apk_sizes) {
  PhoneApp app;
  app.bundle_id = entry.package;
  app.name = android_app_name(entry.package);
  if (auto it = sizes.find(entry.package); it != sizes.end()) {
    app.app_bytes = it->second.app;
    app.data_bytes = it->second.data;
  } else if (auto at = apk_sizes.find(entry.apk_path); at != apk_sizes.end()) {
    app.app_bytes = at->second;
  }
  return app;
}

Phone phone_from_getprop(std::string udid, std::string_view output) {
  auto lines = split_lines(output);
  auto piece = [&](size_t i) -> std::string_view {
    // Split at "\n" only; trimming removes a trailing "\r" as white space.
    return i < lines.size() ? trim_white_space(lines[i]) : std::string_view();
  };
  std::string_view market = piece(0), model = piece(1), release = piece(2);
  Phone phone;
  phone.udid = std::move(udid);
  phone.name = !market.empty()  ? std::string(market)
               : !model.empty() ? std::string(model)
                                : std::string("Android phone");
  // Trimming turns an empty release into plain "Android".
  phone.os = std::string(trim_white_space("Android " + std::string(release)));
  phone.platform = "android";
  return phone;
}

// The package is inserted unquoted; uninstall_android_app checks it with is_valid_package_name
// before calling this.
std::string uninstall_command(std::string_view package) {
  return "pm uninstall " + std::string(package);
}

support::expected<void, std::string> uninstall_outcome(std::string_view output) {
  std::string_view trimmed = trim_white_space(output);
  // Only trimmed output beginning "Success" counts as success; any other output, even empty,
  // becomes the error text.
  if (trimmed.substr(0, 7) == "Success") return {};
  return support::unexpected(std::string(trimmed));
}

// The match is case-insensitive, so "AUTH" or "unauthorized" also give the debugging note.
std::string auth_hint(std::string_view error_text) {
  if (lower_case(error_text).find("auth") != std::string::npos)
    return std::string(kUsbDebuggingNote);
  return std::string(error_text);
}

// Accepts "adb:s:<serial>" and "adb:u:<vendor hex>:<product hex>". An empty serial is accepted,
// and "adb:u:1a:2b" gives vendor 0x1a and product 0x2b.
support::expected<AndroidId, std::string> parse_android_udid(std::string_view udid) {
  if (udid.size() < 4 || udid.substr(0, 4) != "adb:")
    return support::unexpected(std::string("not an Android id"));
  // "adb:" and "adb:s" are too short to hold a kind.
  if (udid.size() < 6) return support::unexpected(std::string("bad Android id"));
  std::string_view kind = udid.substr(4, 2);
  std::string_view rest = udid.substr(6);
  AndroidId id;
  if (kind == "s:") {
    id.server = true;
    id.server_id.serial = std::string(rest);
    return id;
  }
  if (kind != "u:") return support::unexpected(std::string("bad Android id"));
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return support::unexpected(std::string("bad Android id"));
  auto vendor = parse_hex_u16(rest.substr(0, colon));
  if (!vendor) return support::unexpected(vendor.error());
  auto product = parse_hex_u16(rest.substr(colon + 1));
  if (!product) return support::unexpected(product.error());
  id.usb_id = UsbId{*vendor, *product};
  return id;
}

std::string usb_udid(std::uint16_t vendor_id, std::uint16_t product_id) {
  char buf[32];
  // Lowercase, zero-padded to four digits: vendor 0x1a and product 0x2b give "adb:u:001a:002b",
  // which parse_android_udid reads back.
  std::snprintf(buf, sizeof buf, "adb:u:%04x:%04x", vendor_id, product_id);
  return buf;
}

}  // namespace sweepio::android
