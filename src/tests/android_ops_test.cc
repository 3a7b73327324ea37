#include "android/android.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "android/parse.h"
#include "tests/fakes.h"

namespace sweepio::android {
namespace {

using sweepio::testing::FakeBridge;
namespace fs = std::filesystem;

// Points HOME at a fresh folder for one test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("sweepio-home-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    if (const char* u = std::getenv("USERPROFILE")) saved_profile_ = u;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    if (saved_profile_) ::setenv("USERPROFILE", saved_profile_->c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::optional<std::string> saved_home_, saved_profile_;
};

using AndroidOps = TempHome;

TEST_F(AndroidOps, ServerListingReadsReadyPhonesAndNotesUnauthorized) {
  FakeBridge b;
  b.server_up = true;
  b.server_list = std::vector<ServerEntry>{
      {"A1", ServerState::Ready}, {"B2", ServerState::NotAllowed}, {"C3", ServerState::Other}};
  b.script = [](const std::string&) {
    return Result<std::string>("Phone 7 Pro\r\nPhone 7\r\n14\r\n");
  };
  auto phones = list_android_phones(b);
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 2u);
  EXPECT_EQ((*phones)[0],
            (Phone{"adb:s:A1", "Phone 7 Pro", "Android 14", "android", std::nullopt}));
  EXPECT_EQ((*phones)[1], (Phone{"adb:s:B2", "Android phone", "Android", "android",
                                 std::string(kUsbDebuggingNote)}));
  EXPECT_EQ(b.commands, (std::vector<std::string>{std::string(kGetpropCommand)}));
}

TEST_F(AndroidOps, ServerListFailureFailsWithoutTryingUsb) {
  FakeBridge b;
  b.server_up = true;
  b.server_list = support::unexpected(std::string("ADB request failed - x"));
  b.usb_list = std::vector<UsbPhone>{{"G P", 1, 2}};
  auto phones = list_android_phones(b);
  ASSERT_FALSE(phones);
  EXPECT_EQ(phones.error(), "ADB request failed - x");
  EXPECT_TRUE(b.opened.empty());
}

TEST_F(AndroidOps, UsbListingNotesFailedOpens) {
  struct Case {
    std::string error;
    std::string note;
  } cases[] = {
      {"wrong response: received AUTH, expected CNXN", std::string(kUsbDebuggingNote)},
      {"Device is busy. Is ADB server running?", "Device is busy. Is ADB server running?"}};
  for (const auto& c : cases) {
    FakeBridge b;
    b.usb_list = std::vector<UsbPhone>{{"  Google Pixel 7 ", 0x18D1, 0x4EE7}};
    b.usb_open_error = c.error;
    auto phones = list_android_phones(b);
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->size(), 1u);
    EXPECT_EQ((*phones)[0],
              (Phone{"adb:u:18d1:4ee7", "Google Pixel 7", "Android", "android", c.note}));
  }
}

TEST_F(AndroidOps, NoServerNoPhoneIsEmpty) {
  FakeBridge b;
  auto phones = list_android_phones(b);
  ASSERT_TRUE(phones);
  EXPECT_TRUE(phones->empty());
}

TEST_F(AndroidOps, TwoPhonesSharingAUsbIdAreRefusedNotGuessed) {
  FakeBridge b;
  b.usb_list = std::vector<UsbPhone>{{"A", 0x18D1, 0x4EE7}, {"B", 0x18D1, 0x4EE7}, {"C", 1, 2}};
  auto phones = list_android_phones(b);
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 3u);
  EXPECT_EQ((*phones)[0].note, std::string(kSharedUsbIdError));
  EXPECT_EQ((*phones)[1].note, std::string(kSharedUsbIdError));
  EXPECT_FALSE((*phones)[2].note);
  EXPECT_EQ(b.opened, (std::vector<std::string>{"u:1:2"}));

  auto apps = list_android_apps(b, "adb:u:18d1:4ee7");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error(), kSharedUsbIdError);
  auto removed = uninstall_android_app(b, "adb:u:18d1:4ee7", "com.x");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), kSharedUsbIdError);
  EXPECT_EQ(b.opened.size(), 1u);
}

