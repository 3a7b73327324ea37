/*
 * Checks the JSON writers for phones, apps and icon events: exact field order and escaping, null
 * for an absent note, full 64-bit sizes, and replacement of invalid UTF-8. It also checks that the
 * writer's plain-text path gives nlohmann's bytes exactly, and which udids count as Android.
 */
#include "phones/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace sweepio {
namespace {

TEST(Records, PhoneListJsonKeepsFieldOrderAndWritesAbsentNoteAsNull) {
  // A name with a quote, a backslash and a newline exercises escaping, and the second phone
  // carries the note.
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
            "\"note\":\"Unlock the phone and tap Allow on \xE2\x80\x9C"
            "Allow USB debugging?\xE2\x80\x9D\"}]");
}

TEST(Records, EmptyListsAreEmptyArrays) {
  EXPECT_EQ(*serialize_phones({}), "[]");
  EXPECT_EQ(*serialize_apps({}), "[]");
}

TEST(Records, AppJsonWritesFullU64AndControlEscapes) {
  std::vector<PhoneApp> apps = {
      {"a.b", "x\x01y\tz", "", std::numeric_limits<std::uint64_t>::max(), 0}};
  EXPECT_EQ(*serialize_apps(apps),
            "[{\"bundle_id\":\"a.b\",\"name\":\"x\\u0001y\\tz\",\"version\":\"\","
            "\"app_bytes\":18446744073709551615,\"data_bytes\":0}]");
}

TEST(Records, InvalidUtf8IsReplacedNotFatal) {
  std::vector<PhoneApp> apps = {{"a", "bad\xFF", "", 1, 2}};
  auto json = serialize_apps(apps);
  ASSERT_TRUE(json);
  // The invalid byte becomes the UTF-8 of the Unicode replacement character rather than failing
  // the whole list.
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

// The writer copies plain text in one piece and hands everything else to the JSON library: both
// paths must give the library's bytes exactly, including at the edges of "plain".
TEST(Records, TextsAreWrittenAsTheJsonLibraryWritesThem) {
  using Json = nlohmann::ordered_json;
  // Texts at the edges of plain ASCII: quote, backslash, the control bytes 0x1f and 0x7f, valid,
  // cut and invalid UTF-8, and a four-byte character.
  const char* texts[] = {"",
                         "plain text ~ 0-9 A-Z a-z",
                         "a\"b",
                         "back\\slash",
                         "\x1f unit",
                         "\x7f del",
                         "tab\there",
                         "caf\xC3\xA9",
                         "bad \xC3(",
                         "cut \xE2\x82",
                         "\xFF\xFE",
                         "slash /",
                         "\xF0\x9F\x98\x80 emoji",
                         std::string_view("nul\0in", 6).data()};
  // Converting to std::string stops at the last entry's NUL, so the full six bytes are checked
  // separately below.
  for (std::string text : texts) {
    // Reference bytes: compact output, invalid UTF-8 replaced, non-ASCII kept as is.
    std::string lib = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(json_string(text), lib) << text;
    PhoneApp app{text, text, text, 1, 2};
    EXPECT_EQ(*serialize_apps({app}), "[{\"bundle_id\":" + lib + ",\"name\":" + lib +
                                          ",\"version\":" + lib +
                                          ",\"app_bytes\":1,\"data_bytes\":2}]")
        << text;
  }
  std::string nul("nul\0in", 6);
  EXPECT_EQ(json_string(nul), "\"nul\\u0000in\"");
}

TEST(Records, IconEventFromPngBytesMatchesTheDataUrlForm) {
  std::string png;
  // Since 7 shares no factor with 256, the first 256 bytes already cover every byte value.
  for (int i = 0; i < 3000; ++i) png.push_back(static_cast<char>(i * 7));
  // Lengths 0 to 4 cover every base64 remainder, and 3000 covers a long run.
  for (size_t size : {0, 1, 2, 3, 4, 3000}) {
    std::string_view bytes(png.data(), size);
    // The quote in the udid and the invalid byte in the id check that the direct writer escapes
    // like the general one.
    EXPECT_EQ(png_icon_event_json("u\"1", "com.x\xFF", bytes),
              icon_event_json(IconEvent{"u\"1", "com.x\xFF", png_data_url(bytes)}))
        << size;
  }
  EXPECT_EQ(png_icon_event_json("u", "b", "\x89PNG"),
            "{\"udid\":\"u\",\"bundle_id\":\"b\",\"data\":\"data:image/png;base64,iVBORw==\"}");
}

TEST(Records, PlatformChoiceByUdid) {
  struct Case {
    const char* udid;
    bool android;
  } cases[] = {{"adb:", true},     {"adb:s:X", true}, {"adb:u:18d1:4ee7", true}, {"adb", false},
               {"ADB:s:X", false}, {"", false},       {"00008030-001", false},   {" adb:", false}};
  for (const auto& c : cases) EXPECT_EQ(is_android_udid(c.udid), c.android) << c.udid;
}

}  // namespace
}  // namespace sweepio
