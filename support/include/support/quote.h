// A text in the debug form that error texts print: in double quotes, with \" \\ \n \r \t \0;
// other control, format, private-use and non-character code points as \u{hex}; each byte of
// a bad UTF-8 sequence as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace support {

std::string debug_quoted(std::string_view text);

}  // namespace support
