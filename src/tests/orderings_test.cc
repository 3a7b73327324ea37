#include "phones/orderings.h"

#include <gtest/gtest.h>

#include "android/parse.h"
#include "phones/text.h"
#include "tests/turkish_locale.h"

namespace sweepio {
namespace {

PhoneApp app(std::string id, std::string name, std::uint64_t a, std::uint64_t d) {
  return PhoneApp{std::move(id), std::move(name), "", a, d};
}

std::vector<std::string> ids(const std::vector<PhoneApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.bundle_id);
  return out;
}

TEST(Orderings, SizeOrderLargestFirstAndStable) {
  std::vector<PhoneApp> apps = {app("a", "", 10, 0), app("b", "", 4, 6), app("c", "", 30, 0),
                                app("d", "", 9, 1), app("e", "", 20, 0)};
  sort_by_size(apps);
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"c", "e", "a", "b", "d"}));
}

TEST(Orderings, SizeTotalsPastU64DoNotWrap) {
  std::vector<PhoneApp> apps = {app("small", "", 5, 0), app("huge", "", ~0ull, 10)};
  sort_by_size(apps);
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"huge", "small"}));
}

// Each case needs the full, locale-independent mapping: byte order alone, a simple mapping
// or Turkish rules give another order.
void check_name_order_table() {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected_ids;
  } cases[] = {
      {{"apple", "Banana", "cherry"}, {"0", "1", "2"}},
      {{"cherry", "Banana", "apple"}, {"2", "1", "0"}},
      {{"Maps", "maps"}, {"0", "1"}},
      {{"maps", "Maps"}, {"0", "1"}},
      {{"\xC3\x89"
        "clair",
        "zebra"},
       {"1", "0"}},  // accented first letter after ASCII
      {{"b", ""}, {"1", "0"}},
      // A lone Σ has no cased letter before it: σ (CF 83), which sorts after ς (CF 82).
      {{"\xCE\xA3", "\xCF\x82"}, {"1", "0"}},
      // Σ ending a word after a cased letter is ς: "ΑΣ" equals "ας" and keeps its place...
      {{"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"}, {"0", "1"}},
      // ...and inside a word it is σ: "ΑΣΑ" sorts after "ας".
      {{"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x82"}, {"1", "0"}},
      // İ lowers to i and a combining dot: after "iz", before "j".
      {{"j", "\xC4\xB0", "iz"}, {"2", "1", "0"}},
      // The Turkish rule would make I a dotless ı and sort Instagram after Zoom.
      {{"Zoom", "Instagram"}, {"1", "0"}},
  };
  for (const auto& c : cases) {
    std::vector<PhoneApp> apps;
    for (size_t i = 0; i < c.names.size(); ++i)
      apps.push_back(app(std::to_string(i), c.names[i], 0, 0));
    sort_by_name(apps);
    EXPECT_EQ(ids(apps), c.expected_ids) << c.names[0] << " / " << c.names[1];
  }
}

TEST(Orderings, NameOrderTable) { check_name_order_table(); }

// GTK switches the process to the user's locale; the order and the names must not follow it.
TEST(Orderings, NameOrderAndNamesIgnoreATurkishLocale) {
  testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "cannot build the tr_TR.UTF-8 locale here";
  check_name_order_table();
  EXPECT_EQ(lower_case("I"), "i");
  EXPECT_EQ(upper_first("instagram"), "Instagram");
  EXPECT_EQ(android::android_app_name("com.example.instagram"), "Example Instagram");
}

TEST(Orderings, EmptyAndSingleListsUnchanged) {
  std::vector<PhoneApp> none;
  sort_by_size(none);
  sort_by_name(none);
  EXPECT_TRUE(none.empty());
  std::vector<PhoneApp> one = {app("x", "X", 1, 1)};
  sort_by_name(one);
  EXPECT_EQ(one[0].name, "X");
}

}  // namespace
}  // namespace sweepio
