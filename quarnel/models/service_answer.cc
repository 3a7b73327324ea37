#include "models/service_answer.h"

#include <string_view>

#include "support/utf8.h"

namespace quarnel {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string service_answer_text(const std::vector<uint8_t>& bytes) {
  std::string text = support::lossy_utf8(bytes);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Result<void> package_verdict(const std::vector<uint8_t>& answer) {
  static constexpr std::string_view kSuccess = "Success\n";
  if (std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()) == kSuccess)
    return {};
  if (auto bad = support::utf8_fault(answer))
    return support::unexpected(ADBError::utf8_from_bytes(*bad));
  return support::unexpected(ADBError::request_failed(std::string(answer.begin(), answer.end())));
}

}  // namespace quarnel
