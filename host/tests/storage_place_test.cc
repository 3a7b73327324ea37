// Where a session keeps the page's storage: the original when WebKit can open it, else a copy or
// memory, the original untouched. (A copy also follows from a full disk or a store that this
// process may not write; the window tests make both, with a small tmpfs and the program run as
// another user. A store linked into a full disk is made here with a small tmpfs, as root.)
#include "storage_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/log_capture.h"

namespace host {

// For the failures' messages.
void PrintTo(StoragePlace::Kind kind, std::ostream* out) {
  *out << (kind == StoragePlace::Kind::original ? "original"
           : kind == StoragePlace::Kind::copy   ? "copy"
                                                : "memory");
}

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kNoDiskHasThis = std::uintmax_t{1} << 62;
constexpr const char* kStore = "localstorage/sweepio_localhost_0.localstorage";

void write(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// Each entry of `folder` by its own status: a file's bytes, a link's target, or its kind.
std::map<std::string, std::string> entries_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string& seen = out[e.path().filename().string()];
    switch (e.symlink_status().type()) {
      case fs::file_type::regular: {
        std::ostringstream bytes;
        bytes << std::ifstream(e.path(), std::ios::binary).rdbuf();
        seen = "file " + bytes.str();
        break;
      }
      case fs::file_type::symlink: seen = "link to " + fs::read_symlink(e.path()).string(); break;
      case fs::file_type::directory: seen = "folder"; break;
      default: seen = "other";
    }
  }
  return out;
}

// The folders a case works in: WebKit's data folder, another folder of the same disk, a folder
// for copies, and a disk too small for a store's journal (empty when none could be had).
struct Places {
  testkit::TempDir data{"storage-data"}, elsewhere{"storage-elsewhere"}, spare{"storage-spare"};
  std::string small;

  fs::path store() const { return fs::path(data.path()) / kStore; }
  fs::path beside(const char* journal) const { return store().string() + journal; }
  fs::path other(const char* name) const { return fs::path(elsewhere.path()) / name; }
  fs::path on_small(const char* name) const { return fs::path(small) / name; }
  // A new folder in `elsewhere` (under `root`), nested as deep as it takes for `name` in it to
  // have a real path of `bytes` bytes; kept as `deep`.
  fs::path deep_folder(std::size_t bytes, std::string_view name, const char* root = "deep") const {
    fs::path folder = fs::canonical(elsewhere.path()) / root;
    std::size_t left = bytes - folder.native().size() - 1 - name.size();
    // Each level is "/" and a name of at most 199 bytes, never one of none.
    while (left > 0) {
      std::size_t level = left <= 200 ? left : (left == 201 ? 199 : 200);
      folder /= std::string(level - 1, 'd');
      left -= level;
    }
    fs::create_directories(folder);
    EXPECT_EQ((folder / name).native().size(), bytes);
    deep = folder;
    return folder;
  }
  mutable fs::path deep;
  // `text` with {elsewhere}, {deep} and {small} as the folders' real paths, {small free} as the
  // small disk's free bytes.
  std::string shown(std::string text) const {
    std::vector<std::pair<std::string, std::string>> marks{
        {"{elsewhere}", fs::canonical(elsewhere.path()).string()}, {"{deep}", deep.string()}};
    if (!small.empty()) {
      struct statvfs vfs {};
      ::statvfs(small.c_str(), &vfs);
      marks.emplace_back("{small}", fs::canonical(small).string());
      marks.emplace_back("{small free}",
                         std::to_string(std::uintmax_t{vfs.f_bavail} * vfs.f_frsize));
    }
    for (const auto& [mark, value] : marks)
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), value);
    return text;
  }
};

void make_store(const Places& p) {
  fs::create_directory(p.store().parent_path());
  write(p.store(), "stored");
}

