// The maintenance vocabulary: restart kinds, remount answers, the APK check.
#include <re2/re2.h>

#include "quarnel/models/maintenance.h"
#include "support/utf8.h"
#include "utils/log.h"

namespace quarnel {

// System maps to the empty text; the return after the switch covers values outside the
// enumeration.
std::string_view reboot_type_text(RebootType kind) {
  switch (kind) {
    case RebootType::System: return "";
    case RebootType::Bootloader: return "bootloader";
    case RebootType::Recovery: return "recovery";
    case RebootType::Sideload: return "sideload";
    case RebootType::SideloadAutoReboot: return "sideload-auto-reboot";
    case RebootType::Fastboot: return "fastboot";
  }
  return "";
}

// The whole output must end exactly with "remount succeeded", so even a trailing newline fails;
// otherwise the entire text becomes the error. Only lines starting "Using" are parsed, and one
// malformed line fails the call. All other lines are skipped.
Result<std::vector<RemountInfo>> RemountInfo::parse_output(std::string_view text) {
  constexpr std::string_view kSucceeded = "remount succeeded";
  if (text.size() < kSucceeded.size() || text.substr(text.size() - kSucceeded.size()) != kSucceeded)
    return fail(ADBError::remount(std::string(text)));
  std::vector<RemountInfo> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "Using") {
      auto info = parse_line(line);
      if (!info) return fail(info.error());
      out.push_back(std::move(*info));
    }
  }
  return out;
}

Result<RemountInfo> RemountInfo::parse_line(std::string_view line) {
  // Matches exactly "Using", a path, "for" and a mode, where path and mode contain no white space.
  static const re2::RE2 pattern(R"(^Using\s+(?P<path>\S+)\s+for\s+(?P<mode>\S+)$)");
  re2::StringPiece path, mode;
  if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), pattern, &path, &mode))
    return fail(ADBError::remount(std::string(line)));
  return RemountInfo{std::string(path), std::string(mode)};
}

// Trailing slashes are dropped (a lone "/" stays), then the last path component is checked. A name
// with no dot, with only a leading dot such as ".apk", or "..", passes as having no extension. Any
// extension other than lower-case "apk" fails, so "app.APK" is refused.
Result<void> check_apk_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(
      path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  const bool has_extension = name != ".." && dot != std::string_view::npos && dot != 0;
  if (has_extension) {
    std::string_view extension = name.substr(dot + 1);
    if (extension != "apk") {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(extension.data()), extension.size());
      return fail(
          ADBError::wrong_file_extension(support::lossy_utf8(bytes) + " is not an APK file"));
    }
  }
  static const auto log = logger("Quarnel::utils");
  log->debug("Given file is an APK");
  return {};
}

}  // namespace quarnel
