#include "storage_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "support/log.h"
#include "support/os_error.h"

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopyPrefix = "sweepio-storage-";
// A journal and its index are two new files beside the store.
constexpr unsigned long kSpareFiles = 16;

// SQLite names a database's journals after the path it opens: the write-ahead log, its index,
// and the rollback journal it keeps before it switches to the log.
constexpr std::string_view kJournals[] = {"-wal", "-shm", "-journal"};
// WebKit's name for a store: "<origin>.localstorage".
constexpr std::string_view kStoreEnd = ".localstorage";

// The longest real path (after every link) at which SQLite opens a store: its path buffer must
// also hold the longest journal name it makes of that path, "<store>-journal".
std::size_t longest_store_path() {
  static const std::size_t bytes = [] {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const std::size_t buffer = vfs != nullptr && vfs->mxPathname > 0 ? vfs->mxPathname : 512;
    constexpr std::size_t kLongestJournal = std::string_view("-journal").size();
    return buffer > kLongestJournal ? buffer - kLongestJournal : 0;
  }();
  return bytes;
}

// Empty when SQLite can open a store whose real path is `real`; else why not.
std::string path_fault(const fs::path& real) {
  const std::size_t bytes = real.native().size();
  if (bytes <= longest_store_path()) return {};
  return "a real path of " + std::to_string(bytes) + " bytes, and SQLite opens no store at a " +
         "path longer than " + std::to_string(longest_store_path()) + " bytes";
}

// What the store's folder allows this process.
struct Judgement {
  std::string fault;  // empty: WebKit may have the store
  bool readable = true;
  // A file SQLite opens, which a copy holds under `name`; `shown` names it in a fault.
  struct File {
    fs::path from;
    std::string name;
    std::string shown;
  };
  std::vector<File> files;
  std::uintmax_t bytes = 0;
};

bool opens(const fs::path& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_store(std::string_view name) { return name.ends_with(kStoreEnd); }

// The store `name` is a journal of, or empty.
std::string_view journal_of(std::string_view name) {
  for (std::string_view journal : kJournals)
    if (name.ends_with(journal) && is_store(name.substr(0, name.size() - journal.size())))
      return name.substr(0, name.size() - journal.size());
  return {};
}

std::string kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::symlink: return "a link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "of an unknown kind";
  }
}

std::string not_a_file(const std::string& what, fs::file_type type) {
  return what + " is " + kind_of(type) + ", not a regular file";
}

// Empty when `folder` has `wanted` bytes and a few files free; else what it has.
std::string room_fault(const fs::path& folder, std::uintmax_t wanted) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0)
    return "has no free room that can be measured: " + support::os_error_message(errno);
  std::uintmax_t free = std::uintmax_t{vfs.f_bavail} * vfs.f_frsize;
  if (free < wanted)
    return "has " + std::to_string(free) + " bytes free, " + std::to_string(wanted) + " wanted";
  // Some file systems count no files (f_files 0): they have no such bound.
  if (vfs.f_files != 0 && vfs.f_favail < kSpareFiles)
    return "has " + std::to_string(vfs.f_favail) + " files free";
  return {};
}

// Empty when SQLite can make a journal and its index in `folder`; else why not.
std::string folder_fault(const fs::path& folder, std::uintmax_t room) {
  if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return "cannot be written to: " + support::os_error_message(errno);
  return room_fault(folder, room);
}

