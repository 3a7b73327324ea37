// Reading command arguments, with the framework's argument error texts:
//   invalid args `KEY` for command `COMMAND`: REASON
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main/call.h"
#include "support/expected.h"

namespace sweepio {

template <class T>
using ArgResult = support::expected<T, std::string>;

ArgResult<std::string> arg_text(const Call& call, std::string_view key);
ArgResult<std::vector<std::string>> arg_texts(const Call& call, std::string_view key);
// Absent or null gives nothing.
ArgResult<std::optional<std::vector<std::string>>> arg_optional_texts(const Call& call,
                                                                      std::string_view key);

// The text in double quotes with the escapes of a debug string.
std::string debug_quote(std::string_view text);

}  // namespace sweepio
