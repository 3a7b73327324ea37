// The fakes' records: one JSON object a line.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

// Every whole line of `path` as JSON; a line still being written is left for the next look.
std::vector<nlohmann::json> read_jsonl(const std::string& path);

}  // namespace testkit
