// Where a session keeps the page's storage: the original when WebKit can open it, else a copy or
// memory, the original untouched. (A copy needs a full disk or a store that this process may not
// write; the window tests make both, with a small tmpfs and the program run as another user.)
#include "storage_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testkit/files.h"
#include "testkit/log_capture.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kNoDiskHasThis = std::uintmax_t{1} << 62;

TEST(StoragePlace, WebKitGetsTheOriginalWhenNothingIsStoredOrItHasRoom) {
  testkit::TempDir data("storage-data"), spare("storage-spare");
  struct Case {
    const char* name;
    bool folder;
    bool store;
  };
  for (const Case& c : {Case{"no store folder", false, false}, Case{"empty folder", true, false},
                        Case{"a store with room", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data.file("localstorage"));
    if (c.folder) fs::create_directory(data.file("localstorage"));
    if (c.store) data.write("localstorage/sweepio_localhost_0.localstorage", "stored");
    testkit::LogCapture log("host");
    StoragePlace place = StoragePlace::choose(data.path(), {spare.path()});
    EXPECT_EQ(place.kind(), StoragePlace::Kind::original);
    EXPECT_EQ(place.dir(), fs::path(data.path()));
    EXPECT_EQ(place.why(), "");
    EXPECT_EQ(log.records().size(), 0u) << log.text();
    EXPECT_TRUE(fs::is_empty(spare.path()));
  }
  // Nothing stored needs no room: a full disk then loses nothing.
  fs::remove_all(data.file("localstorage"));
  EXPECT_EQ(StoragePlace::choose(data.path(), {spare.path()}, kNoDiskHasThis).kind(),
            StoragePlace::Kind::original);
}

TEST(StoragePlace, NoRoomForTheStoreNorForACopyRunsInMemoryAndSaysWhy) {
  testkit::TempDir data("storage-data"), spare("storage-spare");
  fs::create_directory(data.file("localstorage"));
  data.write("localstorage/sweepio_localhost_0.localstorage", "stored");
  data.write("localstorage/sweepio_localhost_0.localstorage-wal", "journal");
  testkit::LogCapture log("host");
  StoragePlace place = StoragePlace::choose(data.path(), {spare.path()}, kNoDiskHasThis);
  EXPECT_EQ(place.kind(), StoragePlace::Kind::memory);
  EXPECT_EQ(place.dir(), fs::path());
  EXPECT_NE(place.why().find(data.file("localstorage") + " has "), std::string::npos)
      << place.why();
  EXPECT_TRUE(place.why().ends_with(" bytes free, " + std::to_string(kNoDiskHasThis) + " wanted"))
      << place.why();
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u) << log.text();
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_TRUE(
      records[0].text.starts_with(place.why() + ": no copy in " + spare.path() + ": it has "))
      << records[0].text;
  // The copy wants room for the store's 13 bytes too.
  EXPECT_TRUE(
      records[0].text.ends_with(" bytes free, " + std::to_string(kNoDiskHasThis + 13) + " wanted"))
      << records[0].text;
  EXPECT_EQ(records[1].text, place.why() +
                                 ": this session starts with an empty storage in memory, and what "
                                 "the page writes is not kept");
  EXPECT_EQ(data.read("localstorage/sweepio_localhost_0.localstorage"), "stored");
  EXPECT_EQ(data.read("localstorage/sweepio_localhost_0.localstorage-wal"), "journal");
  EXPECT_TRUE(fs::is_empty(spare.path()));
}

TEST(StoragePlace, CopiesLeftByEndedSessionsAreRemovedAndLiveOnesKept) {
  // Also at a start that needs no copy: the one that left them may have been the last.
  testkit::TempDir data("storage-data"), spare("storage-spare");
  fs::create_directory(data.file("localstorage"));
  data.write("localstorage/sweepio_localhost_0.localstorage", "stored");
  for (const char* name : {"sweepio-storage-gone", "sweepio-storage-live", "other"}) {
    fs::create_directories(spare.file(name) + "/localstorage");
    spare.write(std::string(name) + "/localstorage/x.localstorage", "copy");
  }
  spare.write("sweepio-storage-file", "not a folder");
  fs::create_directory_symlink(spare.file("other"), spare.file("sweepio-storage-link"));
  // A session that still runs holds its folder's lock.
  int live = ::open(spare.file("sweepio-storage-live").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(StoragePlace::choose(data.path(), {spare.path()}).kind(), StoragePlace::Kind::original);
  ::close(live);
  EXPECT_FALSE(fs::exists(spare.file("sweepio-storage-gone")));
  EXPECT_EQ(spare.read("sweepio-storage-live/localstorage/x.localstorage"), "copy");
  EXPECT_EQ(spare.read("other/localstorage/x.localstorage"), "copy");
  EXPECT_EQ(spare.read("sweepio-storage-file"), "not a folder");
  EXPECT_TRUE(fs::is_symlink(spare.file("sweepio-storage-link")));
  EXPECT_EQ(data.read("localstorage/sweepio_localhost_0.localstorage"), "stored");
}

}  // namespace
}  // namespace host
