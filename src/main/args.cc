/*
 * Reads named arguments from a call's JSON object and reports each failure as the framework's
 * argument error text. Every reader goes through lookup, which tells apart a bytes payload, an
 * absent key and a found value. The reader then checks the value's JSON kind and names the kind it
 * found. List readers require an array whose elements are all strings.
 */
#include "main/args.h"

#include "phones/records.h"
#include "support/quote.h"

namespace sweepio {
namespace {

using nlohmann::json;

// For key "udid" and command "list_apps" this gives "invalid args `udid` for command `list_apps`:
// " followed by the reason.
std::string arg_error(const Call& call, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reason;
}

// The JSON reader's words for a value of the wrong kind.
std::string unexpected_kind(const json& v, std::string_view expected) {
  // An integer 5 read where a string was wanted gives "invalid type: integer `5`, expected a
  // string"; strings are shown through debug_quote.
  std::string found;
  switch (v.type()) {
    case json::value_t::null: found = "null"; break;
    case json::value_t::boolean: found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: found = "integer `" + v.dump() + "`"; break;
    case json::value_t::number_float: found = "floating point `" + v.dump() + "`"; break;
    case json::value_t::string: found = "string " + debug_quote(v.get_ref<const std::string&>()); break;
    case json::value_t::array: found = "sequence"; break;
    case json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// The value of the key, or the error for an absent key or a raw-bytes call.
ArgResult<const json*> lookup(const Call& call, std::string_view key, bool optional) {
  // A bytes payload fails even for optional keys.
  if (!call.args)
    return support::unexpected(arg_error(
        call, key,
        "command " + call.command + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload"));
  const json& args = *call.args;
  // Args that are not a JSON object are treated as if the key were absent.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  // An optional key that is absent succeeds with a null pointer, which callers must check.
  if (optional) return static_cast<const json*>(nullptr);
  return support::unexpected(arg_error(
      call, key, "command " + call.command + " missing required key " + std::string(key)));
}

ArgResult<std::vector<std::string>> texts_of(const Call& call, std::string_view key,
                                             const json& v) {
  if (!v.is_array()) return support::unexpected(arg_error(call, key, unexpected_kind(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first non-string element fails the whole list, and the error names that element's kind,
    // not the array's.
    if (!e.is_string()) return support::unexpected(arg_error(call, key, unexpected_kind(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

ArgResult<std::string> arg_text(const Call& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return support::unexpected(v.error());
  if (!(*v)->is_string())
    return support::unexpected(arg_error(call, key, unexpected_kind(**v, "a string")));
  return (*v)->get<std::string>();
}

ArgResult<std::vector<std::string>> arg_texts(const Call& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return support::unexpected(v.error());
  return texts_of(call, key, **v);
}

ArgResult<std::optional<std::vector<std::string>>> arg_optional_texts(const Call& call,
                                                                      std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return support::unexpected(v.error());
  // A key present with JSON null counts the same as an absent key.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::vector<std::string>>();
  auto list = texts_of(call, key, **v);
  if (!list) return support::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

std::string debug_quote(std::string_view text) { return support::debug_quoted(text); }

void OnceResponder::reject_text(std::string_view text) {
  if (auto r = take()) r->reject(json_string(text));
}

}  // namespace sweepio
