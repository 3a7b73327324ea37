#include "quarnel/server/device_short.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "support/utf8.h"

namespace quarnel {

namespace {

constexpr std::array<const char*, 13> kStateWords = {
    "offline",  "device",     "no device", "authorizing", "unauthorized", "connecting", "noperm",
    "detached", "bootloader", "host",      "recovery",    "sideload",     "rescue"};

// "serial<TAB>state", with an optional final line feed. The serial is a run of characters
// that are not white space, the state a run of word characters, both in the Unicode sense
// (re2's \s and \w are ASCII-only, so the classes are spelled out).
constexpr char kNonSpace[] = R"([^\t\n\x{0B}\f\r \x{85}\p{Z}])";
constexpr char kWord[] = R"([\p{L}\p{M}\p{Nd}\p{Pc}])";

const RE2& device_line_pattern() {
  static const RE2* pattern = [] {
    std::string text = std::string("^(") + kNonSpace + "+)\\t(" + kWord + "+)\\n?$";
    auto* compiled = new RE2(text);
    if (!compiled->ok()) {
      std::fputs("Cannot build devices regex\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return *pattern;
}

// How Linux servers list a phone they may not open: "no permissions (<why>); see [<url>]"
// (older servers: "no permissions; see [<url>]").
const RE2& no_permissions_pattern() {
  static const RE2* pattern = [] {
    std::string text =
        std::string("^(") + kNonSpace + "+)\\tno permissions(?:[^\\p{L}\\p{N}_\\n][^\\n]*)?\\n?$";
    auto* compiled = new RE2(text);
    if (!compiled->ok()) {
      std::fputs("Cannot build devices regex\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return *pattern;
}

}  // namespace

const char* device_state_text(DeviceState state) { return kStateWords[static_cast<size_t>(state)]; }

Result<DeviceState> parse_device_state(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < kStateWords.size(); ++i)
    if (lower == kStateWords[i]) return static_cast<DeviceState>(i);
  return fail(ADBError::unknown_device_state(lower));
}

Result<DeviceShort> DeviceShort::from_line(std::span<const uint8_t> line) {
  re2::StringPiece input(reinterpret_cast<const char*>(line.data()), line.size());
  re2::StringPiece identifier, state;
  bool no_permissions = false;
  if (!RE2::FullMatch(input, device_line_pattern(), &identifier, &state)) {
    if (!RE2::FullMatch(input, no_permissions_pattern(), &identifier))
      return fail(ADBError::regex_parsing());
    no_permissions = true;
  }
  auto as_bytes = [](re2::StringPiece v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  if (auto bad = support::utf8_fault(as_bytes(identifier)))
    return fail(ADBError::utf8_from_bytes(*bad));
  DeviceShort entry;
  entry.identifier = std::string(identifier);
  if (no_permissions) {
    entry.state = DeviceState::NoPerm;
    return entry;
  }
  if (auto bad = support::utf8_fault(as_bytes(state))) return fail(ADBError::utf8_from_bytes(*bad));
  auto parsed = parse_device_state(std::string_view(state.data(), state.size()));
  if (!parsed) return fail(parsed.error());
  entry.state = *parsed;
  return entry;
}

Result<std::vector<DeviceShort>> parse_device_list(std::span<const uint8_t> body) {
  std::vector<DeviceShort> list;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = start;
    while (end < body.size() && body[end] != '\n') ++end;
    if (end == start) break;  // an empty line (or the end after a final "\n") ends the list
    auto entry = DeviceShort::from_line(body.subspan(start, end - start));
    if (!entry) return fail(entry.error());
    list.push_back(std::move(*entry));
    start = end + 1;
  }
  return list;
}

}  // namespace quarnel
