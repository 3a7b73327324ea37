/*
 * Reads the page's bridge messages into calls and answers them through JSON envelopes. Each call's
 * Responder shares one reply state with the host; the first answer marks it under a mutex and
 * hands the envelope to the state's `deliver`, and any later answer is dropped. A responder that
 * is destroyed, or overwritten by a move, while still unanswered sends a rejection, so every call
 * gets exactly one reply. The argument readers look a key up first and then check its kind, and
 * every failure is reported as the full invalid-args text.
 */
#include "host/command.h"

#include <string>
#include <utility>

#include "host_impl.h"
#include "support/quote.h"

namespace host {

std::string ok_envelope(const Json& value) {
  // Written as compact text; with the replace handler, invalid UTF-8 in a string becomes a
  // replacement character instead of throwing.
  return Json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_envelope(const Json& error) {
  return Json{{"ok", false}, {"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  bool too_deep = false;
  auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // Only opening brackets are bounded, so a scalar at the deepest allowed level still parses.
    if (!opens || depth < kMaxJsonDepth) return true;
    too_deep = true;
    return false;  // the reader skips this value without building it
  };
  Json value = Json::parse(text, bound, /*allow_exceptions=*/false);
  // Checked before `is_discarded`, so a value that is too deep reports its depth and not "not
  // JSON".
  if (too_deep) {
    return unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (value.is_discarded()) return unexpected(std::string("not JSON"));
  return value;
}

// The message must be an object with a string "cmd"; "args", when present, carries the arguments
// as a JSON text inside a string.
Result<Invoke> read_bridge_message(std::string_view message) {
  auto parsed = parse_json(message);
  if (!parsed) return unexpected("malformed bridge message: " + parsed.error());
  if (!parsed->is_object()) return unexpected(std::string("malformed bridge message"));
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    return unexpected(std::string("malformed bridge message"));
  }
  Invoke call;
  call.command = cmd->get<std::string>();
  auto args = parsed->find("args");
  // A call without "args" keeps the default empty object.
  if (args == parsed->end()) return call;
  if (!args->is_string()) {
    // Anything but a JSON text (bytes from a page that bypassed the bridge's invoke).
    call.raw_bytes = true;
    return call;
  }
  auto value = parse_json(args->get_ref<const std::string&>());
  if (!value) {
    return unexpected("malformed arguments for command " + call.command + ": " + value.error());
  }
  // An "args" text of "null" gives an empty object, like a call sent without arguments.
  call.args = value->is_null() ? Json::object() : std::move(*value);
  return call;
}

Responder::Responder(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call this responder still holds is rejected before it takes over another one, so the
    // replaced call is not left unanswered.
    if (state_ && !answered()) reject("command " + state_->command + " ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  // A moved-from responder has a null state, which `answered` reports as answered, so no rejection
  // is sent from it.
  if (state_ && !answered()) reject("command " + state_->command + " ended without an answer");
}

namespace {
void answer(const std::shared_ptr<detail::ReplyState>& state, std::string envelope) {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    // Under the lock only one caller can flip the flag, so concurrent answers from different
    // threads deliver exactly once.
    if (state->answered) return;
    state->answered = true;
  }
  // Delivery runs outside the lock, so `answered` is never kept waiting on it.
  if (state->deliver) state->deliver(std::move(envelope));
}
}  // namespace

void Responder::resolve(Json value) { answer(state_, ok_envelope(value)); }
void Responder::reject(std::string error) {
  answer(state_, error_envelope(Json(std::move(error))));
}
void Responder::reject_value(Json error) { answer(state_, error_envelope(error)); }

bool Responder::answered() const {
  // With no state there is nothing left to answer.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return text;
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    // Signed and unsigned integers are named alike, e.g. "integer `1`".
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + support::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string wrong_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The value under `key` (null when absent), or the argument error when the call cannot give
// one.
Result<const Json*> lookup(const ArgsView& call, std::string_view key) {
  if (call.args == nullptr) {
    return unexpected(
        invalid_args_text(call.command, key, bytes_payload_reason(call.command, key)));
  }
  // Arguments that are not an object have no keys, so every key reads as absent.
  if (!call.args->is_object()) return static_cast<const Json*>(nullptr);
  auto it = call.args->find(key);
  if (it == call.args->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::vector<std::string>> read_list(const ArgsView& call, std::string_view key,
                                           const Json& value) {
  if (!value.is_array()) {
    return unexpected(invalid_args_text(call.command, key, wrong_type(value, "a sequence")));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      // Stops at the first non-string item and names that item: ["a", 1] gives "invalid type:
      // integer `1`, expected a string".
      return unexpected(invalid_args_text(call.command, key, wrong_type(item, "a string")));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::string> arg_text(const ArgsView& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return unexpected(std::move(found).error());
  if (*found == nullptr) {
    return unexpected(invalid_args_text(call.command, key, missing_key_reason(call.command, key)));
  }
  const Json& value = **found;
  // A key present with a null value arrives here, and is reported as "invalid type: null" rather
  // than as a missing key.
  if (!value.is_string()) {
    return unexpected(invalid_args_text(call.command, key, wrong_type(value, "a string")));
  }
  return value.get<std::string>();
}

Result<std::vector<std::string>> arg_text_list(const ArgsView& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return unexpected(std::move(found).error());
  if (*found == nullptr) {
    return unexpected(invalid_args_text(call.command, key, missing_key_reason(call.command, key)));
  }
  return read_list(call, key, **found);
}

Result<std::optional<std::vector<std::string>>> arg_optional_text_list(const ArgsView& call,
                                                                       std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return unexpected(std::move(found).error());
  // Both absent and null count as no list; any other value must be an array of strings.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::vector<std::string>>{};
  auto list = read_list(call, key, **found);
  if (!list) return unexpected(std::move(list).error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

}  // namespace host
