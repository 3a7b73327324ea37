// The core reads its calls' arguments with the framework's readers, through args_of().
#include "main/call.h"

#include <gtest/gtest.h>

#include "support/quote.h"

namespace sweepio {
namespace {

// Builds a bare Call from a command name and optional JSON arguments; each test then passes it
// through args_of(), so the readers see the arguments as they would for a call from the host.
Call call(std::string command, std::optional<nlohmann::json> args) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

// Every error names the argument and the command, then gives the reader's own reason. A JSON array
// counts as lacking the key, the same as an empty object, and arguments left out altogether
// (nullopt) are reported as a bytes payload.
TEST(Args, ErrorTexts) {
  using nlohmann::json;
  struct Case {
    std::string command;
    std::optional<json> args;
    std::string key;
    std::string error;
  } cases[] = {
      {"list_apps", json::object(), "udid",
       "invalid args `udid` for command `list_apps`: command list_apps missing required key udid"},
      {"list_apps", std::nullopt, "udid",
       "invalid args `udid` for command `list_apps`: command list_apps expected a value for key "
       "udid but the IPC call used a bytes payload"},
      {"list_apps", json{{"udid", 5}}, "udid",
       "invalid args `udid` for command `list_apps`: invalid type: integer `5`, expected a string"},
      {"list_apps", json{{"udid", nullptr}}, "udid",
       "invalid args `udid` for command `list_apps`: invalid type: null, expected a string"},
      {"list_apps", json::array({"udid"}), "udid",
       "invalid args `udid` for command `list_apps`: command list_apps missing required key udid"},
      {"list_apps", json{{"udid", {{"a", 1}}}}, "udid",
       "invalid args `udid` for command `list_apps`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // Each case must fail; the whole error text is compared, not just a fragment of it.
    auto r = host::arg_text(args_of(call(c.command, c.args)), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Args, TextLists) {
  using nlohmann::json;
  auto c = call("app_icons", json{{"bundleIds", {"a", "b"}}, {"versions", nullptr}});
  EXPECT_EQ(*host::arg_text_list(args_of(c), "bundleIds"), (std::vector<std::string>{"a", "b"}));
  // The optional list reader gives an empty optional inside a success both for a null value and,
  // below, for a missing key.
  EXPECT_FALSE(host::arg_optional_text_list(args_of(c), "versions")->has_value());
  EXPECT_FALSE(host::arg_optional_text_list(args_of(call("app_icons", json::object())), "versions")
                   ->has_value());
  auto bad =
      host::arg_optional_text_list(args_of(call("app_icons", json{{"versions", 3}})), "versions");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `versions` for command `app_icons`: invalid type: integer `3`, expected "
            "a sequence");
  // One non-text item fails the whole list; only the reason's fragment is checked.
  auto bad_item =
      host::arg_text_list(args_of(call("app_icons", json{{"bundleIds", {"a", 1}}})), "bundleIds");
  ASSERT_FALSE(bad_item);
  EXPECT_NE(bad_item.error().find("expected a string"), std::string::npos);
  // A text of the wrong kind is shown in its debug form, as the JSON reader shows it.
  auto text =
      host::arg_text_list(args_of(call("app_icons", json{{"bundleIds", "a\"\x01"}})), "bundleIds");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().ends_with("invalid type: string \"a\\\"\\u{1}\", expected a sequence"))
      << text.error();
}

TEST(Args, DebugQuote) {
  EXPECT_EQ(support::debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace sweepio
