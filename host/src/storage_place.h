// Where a session's web view keeps the page's local storage, chosen before WebKit opens it.
//
// WebKit's network process, when it cannot open a store (one it may not read, one on a disk with
// no room for its journal, one whose journal or index is not a regular file, one whose real path
// is too long for SQLite's path buffer with "-journal" added), takes it for empty and deletes it
// when it ends. So WebKit gets the store only when this process can read and write it, its
// folder has room to spare and SQLite can open its real path. SQLite opens a store through its
// links and makes the journal beside the file they end at, so a store that is a link is judged
// there, and a journal or index by its own status, never through a link. Otherwise the session
// runs on a copy in a folder of its own elsewhere, or, when the store is no file or cannot be
// read or copied, on storage held in memory. The original is left as it was, and what the page
// writes in such a session is not kept. Each choice other than the original is logged on the
// logger "host" with its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

class StoragePlace {
 public:
  enum class Kind { original, copy, memory };

  // Free bytes the store's folder must have: WebKit makes a journal and its 32 KiB index there
  // when it opens the store. A write that finds the disk full later fails alone; the store
  // stays. A copy's folder must have this beyond the store's own size.
  static constexpr std::uintmax_t kSpareRoom = std::uintmax_t{1} << 20;
  // The folder of the page's stores inside WebKit's base data directory.
  static constexpr const char* kStoreFolder = "localstorage";

  // `data_dir`: WebKit's base data directory for the page. `spare`: folders that may hold a
  // copy, in order of preference; the copies that sessions which ended without removing theirs
  // left in them are removed first, whatever the choice. `room`: as kSpareRoom. Never fails: memory
  // is the last place.
  static StoragePlace choose(const std::filesystem::path& data_dir,
                             const std::vector<std::filesystem::path>& spare,
                             std::uintmax_t room = kSpareRoom);
  // The folders for a copy: $XDG_RUNTIME_DIR, then $TMPDIR or /tmp (each when it is absolute).
  static std::vector<std::filesystem::path> spare_folders();

  StoragePlace(StoragePlace&& other) noexcept;
  StoragePlace& operator=(StoragePlace&& other) noexcept;
  StoragePlace(const StoragePlace&) = delete;
  StoragePlace& operator=(const StoragePlace&) = delete;
  // Removes a copy's folder (release()).
  ~StoragePlace();

  Kind kind() const { return kind_; }
  // WebKit's base data directory for the session: `data_dir`, or the copy's folder; empty for
  // memory.
  const std::filesystem::path& dir() const { return dir_; }
  // Why the original is not used; empty when it is.
  const std::string& why() const { return why_; }
  // Removes a copy's folder, once WebKit's processes have ended; nothing for the other kinds.
  void release();

 private:
  StoragePlace() = default;

  Kind kind_ = Kind::original;
  std::filesystem::path dir_;
  std::string why_;
  // A copy's folder, open and locked while the session lives: a folder whose lock can be had
  // belongs to a session that has gone.
  int lock_ = -1;
};

}  // namespace host