TEST(StoragePlace, WebKitGetsTheOriginalWhenNothingIsStoredOrItHasRoom) {
  struct Case {
    const char* name;
    void (*make)(const Places&);
  };
  const Case cases[] = {
      {"no store folder", [](const Places&) {}},
      {"empty folder", [](const Places& p) { fs::create_directory(p.store().parent_path()); }},
      {"a store with room", make_store},
      // Kept elsewhere on purpose: SQLite opens the link's file and keeps its journal there.
      {"a store linked to a file with room beside its journal",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.other("store"), "stored");
         write(p.other("store-wal"), "journal");
         fs::create_symlink(p.other("store"), p.store());
       }},
      {"a chain of links to a file with room",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.other("store"), "stored");
         fs::create_symlink(p.other("store"), p.other("middle"));
         fs::create_symlink(p.other("middle"), p.store());
       }},
      // SQLite never opens these: its journal is beside the link's file.
      {"a store link beside a folder named as its journal",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.other("store"), "stored");
         fs::create_symlink(p.other("store"), p.store());
         fs::create_directory(p.beside("-wal"));
       }},
      {"a store beside a folder and a FIFO of names that are no store's",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.store(), "stored");
         fs::create_directory(p.store().parent_path() / "cache");
         ASSERT_EQ(::mkfifo((p.store().parent_path() / "notes").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    c.make(p);
    testkit::LogCapture log("host");
    StoragePlace place = StoragePlace::choose(p.data.path(), {p.spare.path()});
    EXPECT_EQ(place.kind(), StoragePlace::Kind::original);
    EXPECT_EQ(place.dir(), fs::path(p.data.path()));
    EXPECT_EQ(place.why(), "");
    EXPECT_EQ(log.records().size(), 0u) << log.text();
    EXPECT_TRUE(fs::is_empty(p.spare.path()));
  }
  // Nothing stored needs no room: a full disk then loses nothing.
  testkit::TempDir data("storage-data"), spare("storage-spare");
  EXPECT_EQ(StoragePlace::choose(data.path(), {spare.path()}, kNoDiskHasThis).kind(),
            StoragePlace::Kind::original);
}

// A store as a case makes it, and the choice for it.
struct Judged {
  const char* name;
  void (*make)(const Places&);
  StoragePlace::Kind kind;
  // The reason after "the page's storage <folder> ", marked as Places::shown takes it.
  const char* why;
  std::map<std::string, std::string> copy;  // the copy's entries (entries_of)
};

