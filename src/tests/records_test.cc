#include "phones/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace sweepio {
namespace {

TEST(Records, PhoneListJsonKeepsFieldOrderAndWritesAbsentNoteAsNull) {
  std::vector<Phone> phones = {
      {"u1", "My \"phone\"\\\n", "iOS 17.1", "ios", std::nullopt},
      {"adb:s:X", "Pixel", "Android", "android", std::string(kUsbDebuggingNote)},
  };
  auto json = serialize_phones(phones);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "[{\"udid\":\"u1\",\"name\":\"My \\\"phone\\\"\\\\\\n\",\"os\":\"iOS 17.1\","
            "\"platform\":\"ios\",\"note\":null},"
            "{\"udid\":\"adb:s:X\",\"name\":\"Pixel\",\"os\":\"Android\",\"platform\":\"android\","
            "\"note\":\"Unlock the phone and tap Allow on \xE2\x80\x9C" "Allow USB debugging?\xE2\x80\x9D\"}]");
}

TEST(Records, EmptyListsAreEmptyArrays) {
  EXPECT_EQ(*serialize_phones({}), "[]");
  EXPECT_EQ(*serialize_apps({}), "[]");
}

TEST(Records, AppJsonWritesFullU64AndControlEscapes) {
  std::vector<PhoneApp> apps = {{"a.b", "x\x01y\tz", "", std::numeric_limits<std::uint64_t>::max(), 0}};
  EXPECT_EQ(*serialize_apps(apps),
            "[{\"bundle_id\":\"a.b\",\"name\":\"x\\u0001y\\tz\",\"version\":\"\","
            "\"app_bytes\":18446744073709551615,\"data_bytes\":0}]");
}

TEST(Records, InvalidUtf8IsReplacedNotFatal) {
  std::vector<PhoneApp> apps = {{"a", "bad\xFF", "", 1, 2}};
  auto json = serialize_apps(apps);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(Records, NoteIsSixtyBytes) { EXPECT_EQ(kUsbDebuggingNote.size(), 60u); }

TEST(Records, IconEventJsonAndDataUrl) {
  IconEvent e{"u", "com.x", png_data_url("\x89PNG")};
  EXPECT_EQ(icon_event_json(e),
            "{\"udid\":\"u\",\"bundle_id\":\"com.x\",\"data\":\"data:image/png;base64,iVBORw==\"}");
  EXPECT_EQ(png_data_url(""), "data:image/png;base64,");
  EXPECT_EQ(png_data_url("ab"), "data:image/png;base64,YWI=");
}

TEST(Records, PlatformChoiceByUdid) {
  struct Case {
    const char* udid;
    bool android;
  } cases[] = {{"adb:", true},       {"adb:s:X", true}, {"adb:u:18d1:4ee7", true},
               {"adb", false},       {"ADB:s:X", false}, {"", false},
               {"00008030-001", false}, {" adb:", false}};
  for (const auto& c : cases) EXPECT_EQ(is_android_udid(c.udid), c.android) << c.udid;
}

}  // namespace
}  // namespace sweepio
