// The command channel as the core sees it: one call from the page, its responder, and the
// argument readers whose error texts the page receives.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace host {

// Ordered, so that a record reaches the page with its keys in field order.
using Json = nlohmann::ordered_json;

namespace detail {
struct ReplyState;
}

// Answers one call exactly once, from any thread: the answer is handed to the GTK thread
// (g_idle_add) and reaches the page there. Move-only. A second answer is ignored. A responder
// destroyed unanswered rejects its call with "command <name> ended without an answer", so the
// page never waits for ever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ReplyState> state);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);        // the page's promise resolves with `value`
  void reject(std::string error);  // the page's promise rejects with this plain string
  void reject_value(Json error);   // rejects with any JSON value
  bool answered() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// One call from the page. `args` is the page's arguments object (an empty object when the page
// sent none). `raw_bytes` is set when the call carried bytes instead of a JSON object; the
// arguments readers then fail with the bytes-payload reason.
struct Invoke {
  std::string command;
  Json args = Json::object();
  bool raw_bytes = false;
  Responder responder;
};

// Deepest nesting of arrays and objects read from a page (the root counts as depth 1), as the
// property-list readers bound theirs. The reader keeps its own stack, but copying, writing and
// comparing a value recurse once per level: a page could otherwise run the UI thread's stack out.
inline constexpr int kMaxJsonDepth = 256;

// `text` as one JSON value. Error: "not JSON", or "nested deeper than 256 levels" (nothing
// past the bound is built).
Result<Json> parse_json(std::string_view text);

// The argument layer's error text: "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// "Command {name} not found": the host's answer when the dispatcher does not accept a name.
std::string command_not_found_text(std::string_view name);

// What the argument readers look at: the command's name and its arguments, `args` null when
// the call carried bytes instead of a JSON object. Arguments that are not an object have no
// keys.
struct ArgsView {
  std::string_view command;
  const Json* args = nullptr;
};
inline ArgsView args_of(const Invoke& call) {
  return {call.command, call.raw_bytes ? nullptr : &call.args};
}

// Readers of one argument, by kind. Errors are the complete `invalid_args_text`; a value of
// the wrong kind is named as the JSON reader names it ("invalid type: string \"a\", expected
// a sequence", the text in its debug form).
// text: a JSON string (absent or null is an error).
Result<std::string> arg_text(const ArgsView& call, std::string_view key);
// list of texts: an array of strings (absent or null is an error).
Result<std::vector<std::string>> arg_text_list(const ArgsView& call, std::string_view key);
// optional list of texts: absent or null gives nullopt.
Result<std::optional<std::vector<std::string>>> arg_optional_text_list(const ArgsView& call,
                                                                       std::string_view key);
inline Result<std::string> arg_text(const Invoke& call, std::string_view key) {
  return arg_text(args_of(call), key);
}
inline Result<std::vector<std::string>> arg_text_list(const Invoke& call, std::string_view key) {
  return arg_text_list(args_of(call), key);
}
inline Result<std::optional<std::vector<std::string>>> arg_optional_text_list(
    const Invoke& call, std::string_view key) {
  return arg_optional_text_list(args_of(call), key);
}

}  // namespace host