TEST_F(AndroidOps, AppListingQueriesOnlyUnsizedPlainPathsQuoted) {
  FakeBridge b;
  b.server_up = true;
  b.script = [](const std::string& cmd) -> Result<std::string> {
    if (cmd == "pm list packages -3 -f")
      return "package:/data/app/b/base.apk=com.beta\r\n"
             "package:/data/app/a/base.apk=com.alpha\r\n"
             "package:-n/base.apk=com.gamma\r\n"
             "package:/data/app/d d/base.apk=com.delta\r\n";
    if (cmd == "dumpsys diskstats")
      return "Package Names: [com.beta]\nApp Sizes: [100]\nApp Data Sizes: [40]\nCache Sizes: "
             "[30]\n";
    if (cmd.rfind("stat ", 0) == 0) return "7 /data/app/a/base.apk\n9 -n/base.apk\n";
    return support::unexpected(std::string("unexpected"));
  };
  auto apps = list_android_apps(b, "adb:s:S1");
  ASSERT_TRUE(apps);
  ASSERT_EQ(b.commands.size(), 3u);
  EXPECT_EQ(b.commands[2], "stat -c '%s %n' -- '/data/app/a/base.apk' '-n/base.apk'");
  std::vector<PhoneApp> expected = {{"com.alpha", "Alpha", "", 7, 0},
                                    {"com.beta", "Beta", "", 100, 40},
                                    {"com.delta", "Delta", "", 0, 0},
                                    {"com.gamma", "Gamma", "", 9, 0}};
  EXPECT_EQ(*apps, expected);
}

// Without a storage report every APK is sized by the file-size query; with ~1000 apps one
// command line would pass what the phone reads and be refused.
TEST_F(AndroidOps, FileSizeQueryIsSplitSoThatEveryCommandFits) {
  struct Case {
    const char* udid;
    size_t apps;
    size_t max_command;
  } cases[] = {{"adb:s:S1", 1000, Device::kAnyPhoneCommandBytes}, {"adb:s:S2", 200, 4096 - 256}};
  for (const auto& c : cases) {
    FakeBridge b;
    b.server_up = true;
    b.max_command = c.max_command;
    std::string list;
    for (size_t i = 0; i < c.apps; ++i)
      list += "package:/data/app/~~Qk3vYx0aZ1bC2dE3fG4hI==/com.example.app" + std::to_string(i) +
              "-Zr8mN9oP0qR1sT2uV3wX4y==/base.apk=com.example.app" + std::to_string(i) + "\n";
    b.script = [&](const std::string& cmd) -> Result<std::string> {
      if (cmd == "pm list packages -3 -f") return list;
      if (cmd == "dumpsys diskstats") return std::string();
      if (cmd.rfind("stat -c '%s %n' -- ", 0) != 0)
        return support::unexpected(std::string("unexpected"));
      std::string out;  // each file's size is its path's length
      for (size_t at = cmd.find(" '", 10); at != std::string::npos; at = cmd.find(" '", at + 1)) {
        size_t end = cmd.find('\'', at + 2);
        std::string path = cmd.substr(at + 2, end - at - 2);
        out += std::to_string(path.size()) + " " + path + "\n";
        at = end;
      }
      return out;
    };
    auto apps = list_android_apps(b, c.udid);
    ASSERT_TRUE(apps) << apps.error();
    ASSERT_EQ(apps->size(), c.apps);
    for (const auto& a : *apps) EXPECT_GT(a.app_bytes, 80u) << a.bundle_id;
    size_t queries = 0;
    for (const auto& cmd : b.commands) {
      EXPECT_LE(cmd.size(), c.max_command);
      if (cmd.rfind("stat ", 0) == 0) ++queries;
    }
    EXPECT_GT(queries, 1u);
  }
}

