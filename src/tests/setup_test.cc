/*
 * Checks run_setup against a RecordingTarget that logs each call it receives, using a fresh
 * temporary cache folder that holds one icon aged past kIconMaxAge and one just written. The tests
 * expect the main window's decorations turned off and its shadow turned on only when has_window
 * reports the window, then app_cache_dir asked for last. They also expect the stale icon to be
 * removed soon after, not necessarily before run_setup returns, while the fresh one stays. SetUp
 * must run before each run_setup, because one run's pruning deletes the icon the next run needs.
 */
#include "main/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "phones/icon_cache.h"
#include "testkit/patience.h"

namespace sweepio {
namespace {

namespace fs = std::filesystem;

// Records every call in order; each window operation can be made to fail.
class RecordingTarget : public SetupTarget {
 public:
  // Each flag is what the matching override returns, so a test can make that step report failure.
  bool window = true;
  bool decorations_ok = true;
  bool shadow_ok = true;
  std::optional<fs::path> cache;
  std::vector<std::string> calls;

  bool has_window(std::string_view label) override {
    calls.push_back("has_window " + std::string(label));
    return window;
  }
  bool set_decorations(std::string_view label, bool on) override {
    calls.push_back("set_decorations " + std::string(label) + (on ? " true" : " false"));
    return decorations_ok;
  }
  bool set_shadow(std::string_view label, bool on) override {
    calls.push_back("set_shadow " + std::string(label) + (on ? " true" : " false"));
    return shadow_ok;
  }
  std::optional<fs::path> app_cache_dir() override {
    calls.push_back("app_cache_dir");
    return cache;
  }
};

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("sweepio-setup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "icons");
    std::ofstream(dir_ / "icons" / "old.png") << "x";
    std::ofstream(dir_ / "icons" / "new.png") << "x";
    // Backdating by one hour beyond kIconMaxAge puts old.png clearly over the age limit, while
    // new.png keeps a write time of now.
    fs::last_write_time(dir_ / "icons" / "old.png",
                        fs::file_time_type::clock::now() - kIconMaxAge - std::chrono::hours(1));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pruning runs on a thread of its own: wait (bounded) for the stale icon to go.
  bool stale_icon_pruned() {
    // Existence is checked again after the wait, so the result does not depend on what eventually
    // returns.
    testkit::eventually([&] { return !fs::exists(dir_ / "icons" / "old.png"); });
    return !fs::exists(dir_ / "icons" / "old.png") && fs::exists(dir_ / "icons" / "new.png");
  }

  fs::path dir_;
};

TEST_F(Setup, FrameOffThenShadowOnThenCachePruning) {
  const std::vector<std::string> in_order = {"has_window main", "set_decorations main false",
                                             "set_shadow main true", "app_cache_dir"};
  // A failing window operation stops neither the next one nor the pruning.
  for (auto [decorations_ok, shadow_ok] : {std::pair{true, true}, {false, true}, {true, false}}) {
    // Called again so that each pass starts with old.png restored, since the previous pass pruned
    // it.
    SetUp();
    RecordingTarget app;
    app.decorations_ok = decorations_ok;
    app.shadow_ok = shadow_ok;
    app.cache = dir_;
    run_setup(app);
    EXPECT_EQ(app.calls, in_order);
    EXPECT_TRUE(stale_icon_pruned());
  }
}

TEST_F(Setup, NoMainWindowStillPrunes) {
  RecordingTarget app;
  app.window = false;
  app.cache = dir_;
  run_setup(app);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"has_window main", "app_cache_dir"}));
  EXPECT_TRUE(stale_icon_pruned());
}

TEST_F(Setup, UnresolvedCacheFolderStartsNoPruningAndCreatesNothing) {
  RecordingTarget app;
  run_setup(app);
  // Even with no cache folder resolved, asking for it is still the last call.
  EXPECT_EQ(app.calls.back(), "app_cache_dir");
  // Nothing signals that pruning was skipped, so a fixed pause gives any pruning that did start
  // time to delete old.png before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(dir_ / "icons" / "old.png"));
  // A cache folder that does not exist yet is not created by the pruning.
  fs::remove_all(dir_);
  // The folder is now missing, and it must still be missing after this run.
  app.cache = dir_;
  run_setup(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace sweepio
