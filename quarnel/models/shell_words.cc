/*
 * Validates package names, users and activity names before they go into phone shell commands, and
 * single-quotes text for that shell. Each check returns an InvalidInput I/O error whose message
 * holds the refused value, quoted.
 */
#include "quarnel/models/shell_words.h"

namespace quarnel {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

ADBError refused(const char* what, std::string_view value) {
  return ADBError::io(IoErrorKind::InvalidInput,
                      std::string("not a plain ") + what + ": " + shell_quote(value));
}

}  // namespace

// Only the character set is checked, so "..", "1a" and "_" all pass.
bool is_valid_package_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_') return false;
  return true;
}

bool is_valid_user(std::string_view user) {
  if (user == "all" || user == "current") return true;
  if (user.empty()) return false;
  for (char c : user)
    if (!is_digit(c)) return false;
  return true;
}

// Splits on dots into segments, each starting with a letter, '_' or '$', with digits allowed after
// the first character. Empty input, an empty segment, or a leading or trailing dot fails, so
// "a.b$1" passes and ".Main" does not.
bool is_valid_activity_name(std::string_view name) {
  bool segment_start = true;
  for (char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (!is_letter(c) && c != '_' && c != '$' && (segment_start || !is_digit(c))) return false;
    segment_start = false;
  }
  return !segment_start;
}

// Each ' closes the quote, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<void> check_user(std::optional<std::string_view> user) {
  if (user && !is_valid_user(*user)) return fail(refused("user", *user));
  return {};
}

Result<void> check_package_and_user(std::string_view package,
                                    std::optional<std::string_view> user) {
  if (!is_valid_package_name(package)) return fail(refused("package name", package));
  return check_user(user);
}

Result<void> check_activity(std::string_view package, std::string_view activity) {
  if (!is_valid_package_name(package)) return fail(refused("package name", package));
  if (!is_valid_activity_name(activity)) return fail(refused("activity name", activity));
  return {};
}

}  // namespace quarnel
