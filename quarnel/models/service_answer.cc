/*
 * Reads what a one-shot service answered. service_answer_text decodes lossily and trims, and
 * service_refusal searches that text for known refusal phrases. package_verdict compares the raw
 * bytes with the single success answer.
 */
#include "models/service_answer.h"

#include <string_view>

#include "support/utf8.h"

namespace quarnel {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

ADBError service_answer_too_long() {
  return ADBError::request_failed("answer of more than " + std::to_string(kMaxServiceAnswer) +
                                  " bytes");
}

std::optional<std::string> service_refusal(const std::vector<uint8_t>& answer) {
  static constexpr std::string_view kRefusals[] = {"cannot run as root", "Not running as root",
                                                   "cannot be disabled", "cannot be enabled"};
  std::string text = service_answer_text(answer);
  for (std::string_view refusal : kRefusals)
    if (text.find(refusal) != std::string::npos) return text;
  return std::nullopt;
}

std::string service_answer_text(const std::vector<uint8_t>& bytes) {
  std::string text = support::lossy_utf8(bytes);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Result<void> package_verdict(const std::vector<uint8_t>& answer) {
  static constexpr std::string_view kSuccess = "Success\n";
  // The match is byte-exact, so "Success" without the newline, or with "\r\n", fails. Invalid
  // UTF-8 is then reported as that fault instead of the answer.
  if (std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()) == kSuccess)
    return {};
  if (auto bad = support::utf8_fault(answer))
    return support::unexpected(ADBError::utf8_from_bytes(*bad));
  return support::unexpected(ADBError::request_failed(std::string(answer.begin(), answer.end())));
}

}  // namespace quarnel