// Every command passes run_shell; one longer than the phone reads would end the ADB server
// (and every client's session with it) or the USB link, so it is refused unsent.
TEST_F(AndroidOps, CommandLongerThanThePhoneReadsIsRefusedUnsent) {
  struct Case {
    size_t max_command;
    size_t bytes;
    bool sent;
  } cases[] = {{Device::kAnyPhoneCommandBytes, Device::kAnyPhoneCommandBytes, true},
               {Device::kAnyPhoneCommandBytes, Device::kAnyPhoneCommandBytes + 1, false},
               {(1 << 20) - Device::kServiceOverhead, 65536, true},
               {(1 << 20) - Device::kServiceOverhead, 1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.max_command));
    std::vector<std::string> sent;
    testing::FakeAndroidDevice device([](const std::string&) { return Result<std::string>("ok"); },
                                      &sent, nullptr, c.max_command);
    auto out = run_shell(device, "echo " + std::string(c.bytes - 5, 'x'));
    if (c.sent) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, "ok");
      EXPECT_EQ(sent.size(), 1u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "the command is " + std::to_string(c.bytes) +
                                 " bytes, longer than the " + std::to_string(c.max_command) +
                                 " bytes this phone can read");
      EXPECT_TRUE(sent.empty());
    }
  }
}

// A valid package name of 5,000 letters: on a server device, and on a USB phone that reads
// 4096 bytes, the uninstall is refused with its reason before the phone hears of it; a USB
// phone that reads 1 MiB takes it.
TEST_F(AndroidOps, UninstallOfAPackageNameLongerThanThePhoneReadsIsRefusedUnsent) {
  const std::string name(5000, 'a');
  const size_t room = Device::kAnyPhoneCommandBytes - std::string("pm uninstall ").size();
  struct Case {
    const char* udid;
    size_t max_command;
    bool sent;
  } cases[] = {{"adb:s:S1", Device::kAnyPhoneCommandBytes, false},
               {"adb:u:18d1:4ee7", 4096 - Device::kServiceOverhead, false},
               {"adb:u:18d1:4ee7", (1 << 20) - Device::kServiceOverhead, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.udid) + " " + std::to_string(c.max_command));
    FakeBridge b;
    b.max_command = c.max_command;
    b.script = [](const std::string&) { return Result<std::string>("Success\n"); };
    auto r = uninstall_android_app(b, c.udid, name);
    if (c.sent) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(b.commands, std::vector<std::string>{"pm uninstall " + name});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the package name is too long for this phone: 5000 bytes, at most " +
                               std::to_string(room));
      EXPECT_TRUE(b.commands.empty());
    }
  }
}

// A path too long for any command line the phone reads is not queried (its app keeps size 0);
// the other paths are, and no command passes the bound.
TEST_F(AndroidOps, ApkPathTooLongForAnyCommandIsLeftOut) {
  FakeBridge b;
  b.server_up = true;
  const std::string long_path = "/data/app/" + std::string(Device::kAnyPhoneCommandBytes, 'x');
  b.script = [&](const std::string& cmd) -> Result<std::string> {
    if (cmd == "pm list packages -3 -f")
      return "package:/data/app/a/base.apk=com.alpha\npackage:" + long_path +
             "=com.beta\npackage:/data/app/c/base.apk=com.gamma\n";
    if (cmd == "dumpsys diskstats") return std::string();
    if (cmd == "stat -c '%s %n' -- '/data/app/a/base.apk' '/data/app/c/base.apk'")
      return std::string("7 /data/app/a/base.apk\n9 /data/app/c/base.apk\n");
    return support::unexpected(std::string("unexpected"));
  };
  auto apps = list_android_apps(b, "adb:s:S1");
  ASSERT_TRUE(apps) << apps.error();
  std::vector<PhoneApp> expected = {{"com.alpha", "Alpha", "", 7, 0},
                                    {"com.beta", "Beta", "", 0, 0},
                                    {"com.gamma", "Gamma", "", 9, 0}};
  EXPECT_EQ(*apps, expected);
  EXPECT_EQ(b.commands.size(), 3u);
  for (const auto& cmd : b.commands) EXPECT_LE(cmd.size(), Device::kAnyPhoneCommandBytes);
}

