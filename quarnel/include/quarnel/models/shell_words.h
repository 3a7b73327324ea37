// Words that go into command lines the phone's shell runs ("cmd package ...", "am start ...",
// "stat ..."). Names are checked to be plain names, paths are quoted, so that no text from
// outside can add a command ("com.x;reboot") or an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarnel/adb_error.h"

namespace quarnel {

// Non-empty; ASCII letters, digits, "." and "_" only.
bool is_valid_package_name(std::string_view name);
// Decimal digits, "all" or "current".
bool is_valid_user(std::string_view user);
// A dotted Java class name ("MainActivity", "ui.Main$Inner"): segments of letters, digits,
// "_" and "$" that do not begin with a digit.
bool is_valid_activity_name(std::string_view name);

// Single-quote shell quoting: the text reaches the command as one word, unchanged.
std::string shell_quote(std::string_view text);

// `IOError` (invalid input) naming the refused argument; nothing when all are plain.
Result<void> check_package_and_user(std::string_view package, std::optional<std::string_view> user);
Result<void> check_user(std::optional<std::string_view> user);
Result<void> check_activity(std::string_view package, std::string_view activity);

}  // namespace quarnel
