/*
 * Parses a file of one JSON value per line, skipping empty lines and lines that do not parse.
 */
#include "testkit/jsonl.h"

#include <fstream>

namespace testkit {

std::vector<nlohmann::json> read_jsonl(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace testkit
