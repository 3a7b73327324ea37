// Unicode helpers over UTF-8 text, for names and peer output.
#pragma once

#include <string>
#include <string_view>

namespace sweepio {

// Removes leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing of the whole text (final sigma included).
std::string lower_case(std::string_view text);

// The first character replaced by its full upper-case form (may be longer); rest unchanged.
std::string upper_first(std::string_view text);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace sweepio