Judgement judge(const fs::path& store_dir, std::uintmax_t room) {
  Judgement j;
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return j;  // nothing stored yet
  if (ec) {
    j.readable = false;
    j.fault = "cannot be read: " + ec.message();
    return j;
  }
  // Each entry by its own status: SQLite opens no journal that is a link, and WebKit deletes a
  // store SQLite could not open.
  std::vector<std::pair<std::string, fs::file_type>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    fs::file_status own = it->symlink_status(gone);
    if (!gone) entries.emplace_back(it->path().filename().string(), own.type());
  }
  if (ec) {
    j.readable = false;
    j.fault = "cannot be listed: " + ec.message();
    return j;
  }
  auto fault = [&](std::string text, bool readable) {
    if (j.fault.empty()) j.fault = std::move(text);
    j.readable = j.readable && readable;
  };
  auto is_link = [&](std::string_view name) {
    for (const auto& [other, type] : entries)
      if (other == name) return type == fs::file_type::symlink;
    return false;
  };
  // The folders SQLite makes journals in, as (folder, the link that leads there or empty): beside
  // each store's file, after its links.
  std::vector<std::pair<fs::path, std::string>> folders{{store_dir, {}}};
  for (const auto& [name, type] : entries) {
    fs::path path = store_dir / name;
    if (!journal_of(name).empty()) {
      // A store that is a link has its journals beside its target; these are not its.
      if (is_link(journal_of(name))) continue;
      if (type == fs::file_type::regular)
        j.files.push_back({path, name, name});
      else
        fault(not_a_file(name, type), true);
    } else if (is_store(name) && type == fs::file_type::symlink) {
      // SQLite opens the file the links end at, and names its journals after that file.
      std::error_code failed;
      fs::path target = fs::canonical(path, failed);
      if (failed) {
        fault(name + " links to nothing that can be opened: " + failed.message(), false);
        continue;
      }
      fs::file_type target_type = fs::status(target, failed).type();
      if (target_type != fs::file_type::regular) {
        fault(not_a_file(name + " links to " + target.string() + ", which", target_type), false);
        continue;
      }
      j.files.push_back({target, name, target.string()});
      folders.emplace_back(target.parent_path(), name);
      for (std::string_view journal : kJournals) {
        fs::path beside = target.string() + std::string(journal);
        fs::file_type beside_type = fs::symlink_status(beside, failed).type();
        if (beside_type == fs::file_type::not_found) continue;
        if (beside_type == fs::file_type::regular)
          j.files.push_back({beside, name + std::string(journal), beside.string()});
        else if (beside_type == fs::file_type::none)
          fault(beside.string() + " cannot be looked at: " + failed.message(), false);
        else
          fault(not_a_file(beside.string(), beside_type), true);
      }
    } else if (is_store(name) && type != fs::file_type::regular) {
      fault(not_a_file(name, type), false);
    } else {
      // No store nor a store's journal: a file here, or a link to one, still goes in a copy.
      std::error_code kind;
      if (fs::is_regular_file(path, kind)) j.files.push_back({path, name, name});
    }
  }
  for (const auto& file : j.files) {
    std::error_code failed;
    // SQLite opens the store at its real path; WebKit deletes one whose path is too long.
    if (is_store(file.name)) {
      fs::path real = fs::canonical(file.from, failed);
      std::string too_long = failed ? std::string() : path_fault(real);
      if (!too_long.empty()) fault(file.shown + " has " + too_long, true);
    }
    std::uintmax_t size = fs::file_size(file.from, failed);
    if (!failed) j.bytes += size;
    if (opens(file.from, O_RDWR)) continue;
    int error = errno;
    bool readable = opens(file.from, O_RDONLY);
    fault(file.shown + (readable ? " cannot be written: " : " cannot be read: ") +
              support::os_error_message(error),
          readable);
  }
  if (!j.fault.empty() || j.files.empty()) return j;
  for (const auto& [folder, link] : folders) {
    j.fault = folder_fault(folder, room);
    if (j.fault.empty()) continue;
    if (!link.empty())
      j.fault = link + " links to a store in " + folder.string() + ", which " + j.fault;
    break;
  }
  return j;
}

// Removes the copies in `folder` that sessions which have gone left behind: their lock is free.
void sweep(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kCopyPrefix)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
    }
    ::close(fd);
  }
}

struct Copy {
  fs::path dir;
  int lock = -1;
};

