#include "android/parse.h"
#include "tests/fakes.h"

#include <gtest/gtest.h>

namespace sweepio::android {
namespace {

TEST(AndroidParse, PackageLines) {
  struct Case {
    std::string line;
    std::optional<PackageEntry> expected;
  } cases[] = {
      {"package:/data/app/~~Qk3==/com.example.notes-Zr8==/base.apk=com.example.notes",
       PackageEntry{"/data/app/~~Qk3==/com.example.notes-Zr8==/base.apk", "com.example.notes"}},
      {"  package:/a/base.apk=x.y \r", PackageEntry{"/a/base.apk", "x.y"}},
      {"package:/x/base.apk", std::nullopt},
      {"Package:/x/base.apk=a", std::nullopt},
      {"junk package:/x=a", std::nullopt},
      {"package:=", PackageEntry{"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_package_line(c.line), c.expected) << c.line;
}

TEST(AndroidParse, PackageListSplitsCrLf) {
  auto entries = parse_package_list("package:/a=one\r\nWARNING: noise\npackage:/b=two");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (PackageEntry{"/b", "two"}));
}

TEST(AndroidParse, SizeTexts) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"+5", 5},
               {"5", 5},
               {"-5", 0},
               {"12a", 0},
               {"18446744073709551616", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {"", 0},
               {"+", 0},
               {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_size_text(c.text), c.value) << c.text;
}

TEST(AndroidParse, DiskstatsDataSizeIsNotAddedToCache) {
  std::string report =
      "Latency: 2ms\n"
      "Package Names: [a.one,b.two,c.three]\n"
      "App Sizes: [10,20]\n"
      "App Data Sizes: [1,2,3]\n"
      "Cache Sizes: [100,+200,x]\n";
  SizeTable t = diskstats_table(report);
  EXPECT_EQ(t.at("a.one"), (Sizes{10, 1}));
  EXPECT_EQ(t.at("b.two"), (Sizes{20, 2}));
  EXPECT_EQ(t.at("c.three"), (Sizes{0, 3}));
}

TEST(AndroidParse, DiskstatsQuotedNamesWithBlanks) {
  std::string report =
      "Package Names: [\"a.one\", \"b.two\", \"c.three\"]\r\n"
      "App Sizes: [10, 20]\r\nApp Data Sizes: [1, 2, 3]\r\n";
  SizeTable t = diskstats_table(report);
  EXPECT_EQ(t.at("a.one"), (Sizes{10, 1}));
  EXPECT_EQ(t.at("c.three"), (Sizes{0, 3}));
}

TEST(AndroidParse, DiskstatsLists) {
  EXPECT_TRUE(diskstats_list("  Package Names: [a]", "Package Names:").empty());
  EXPECT_EQ(diskstats_list("Package Names: []", "Package Names:"), std::vector<std::string>{""});
  EXPECT_EQ(diskstats_list("X\nApp Sizes: [[1,,2]]", "App Sizes:"),
            (std::vector<std::string>{"1", "", "2"}));
  EXPECT_TRUE(diskstats_table("").empty());
}

TEST(AndroidParse, PlainApkPaths) {
  EXPECT_TRUE(is_plain_apk_path("/data/app/~~Qk3==/com.x-Zr8==/base.apk"));
  EXPECT_TRUE(is_plain_apk_path(""));
  for (const char* bad : {"/a b", "/a;rm", "/\xC3\xA9", "/a'b", "/a$b", "/a\nb"})
    EXPECT_FALSE(is_plain_apk_path(bad)) << bad;
}

TEST(AndroidParse, StatCommandQuotesEveryPathAndEndsOptions) {
  EXPECT_EQ(stat_command({"/data/app/a/base.apk", "-rf", "/x'y"}),
            "stat -c '%s %n' -- '/data/app/a/base.apk' '-rf' '/x'\\''y'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(AndroidParse, StatOutput) {
  auto t = parse_stat_output(
      "4096 /data/app/x/base.apk\r\nstat: cannot stat '/y': No such file\n"
      "nonsense\n  12 /a=b/base.apk  \n");
  EXPECT_EQ(t.at("/data/app/x/base.apk"), 4096u);
  EXPECT_EQ(t.at("/a=b/base.apk"), 12u);
  EXPECT_EQ(t.count("nonsense"), 0u);
  EXPECT_EQ(t.size(), 3u);  // the error line adds an entry that matches no APK path
}

TEST(AndroidParse, AppNames) {
  struct Case {
    const char* package;
    const char* name;
  } cases[] = {{"com.example.android.player", "Example Player"},
               {"org.example.notes.pro", "Notes Pro"},
               {"com.android.example", "Example"},
               {"io.app", "Io.app"},
               {"a.b.c", "B C"},
               {"com..x", " X"},
               {"com.\xC3\x9F"
                "eta",
                "SSeta"},
               {"x", "X"}};
  for (const auto& c : cases) EXPECT_EQ(android_app_name(c.package), c.name) << c.package;
}

TEST(AndroidParse, AndroidAppSizes) {
  SizeTable sizes{{"com.x", {7, 8}}};
  ApkSizeTable apk{{"/b", 99}};
  EXPECT_EQ(android_app({"/a", "com.x"}, sizes, apk), (PhoneApp{"com.x", "X", "", 7, 8}));
  EXPECT_EQ(android_app({"/b", "com.y"}, sizes, apk), (PhoneApp{"com.y", "Y", "", 99, 0}));
  EXPECT_EQ(android_app({"/c", "com.z"}, sizes, apk), (PhoneApp{"com.z", "Z", "", 0, 0}));
}

TEST(AndroidParse, Getprop) {
  struct Case {
    const char* output;
    const char* name;
    const char* os;
  } cases[] = {{"\nPhone 7\n14\n", "Phone 7", "Android 14"},
               {"Phone 7 Pro\r\nPhone 7\r\n14\r\n", "Phone 7 Pro", "Android 14"},
               {"", "Android phone", "Android"},
               {"\n\n", "Android phone", "Android"}};
  for (const auto& c : cases) {
    Phone p = phone_from_getprop("adb:s:1", c.output);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.os, c.os);
    EXPECT_EQ(p.platform, "android");
    EXPECT_FALSE(p.note);
  }
}

TEST(AndroidParse, PackageNamesForUninstall) {
  EXPECT_TRUE(is_valid_package_name("com.example_x.App2"));
  for (const char* bad :
       {"", "a-b", "a b", "a/b", "\xC3\xA9t\xC3\xA9", "a;reboot", "a$(x)", "a\nb"})
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  EXPECT_EQ(uninstall_command("com.x"), "pm uninstall com.x");
}

TEST(AndroidParse, UninstallOutcomes) {
  struct Case {
    const char* output;
    bool ok;
    const char* error;
  } cases[] = {{"\nSuccess\n", true, ""},
               {"Success and more", true, ""},
               {"success", false, "success"},
               {"Warning: x\nSuccess\n", false, "Warning: x\nSuccess"},
               {"", false, ""},
               {" \n\t", false, ""},
               {"Failure [DELETE_FAILED_INTERNAL_ERROR]\n", false,
                "Failure [DELETE_FAILED_INTERNAL_ERROR]"}};
  for (const auto& c : cases) {
    auto r = uninstall_outcome(c.output);
    EXPECT_EQ(r.has_value(), c.ok) << c.output;
    if (!r) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AndroidParse, AuthHint) {
  EXPECT_EQ(auth_hint("wrong response: received AUTH, expected CNXN"), kUsbDebuggingNote);
  EXPECT_EQ(auth_hint("AuThoRization"), kUsbDebuggingNote);
  EXPECT_EQ(auth_hint("USB Error: Operation timed out"), "USB Error: Operation timed out");
  EXPECT_EQ(auth_hint("Device is busy. Is ADB server running?"),
            "Device is busy. Is ADB server running?");
}

TEST(AndroidParse, Udids) {
  EXPECT_EQ(usb_udid(0x18D1, 0x4EE7), "adb:u:18d1:4ee7");
  EXPECT_EQ(usb_udid(0x0E8D, 0x201C), "adb:u:0e8d:201c");
  struct Case {
    const char* udid;
    const char* error;  // nullptr: parses
    std::uint16_t vid, pid;
  } cases[] = {
      {"adb:u:18D1:4EE7", nullptr, 0x18D1, 0x4EE7},
      {"adb:u:+18d1:4ee7", nullptr, 0x18D1, 0x4EE7},
      {"adb:u:18d1", "bad Android id", 0, 0},
      {"adb:x:1", "bad Android id", 0, 0},
      {"adb:", "bad Android id", 0, 0},
      {"adb:u::4ee7", "cannot parse integer from empty string", 0, 0},
      {"adb:u:18d1:4ee7:1", "invalid digit found in string", 0, 0},
      {"adb:u:118d1:4ee7", "number too large to fit in target type", 0, 0},
      {"adb:u:-1:2", "invalid digit found in string", 0, 0},
      {"adb:u:+:2", "invalid digit found in string", 0, 0},
      {"ios-udid", "not an Android id", 0, 0},
  };
  for (const auto& c : cases) {
    auto id = parse_android_udid(c.udid);
    if (c.error) {
      ASSERT_FALSE(id) << c.udid;
      EXPECT_EQ(id.error(), c.error) << c.udid;
    } else {
      ASSERT_TRUE(id) << c.udid;
      EXPECT_FALSE(id->server);
      EXPECT_EQ(id->usb_id.vendor_id, c.vid);
      EXPECT_EQ(id->usb_id.product_id, c.pid);
    }
  }
  auto empty_serial = parse_android_udid("adb:s:");
  ASSERT_TRUE(empty_serial);
  EXPECT_TRUE(empty_serial->server);
  EXPECT_EQ(empty_serial->server_id.serial, "");
  EXPECT_EQ(parse_android_udid("adb:s:127.0.0.1:5557")->server_id.serial, "127.0.0.1:5557");
}

}  // namespace
}  // namespace sweepio::android
