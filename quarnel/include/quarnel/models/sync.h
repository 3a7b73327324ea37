// What the phone's file-sync service reports about files: shared by the USB device and the
// device behind an ADB server, which speak the same records.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

// The STAT reply: all zero when the path does not exist.
struct SyncStat {
  uint32_t mode = 0;
  uint32_t size = 0;
  uint32_t mtime = 0;

  bool operator==(const SyncStat&) const = default;
};

// One entry of a directory listing.
struct SyncDirEntry {
  uint32_t kind = 0;         // (mode >> 13) & 7: 4 a regular file, 2 a directory, 5 a link
  std::string name;          // as the phone sent it (UTF-8)
  uint32_t mtime = 0;
  uint32_t permissions = 0;  // mode & 0777
  uint32_t size = 0;

  bool operator==(const SyncDirEntry&) const = default;
};

}  // namespace quarnel