// Chooses for `c`: the original is left as it was, a copy holds `c.copy`, and it goes with
// release().
void check_choice(const Judged& c, const Places& p) {
  auto before = entries_of(p.store().parent_path());
  auto elsewhere = entries_of(p.elsewhere.path());
  auto small = p.small.empty() ? decltype(before){} : entries_of(p.small);
  testkit::LogCapture log("host");
  StoragePlace place = StoragePlace::choose(p.data.path(), {p.spare.path()});
  ASSERT_EQ(place.kind(), c.kind) << place.why();
  if (c.kind == StoragePlace::Kind::original) {
    EXPECT_EQ(place.why(), "");
    EXPECT_EQ(place.dir(), fs::path(p.data.path()));
    EXPECT_EQ(log.records().size(), 0u) << log.text();
  } else {
    EXPECT_EQ(place.why(),
              "the page's storage " + p.store().parent_path().string() + " " + p.shown(c.why));
    ASSERT_FALSE(log.records().empty());
    EXPECT_TRUE(log.records().back().text.starts_with(place.why())) << log.text();
  }
  if (c.kind == StoragePlace::Kind::copy) {
    EXPECT_EQ(entries_of(place.dir() / "localstorage"), c.copy);
    EXPECT_EQ(fs::status(place.dir() / kStore).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  } else if (c.kind == StoragePlace::Kind::memory) {
    EXPECT_EQ(place.dir(), fs::path());
  }
  EXPECT_EQ(entries_of(p.store().parent_path()), before);
  EXPECT_EQ(entries_of(p.elsewhere.path()), elsewhere);
  if (!p.small.empty()) {
    EXPECT_EQ(entries_of(p.small), small);
  }
  place.release();
  EXPECT_TRUE(fs::is_empty(p.spare.path()));
}

// SQLite opens a journal and its index by their own status, and never through a link; it opens
// the store itself through its links. What it cannot open, WebKit deletes when it ends.
TEST(StoragePlace, AStoreSQLiteCannotOpenRunsOnACopyOfItsFilesOrInMemory) {
  using Kind = StoragePlace::Kind;
  const std::map<std::string, std::string> only_the_store{
      {"sweepio_localhost_0.localstorage", "file stored"}};
  const Judged cases[] = {
      {"a folder in place of the journal",
       [](const Places& p) {
         make_store(p);
         fs::create_directory(p.beside("-wal"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-wal is a folder, not a regular file",
       only_the_store},
      {"a FIFO in place of the journal",
       [](const Places& p) {
         make_store(p);
         ASSERT_EQ(::mkfifo(p.beside("-wal").c_str(), 0600), 0);
       },
       Kind::copy, "sweepio_localhost_0.localstorage-wal is a FIFO, not a regular file",
       only_the_store},
      {"a link to nothing in place of the journal",
       [](const Places& p) {
         make_store(p);
         fs::create_symlink(p.other("nothing"), p.beside("-wal"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-wal is a link, not a regular file",
       only_the_store},
      {"a link to a file in place of the journal",
       [](const Places& p) {
         make_store(p);
         write(p.other("journal"), "journal");
         fs::create_symlink(p.other("journal"), p.beside("-wal"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-wal is a link, not a regular file",
       only_the_store},
      {"a link to nothing in place of the index",
       [](const Places& p) {
         make_store(p);
         fs::create_symlink(p.other("nothing"), p.beside("-shm"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-shm is a link, not a regular file",
       only_the_store},
      {"a link to a file in place of the index",
       [](const Places& p) {
         make_store(p);
         write(p.other("index"), "index");
         fs::create_symlink(p.other("index"), p.beside("-shm"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-shm is a link, not a regular file",
       only_the_store},
      {"a folder in place of the rollback journal",
       [](const Places& p) {
         make_store(p);
         fs::create_directory(p.beside("-journal"));
       },
       Kind::copy, "sweepio_localhost_0.localstorage-journal is a folder, not a regular file",
       only_the_store},
      {"a store link whose file's journal is a link",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.other("store"), "stored");
         write(p.other("journal"), "journal");
         fs::create_symlink(p.other("journal"), p.other("store-wal"));
         fs::create_symlink(p.other("store"), p.store());
       },
       Kind::copy, "{elsewhere}/store-wal is a link, not a regular file", only_the_store},
      {"a folder in place of the store",
       [](const Places& p) {
         fs::create_directories(p.store());
         write(p.beside("-wal"), "journal");
       },
       Kind::memory,
       "sweepio_localhost_0.localstorage is a folder, not a regular file",
       {}},
      {"a FIFO in place of the store",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         ASSERT_EQ(::mkfifo(p.store().c_str(), 0600), 0);
       },
       Kind::memory,
       "sweepio_localhost_0.localstorage is a FIFO, not a regular file",
       {}},
      {"a store link to nothing",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         fs::create_symlink(p.other("nothing"), p.store());
       },
       Kind::memory,
       "sweepio_localhost_0.localstorage links to nothing that can be opened: No such file or "
       "directory",
       {}},
      {"a store link to a folder",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         fs::create_directory(p.other("folder"));
         fs::create_symlink(p.other("folder"), p.store());
       },
       Kind::memory,
       "sweepio_localhost_0.localstorage links to {elsewhere}/folder, which is a folder, not a "
       "regular file",
       {}},
      {"a store link in a loop",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         fs::create_symlink(p.other("b"), p.other("a"));
         fs::create_symlink(p.other("a"), p.other("b"));
         fs::create_symlink(p.other("a"), p.store());
       },
       Kind::memory,
       "sweepio_localhost_0.localstorage links to nothing that can be opened: Too many levels of "
       "symbolic links",
       {}},
  };
  for (const Judged& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    c.make(p);
    check_choice(c, p);
  }
}

// SQLite opens a store at its real path, after the links of its folders and its own, and must
// add "-journal" to that path within its 512-byte buffer: at 505 bytes or more it opens none,
// and WebKit deletes the store.
void store_in_a_linked_folder(const Places& p, std::size_t bytes) {
  fs::path folder = p.deep_folder(bytes, "sweepio_localhost_0.localstorage");
  write(folder / "sweepio_localhost_0.localstorage", "stored");
  write(folder / "sweepio_localhost_0.localstorage-wal", "journal");
  fs::create_directory_symlink(folder, p.store().parent_path());
}
void store_linked_to_a_file(const Places& p, std::size_t bytes) {
  fs::path folder = p.deep_folder(bytes, "store");
  write(folder / "store", "stored");
  fs::create_directory(p.store().parent_path());
  fs::create_symlink(folder / "store", p.store());
}

TEST(StoragePlace, AStoreWhoseRealPathSQLiteCannotHoldRunsOnACopy) {
  using Kind = StoragePlace::Kind;
  const Judged cases[] = {
      {"a folder link to where the store's path is 504 bytes",
       [](const Places& p) { store_in_a_linked_folder(p, 504); },
       Kind::original,
       "",
       {}},
      {"a folder link to where the store's path is 505 bytes",
       [](const Places& p) { store_in_a_linked_folder(p, 505); },
       Kind::copy,
       "sweepio_localhost_0.localstorage has a real path of 505 bytes, and SQLite opens no store "
       "at a path longer than 504 bytes",
       {{"sweepio_localhost_0.localstorage", "file stored"},
        {"sweepio_localhost_0.localstorage-wal", "file journal"}}},
      {"a store linked to a file whose path is 504 bytes",
       [](const Places& p) { store_linked_to_a_file(p, 504); },
       Kind::original,
       "",
       {}},
      {"a store linked to a file whose path is 505 bytes",
       [](const Places& p) { store_linked_to_a_file(p, 505); },
       Kind::copy,
       "{deep}/store has a real path of 505 bytes, and SQLite opens no store at a path longer "
       "than 504 bytes",
       {{"sweepio_localhost_0.localstorage", "file stored"}}},
  };
  for (const Judged& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    c.make(p);
    check_choice(c, p);
  }

  // No link at all: WebKit's data folder itself lies that deep.
  for (std::size_t bytes : {504u, 505u}) {
    SCOPED_TRACE(bytes);
    Places p;
    const std::size_t store_part = std::string_view(kStore).size();
    fs::path data = p.deep_folder(bytes - store_part, "");
    fs::create_directories(data / "localstorage");
    write(data / kStore, "stored");
    ASSERT_EQ((data / kStore).native().size(), bytes);
    StoragePlace place = StoragePlace::choose(data, {p.spare.path()});
    EXPECT_EQ(place.kind(), bytes == 504 ? StoragePlace::Kind::original : StoragePlace::Kind::copy)
        << place.why();
    if (place.kind() == StoragePlace::Kind::copy) {
      EXPECT_EQ(entries_of(place.dir() / "localstorage"),
                (std::map<std::string, std::string>{
                    {"sweepio_localhost_0.localstorage", "file stored"}}));
    }
    EXPECT_EQ(
        entries_of(data / "localstorage"),
        (std::map<std::string, std::string>{{"sweepio_localhost_0.localstorage", "file stored"}}));
  }

  // A copy's folder that deep gives no copy SQLite could open either.
  Places p;
  store_in_a_linked_folder(p, 505);
  fs::path spare = p.deep_folder(
      505 - std::string_view("/sweepio-storage-XXXXXX").size() - std::string_view(kStore).size(),
      "", "spare");
  testkit::LogCapture log("host");
  StoragePlace place = StoragePlace::choose(p.data.path(), {spare});
  EXPECT_EQ(place.kind(), StoragePlace::Kind::memory) << log.text();
  EXPECT_NE(log.text().find("it would give sweepio_localhost_0.localstorage a real path of 505 "
                            "bytes"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fs::is_empty(spare));
}

// A tmpfs with less room than a store's journal wants, mounted for the test's life (root only).
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") != 0)
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return dir_.path(); }
  const std::string& error() const { return error_; }

 private:
  testkit::TempDir dir_{"storage-small-disk"};
  std::string error_;
};

// SQLite makes the journal beside the file the links end at, so that is where room counts. The
// link is never replaced: a copy holds the file's content under the link's name.
TEST(StoragePlace, AStoreLinkIsJudgedWhereItsFileLives) {
  using Kind = StoragePlace::Kind;
  SmallDisk small;
  if (!small.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const Judged cases[] = {
      // The journal beside the link is no journal of the store's, so it stays out of the copy.
      {"a link into a full disk",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.on_small("store"), "stored");
         write(p.on_small("store-wal"), "journal");
         write(p.beside("-wal"), "not the store's");
         fs::create_symlink(p.on_small("store"), p.store());
       },
       Kind::copy,
       "sweepio_localhost_0.localstorage links to a store in {small}, which has {small free} bytes "
       "free, 1048576 wanted",
       {{"sweepio_localhost_0.localstorage", "file stored"},
        {"sweepio_localhost_0.localstorage-wal", "file journal"}}},
      {"a chain whose last link leads into a full disk",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.on_small("store"), "stored");
         fs::create_symlink(p.on_small("store"), p.other("middle"));
         fs::create_symlink(p.other("middle"), p.store());
       },
       Kind::copy,
       "sweepio_localhost_0.localstorage links to a store in {small}, which has {small free} bytes "
       "free, 1048576 wanted",
       {{"sweepio_localhost_0.localstorage", "file stored"}}},
      {"a chain through a full disk to a file with room",
       [](const Places& p) {
         fs::create_directory(p.store().parent_path());
         write(p.other("store"), "stored");
         fs::create_symlink(p.other("store"), p.on_small("middle"));
         fs::create_symlink(p.on_small("middle"), p.store());
       },
       Kind::original,
       "",
       {}},
  };
  for (const Judged& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(small.path())) fs::remove_all(e.path());
    Places p;
    p.small = small.path();
    c.make(p);
    check_choice(c, p);
  }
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