// A folder of this session's own in `folder` with a copy of the store's files, locked; or why
// there is none.
Copy copy_into(const fs::path& folder, const Judgement& j, std::uintmax_t room, std::string& why) {
  why = room_fault(folder, j.bytes + room);
  if (!why.empty()) return {};
  std::string name = (folder / kCopyPrefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    why = "cannot make a folder: " + support::os_error_message(errno);
    return {};
  }
  Copy copy{name, ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  auto fail = [&](std::string text) {
    why = std::move(text);
    if (copy.lock >= 0) ::close(copy.lock);
    std::error_code removed;
    fs::remove_all(copy.dir, removed);
    return Copy{};
  };
  if (copy.lock < 0 || ::flock(copy.lock, LOCK_EX | LOCK_NB) != 0)
    return fail("cannot lock its folder: " + support::os_error_message(errno));
  std::error_code ec;
  fs::path store = copy.dir / StoragePlace::kStoreFolder;
  if (!fs::create_directory(store, ec)) return fail("cannot make its folder: " + ec.message());
  fs::path real_store = fs::canonical(store, ec);
  if (ec) return fail("cannot find its folder's real path: " + ec.message());
  for (const auto& file : j.files) {
    // The journal's index is rebuilt from the journal by whoever opens the store next.
    if (file.name.ends_with("-shm")) continue;
    if (std::string too_long = is_store(file.name) ? path_fault(real_store / file.name) : "";
        !too_long.empty())
      return fail("would give " + file.name + " " + too_long);
    fs::path target = store / file.name;
    if (!fs::copy_file(file.from, target, ec))
      return fail("cannot copy " + file.name + ": " + ec.message());
    // A store that may not be written is copied too; its copy must take the session's writes.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) return fail("cannot open " + target.string() + " for writing: " + ec.message());
  }
  return copy;
}

}  // namespace

StoragePlace StoragePlace::choose(const fs::path& data_dir, const std::vector<fs::path>& spare,
                                  std::uintmax_t room) {
  auto log = support::named_logger("host");
  for (const auto& folder : spare) sweep(folder);
  StoragePlace place;
  fs::path store_dir = data_dir / kStoreFolder;
  Judgement j = judge(store_dir, room);
  if (j.fault.empty()) {
    place.dir_ = data_dir;
    return place;
  }
  place.why_ = "the page's storage " + store_dir.string() + " " + j.fault;
  if (j.readable) {
    for (const auto& folder : spare) {
      std::string why;
      Copy copy = copy_into(folder, j, room, why);
      if (copy.lock >= 0) {
        place.kind_ = Kind::copy;
        place.dir_ = std::move(copy.dir);
        place.lock_ = copy.lock;
        log->warn("{}: this session runs on a copy in {}, and what the page writes is not kept",
                  place.why_, place.dir_.string());
        return place;
      }
      log->warn("{}: no copy in {}: it {}", place.why_, folder.string(), why);
    }
  }
  place.kind_ = Kind::memory;
  log->warn(
      "{}: this session starts with an empty storage in memory, and what the page writes is "
      "not kept",
      place.why_);
  return place;
}

std::vector<fs::path> StoragePlace::spare_folders() {
  std::vector<fs::path> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') folders.emplace_back(runtime);
  const char* tmp = std::getenv("TMPDIR");
  folders.emplace_back(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  return folders;
}

StoragePlace::StoragePlace(StoragePlace&& other) noexcept
    : kind_(other.kind_),
      dir_(std::move(other.dir_)),
      why_(std::move(other.why_)),
      lock_(std::exchange(other.lock_, -1)) {
  other.kind_ = Kind::memory;
}

StoragePlace& StoragePlace::operator=(StoragePlace&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = std::exchange(other.kind_, Kind::memory);
    dir_ = std::move(other.dir_);
    why_ = std::move(other.why_);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

StoragePlace::~StoragePlace() { release(); }

void StoragePlace::release() {
  if (kind_ != Kind::copy || lock_ < 0) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  ::close(lock_);
  lock_ = -1;
}

}  // namespace host
