#include "main/args.h"

#include <gtest/gtest.h>

namespace sweepio {
namespace {

Call call(std::string command, std::optional<nlohmann::json> args) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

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
  };
  for (const auto& c : cases) {
    auto r = arg_text(call(c.command, c.args), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Args, TextLists) {
  using nlohmann::json;
  auto c = call("app_icons", json{{"bundleIds", {"a", "b"}}, {"versions", nullptr}});
  EXPECT_EQ(*arg_texts(c, "bundleIds"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(arg_optional_texts(c, "versions")->has_value());
  EXPECT_FALSE(arg_optional_texts(call("app_icons", json::object()), "versions")->has_value());
  auto bad = arg_optional_texts(call("app_icons", json{{"versions", 3}}), "versions");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `versions` for command `app_icons`: invalid type: integer `3`, expected a sequence");
  auto bad_item = arg_texts(call("app_icons", json{{"bundleIds", {"a", 1}}}), "bundleIds");
  ASSERT_FALSE(bad_item);
  EXPECT_NE(bad_item.error().find("expected a string"), std::string::npos);
}

TEST(Args, DebugQuote) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace sweepio

#include "main/runtime.h"

namespace sweepio {
namespace {

TEST(Runtime, FailedJobTexts) {
  EXPECT_EQ(panic_text(7, std::make_exception_ptr(std::runtime_error("bad \"x\"\n"))),
            "task 7 panicked with message \"bad \\\"x\\\"\\n\"");
  EXPECT_EQ(panic_text(8, std::make_exception_ptr(42)), "task 8 panicked");
  EXPECT_EQ(cancelled_text(9), "task 9 was cancelled");
}

}  // namespace
}  // namespace sweepio
