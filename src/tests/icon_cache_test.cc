/*
 * Checks the icon cache helpers: how an id and version become a file name, which files pruning
 * removes by age, and that writes replace a file whole while reads treat an empty file as absent.
 */
#include "phones/icon_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace sweepio {
namespace {

namespace fs = std::filesystem;

TEST(IconCache, NamesAreSha256OfIdAndVersion) {
  EXPECT_EQ(icon_cache_path("/c", "", "").string(),
            "/c/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.png");
  // The key has no separator: these three name one file.
  EXPECT_EQ(icon_cache_path("/c", "x", "12"), icon_cache_path("/c", "x1", "2"));
  EXPECT_EQ(icon_cache_path("/c", "x", "12"), icon_cache_path("/c", "x12", ""));
  EXPECT_NE(icon_cache_path("/c", "x", "1"), icon_cache_path("/c", "x", "2"));
  EXPECT_EQ(icon_cache_path("/c", "abc", "").filename().string(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.png");
}

// Each test gets its own folder named from the process id and test name, so separate runs do not
// share files. The folder is removed afterwards.
class IconFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sweepio-icons-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes one byte and then sets the modification time, so each test controls file ages exactly.
  fs::path file(const std::string& name, fs::file_time_type written) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, written);
    return p;
  }
  fs::path dir_;
};

TEST_F(IconFolder, PruningAgeBoundary) {
  auto now = fs::file_time_type::clock::now();
  auto exact = file("exact.png", now - kIconMaxAge);
  // Exactly kIconMaxAge old is kept and 100 ns older is removed, so the age limit is inclusive. A
  // future-dated file and a subfolder older than the limit are both left alone.
  auto older = file("older.png", now - kIconMaxAge - std::chrono::nanoseconds(100));
  auto future = file("future.png", now + std::chrono::hours(24 * 365 * 10));
  auto fresh = file("fresh.png", now - std::chrono::hours(1));
  auto old_dir = dir_ / "sub";
  fs::create_directory(old_dir);
  fs::last_write_time(old_dir, now - kIconMaxAge * 2);
  remove_stale_icons(dir_, now);
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(old_dir));
}

TEST_F(IconFolder, MissingFolderIsLeftAlone) {
  remove_stale_icons(dir_ / "none");
  prune_icon_cache(dir_ / "none");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(IconFolder, WriteReplacesWholeAndReadSkipsEmpty) {
  auto p = dir_ / "a.png";
  EXPECT_FALSE(read_cached_icon(p));
  ASSERT_TRUE(write_cached_icon(p, "first"));
  ASSERT_TRUE(write_cached_icon(p, "2nd"));
  EXPECT_EQ(*read_cached_icon(p), "2nd");
  std::ofstream(dir_ / "empty.png");
  EXPECT_FALSE(read_cached_icon(dir_ / "empty.png"));
  // No temporary file stays behind.
  int count = 0;
  // Only a.png and empty.png remain, so neither write to a.png left another file behind.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++count;
  EXPECT_EQ(count, 2);
  // Writing into a folder that does not exist reports failure.
  EXPECT_FALSE(write_cached_icon(dir_ / "missing" / "b.png", "x"));
}

}  // namespace
}  // namespace sweepio