TEST_F(AndroidOps, KeyTextIsWipedAlsoWhenTheFileCannotBeCreated) {
  for (bool creatable : {false, true}) {
    fs::path folder = creatable ? home_ : home_ / "missing";
    std::string pem = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
    size_t size = pem.size();
    auto stored = store_key(folder, folder / "adbkey", pem);
    EXPECT_EQ(static_cast<bool>(stored), creatable);
    ASSERT_EQ(pem.size(), size);
    EXPECT_EQ(pem, std::string(size, '\0')) << (creatable ? "stored" : "not stored");
  }
}

TEST_F(AndroidOps, AppListingFailsOnlyWhenThePackageListFails) {
  FakeBridge b;
  b.server_up = true;
  b.script = [](const std::string& cmd) -> Result<std::string> {
    if (cmd == "pm list packages -3 -f") return support::unexpected(std::string("closed"));
    return std::string();
  };
  auto apps = list_android_apps(b, "adb:s:S1");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error(), "closed");
  auto bad = list_android_apps(b, "adb:q:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad Android id");
}

TEST_F(AndroidOps, UninstallRefusesBadNamesWithoutOpeningThePhone) {
  FakeBridge b;
  for (const char* bad : {"", "a;reboot", "a b", "-k", "x/y", "\xC3\xA9"}) {
    auto r = uninstall_android_app(b, "adb:s:S1", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad package name");
  }
  EXPECT_TRUE(b.opened.empty());
  b.script = [](const std::string&) { return Result<std::string>("\nSuccess\n"); };
  EXPECT_TRUE(uninstall_android_app(b, "adb:s:S1", "com.x_y"));
  EXPECT_EQ(b.commands, (std::vector<std::string>{"pm uninstall com.x_y"}));
}

TEST_F(AndroidOps, KeyFileIsCreatedPrivateOnceAndReused) {
  // With no umask at all the modes still come out private: they are the create calls' own.
  mode_t saved = ::umask(0);
  auto path = android_key_path();
  ::umask(saved);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home_ / ".sweepio" / "adbkey");
  struct stat dir_st, file_st;
  ASSERT_EQ(::stat((home_ / ".sweepio").c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(path->c_str(), &file_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  std::ifstream in(*path);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END PRIVATE KEY-----\n"), std::string::npos);
  // Nothing but the key in the folder, and a second call writes nothing.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home_ / ".sweepio")) ++entries;
  EXPECT_EQ(entries, 1);
  auto mtime = fs::last_write_time(*path);
  EXPECT_EQ(*android_key_path(), *path);
  EXPECT_EQ(fs::last_write_time(*path), mtime);
}

TEST_F(AndroidOps, KeyFilePrefersTheStandardKeyAndFallsBackToUserProfile) {
  fs::create_directories(home_ / ".android");
  std::ofstream(home_ / ".android" / "adbkey") << "k";
  EXPECT_EQ(*android_key_path(), home_ / ".android" / "adbkey");
  EXPECT_FALSE(fs::exists(home_ / ".sweepio"));

  ::unsetenv("HOME");
  ::setenv("USERPROFILE", home_.c_str(), 1);
  EXPECT_EQ(*android_key_path(), home_ / ".android" / "adbkey");
  ::unsetenv("USERPROFILE");
  auto none = android_key_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no home folder");
  FakeBridge b;
  auto open = open_android(b, "adb:u:18d1:4ee7");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "no home folder");
}

}  // namespace
}  // namespace sweepio::android
