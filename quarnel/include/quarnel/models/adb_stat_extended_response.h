// The full status of a file on the phone, read from the text of the phone's `stat` command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarnel/adb_error.h"

namespace quarnel {

struct AdbStatExtendedResponse {
  std::string path;
  uint64_t size = 0;
  uint64_t blocks = 0;
  uint64_t io_blocks = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint64_t perms = 0;  // the octal digits read as decimal: "0644" gives 644
  uint32_t uid = 0;
  std::string uid_name;
  uint32_t gid = 0;
  std::string gid_name;
  uint32_t atime = 0;  // seconds since the Unix epoch, UTC
  uint32_t mtime = 0;
  uint32_t ctime = 0;

  bool operator==(const AdbStatExtendedResponse&) const = default;

  // None when the phone says the file does not exist.
  static Result<std::optional<AdbStatExtendedResponse>> parse(std::span<const uint8_t> output);
};

// A relaxed RFC 3339 date-time ("2024-01-02 03:04:05.000000000 +0100") as Unix seconds.
Result<uint32_t> parse_stat_time(std::string_view text);

}  // namespace quarnel
