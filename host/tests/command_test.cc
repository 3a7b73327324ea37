/*
 * Tests the command layer's argument readers, its reader of bridge messages, and its Responder.
 * Argument readers take an Invoke and return either a value or an error text that starts with the
 * key and the command. read_bridge_message turns raw channel text into an Invoke and refuses
 * nesting past 256 levels before it builds anything. A Responder wraps shared reply state whose
 * deliver callback receives the JSON answer text. The tests check that exactly one answer arrives
 * whether the responder resolves, rejects, is dropped, is replaced, or is raced from threads.
 */
#include "host/command.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host_impl.h"

namespace {

using host::Invoke;
using host::Json;

// Sets only command and args; raw_bytes keeps Invoke's default, so tests that want a bytes payload
// set it themselves.
Invoke call(std::string command, Json args) {
  Invoke c;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

TEST(ArgumentErrors, FrameworkTexts) {
  EXPECT_EQ(
      host::arg_text(call("list_apps", Json::object()), "udid").error(),
      "invalid args `udid` for command `list_apps`: command list_apps missing required key udid");
  // The name is echoed with its case as given, so "List_apps" stays capitalised.
  EXPECT_EQ(host::command_not_found_text("List_apps"), "Command List_apps not found");
  // With raw_bytes set, a text argument fails even though args is empty, and the error names the
  // bytes payload rather than a missing key.
  Invoke bytes = call("open_store", Json::object());
  bytes.raw_bytes = true;
  EXPECT_EQ(
      host::arg_text(bytes, "url").error(),
      "invalid args `url` for command `open_store`: command open_store expected a value for key "
      "url but the IPC call used a bytes payload");
}

TEST(ArgumentErrors, KindsOfArgument) {
  // Each row gives one args object and, for each reader, the expected error suffix, or nullptr
  // where the read must succeed; `check` tests the shared prefix separately.
  struct Case {
    Json args;
    const char* text;           // arg_text("udid")
    const char* list;           // arg_text_list("bundleIds")
    const char* optional_list;  // arg_optional_text_list("versions")
  } cases[] = {
      {Json::object(), "missing required key udid", "missing required key bundleIds", nullptr},
      {Json{{"udid", nullptr}, {"bundleIds", nullptr}, {"versions", nullptr}},
       "invalid type: null, expected a string", "invalid type: null, expected a sequence", nullptr},
      {Json{{"udid", 5}, {"bundleIds", "a"}, {"versions", 7}},
       "invalid type: integer `5`, expected a string",
       "invalid type: string \"a\", expected a sequence",
       "invalid type: integer `7`, expected a sequence"},
      {Json{{"udid", true}, {"bundleIds", {"a", 1}}, {"versions", {"1", false}}},
       "invalid type: boolean `true`, expected a string",
       "invalid type: integer `1`, expected a string",
       "invalid type: boolean `false`, expected a string"},
      {Json{{"udid", "u"}, {"bundleIds", Json::array()}, {"versions", {"1.0"}}}, nullptr, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    auto x = call("app_icons", c.args);
    auto text = host::arg_text(x, "udid");
    auto list = host::arg_text_list(x, "bundleIds");
    auto opt = host::arg_optional_text_list(x, "versions");
    // An ASSERT inside a lambda returns only from the lambda, so a wrong result stops this key's
    // checks while the other keys and rows still run.
    auto check = [&](const auto& result, const char* want, const char* key) {
      if (want == nullptr) {
        EXPECT_TRUE(result.has_value()) << c.args.dump() << " " << key;
      } else {
        ASSERT_FALSE(result.has_value()) << c.args.dump() << " " << key;
        EXPECT_TRUE(result.error().starts_with(std::string("invalid args `") + key +
                                               "` for command `app_icons`: "))
            << result.error();
        // Only the prefix and suffix are compared, so the text between them is not pinned.
        EXPECT_TRUE(result.error().ends_with(want)) << result.error();
      }
    };
    check(text, c.text, "udid");
    check(list, c.list, "bundleIds");
    check(opt, c.optional_list, "versions");
  }
  // An absent optional list succeeds with an empty optional; the null row in the table also
  // succeeds for this reader, unlike the required readers.
  auto absent = host::arg_optional_text_list(call("app_icons", Json::object()), "versions");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present =
      host::arg_optional_text_list(call("app_icons", Json{{"versions", {"1", "2"}}}), "versions");
  ASSERT_TRUE(present && present->has_value());
  // The first dereference opens the result and the second opens the optional inside it.
  EXPECT_EQ(**present, (std::vector<std::string>{"1", "2"}));
}

// nested(3) is "[[[]]]", three levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// depth must be at least 1, since depth - 1 is unsigned; nested_objects(3) appends {"a": twice,
// then {} and "}}", giving {"a":{"a":{}}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// Follows the first element down and counts structured levels, stopping at an empty container:
// "[[]]" gives 2, "[1]" gives 1, and a string gives 0.
std::size_t depth_of(const Json& value) {
  std::size_t depth = 0;
  for (const Json* v = &value; v->is_structured(); v = &v->front()) {
    ++depth;
    if (v->empty()) break;
  }
  return depth;
}

// A page's script can post any text on the channel; past the bound nothing is built, so no
// copy or write of the value can run the UI thread's stack out.
TEST(BridgeMessages, NestingPastTheBoundIsRefusedAtTheRead) {
  // The arguments travel as a JSON string holding their own text, and the reader parses them in a
  // second step; errors from that step carry the "malformed arguments for command echo" prefix.
  auto message = [](const std::string& args) {
    return Json{{"kind", "invoke"}, {"cmd", "echo"}, {"args", args}}.dump();
  };
  const std::string deep_args =
      "malformed arguments for command echo: nested deeper than 256 levels";
  // The escaped-quote row puts 300 '{' inside a string, so its expected depth of 1 holds only if
  // an escaped quote does not end the string early.
  struct Case {
    const char* name;
    std::string message;
    const char* error;  // nullptr: read, with arguments `depth` deep
    std::size_t depth = 0;
  } cases[] = {
      {"arrays at the bound", message(nested(256)), nullptr, 256},
      {"objects at the bound", message(nested_objects(256)), nullptr, 256},
      {"one past the bound", message(nested(257)), deep_args.c_str()},
      {"objects past the bound", message(nested_objects(257)), deep_args.c_str()},
      {"50,000 levels", message(nested(50'000)), deep_args.c_str()},
      {"50,000 levels, the text cut short", message(std::string(50'000, '[')), deep_args.c_str()},
      {"brackets in a text are not nesting", message(Json(std::string(50'000, '[')).dump()),
       nullptr, 0},
      {"escaped quotes do not end the text", message("[\"\\\"" + std::string(300, '{') + "\"]"),
       nullptr, 1},
      {"arguments that are no JSON", message("[1,"),
       "malformed arguments for command echo: not JSON"},
      {"a deep value in place of the arguments text",
       "{\"cmd\":\"echo\",\"args\":" + nested(50'000) + "}",
       "malformed bridge message: nested deeper than 256 levels"},
      {"a deep message", nested(50'000), "malformed bridge message: nested deeper than 256 levels"},
      {"no JSON", "{\"cmd\":", "malformed bridge message: not JSON"},
      {"no command name", "{\"cmd\":5}", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = host::read_bridge_message(c.message);
    if (c.error != nullptr) {
      // call.error() is read only when the read failed; a wrong success is reported on its own.
      if (call)
        ADD_FAILURE() << "read, not refused";
      else
        EXPECT_EQ(call.error(), c.error);
      continue;
    }
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->command, "echo");
    EXPECT_EQ(depth_of(call->args), c.depth);
    // What the core and the event path do with arguments: copy them and write them.
    Json copy = call->args;
    EXPECT_EQ(copy.dump(), call->args.dump());
  }
}

// An absent args and the text "null" both give an empty object, while an args value that is not a
// string, here an array, sets raw_bytes.
TEST(BridgeMessages, ArgumentsAbsentOrNullAreNoneAndOtherKindsAreBytes) {
  auto none = host::read_bridge_message(R"({"cmd":"echo"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->args, Json::object());
  EXPECT_FALSE(none->raw_bytes);
  auto null = host::read_bridge_message(R"({"cmd":"echo","args":"null"})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->args, Json::object());
  auto bytes = host::read_bridge_message(R"({"cmd":"echo","args":[1,2]})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->raw_bytes);
}

// deliver captures `this`, so a Capture must outlive every responder it makes; the mutex keeps
// answers from racing threads from pushing at the same time.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> answers;
  host::Responder make(std::string command) {
    auto state = std::make_shared<host::detail::ReplyState>();
    state->command = std::move(command);
    state->deliver = [this](std::string e) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(e));
    };
    return host::Responder(state);
  }
};

TEST(Responder, AnswersExactlyOnce) {
  Capture cap;
  {
    auto r = cap.make("list_apps");
    // The reject after a resolve is ignored.
    r.resolve(Json::array({1, 2}));
    r.reject("late error");
    EXPECT_TRUE(r.answered());
  }
  // Counted after the scope so an answer delivered by the destructor would also show.
  ASSERT_EQ(cap.answers.size(), 1u);
  EXPECT_EQ(Json::parse(cap.answers[0]), (Json{{"ok", true}, {"value", {1, 2}}}));
}

TEST(Responder, ErrorIsAPlainString) {
  Capture cap;
  cap.make("uninstall_app").reject("Lost connection");
  EXPECT_EQ(Json::parse(cap.answers.at(0)), (Json{{"ok", false}, {"error", "Lost connection"}}));
}

TEST(Responder, DroppedUnansweredRejectsSoThePageNeverWaits) {
  Capture cap;
  { auto r = cap.make("app_icons"); }
  EXPECT_EQ(Json::parse(cap.answers.at(0))["error"], "command app_icons ended without an answer");
  auto a = cap.make("a");
  // Replacing "a" drops its first responder, which rejects; then "b" resolves, so there are three
  // answers in all.
  a = cap.make("b");  // the first responder is replaced unanswered
  a.resolve(nullptr);
  EXPECT_EQ(cap.answers.size(), 3u);
}

TEST(Responder, RacingAnswersFromThreadsDeliverOne) {
  for (int round = 0; round < 50; ++round) {
    Capture cap;
    // The shared_ptr lets every thread resolve the same responder; reset() after the joins drops
    // the last owner, so any answer given at destruction is counted too.
    auto r = std::make_shared<host::Responder>(cap.make("x"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([r, i] { r->resolve(i); });
    for (auto& t : threads) t.join();
    r.reset();
    EXPECT_EQ(cap.answers.size(), 1u);
  }
}

}  // namespace
