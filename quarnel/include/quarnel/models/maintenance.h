// The vocabulary of the phone's maintenance services: restart kinds, remount answers and the
// APK check that install shares between both kinds of device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

enum class RebootType {
  System,
  Bootloader,
  Recovery,
  Sideload,
  SideloadAutoReboot,
  Fastboot,
};

// The text after "reboot:" in the request: empty for a normal restart.
std::string_view reboot_type_text(RebootType kind);

// One "Using <path> for <mode>" line of a successful remount answer.
struct RemountInfo {
  std::string path;
  std::string mode;

  bool operator==(const RemountInfo&) const = default;

  // The whole answer: `RemountError` unless it holds "remount succeeded"; every line that
  // begins with "Using" must match.
  static Result<std::vector<RemountInfo>> parse_output(std::string_view text);
  static Result<RemountInfo> parse_line(std::string_view line);
};

// `WrongFileExtension` unless the path ends in ".apk".
Result<void> check_apk_extension(std::string_view path);

}  // namespace quarnel
