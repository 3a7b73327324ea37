/*
 * Keeps one icon file per bundle id and version, named by its SHA-256, in a folder only the user
 * can open. Writers build a temporary file beside the target and rename it in, so readers see a
 * whole icon or none; a pruning pass deletes files older than kIconMaxAge.
 */
#include "phones/icon_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sweepio {

namespace fs = std::filesystem;

fs::path icon_cache_path(const fs::path& folder, std::string_view bundle_id,
                         std::string_view version) {
  std::string key;
  key.reserve(bundle_id.size() + version.size());
  key.append(bundle_id).append(version);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 gives 32 bytes, so the name is 64 hex digits plus ".png", as reserved below.
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(length * 2 + 4);
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  name += ".png";
  return folder / name;
}

fs::path icon_cache_folder(const fs::path& app_cache_dir) { return app_cache_dir / "icons"; }

void make_icon_cache_folder(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    // Each level from the root is created in turn; an existing one is fine, any other failure
    // stops here.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  struct stat st;
  // lstat does not follow a link; a 0755 folder we own gives 055 under 077 and is narrowed to
  // 0700.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), 0700);
}

std::optional<std::string> read_cached_icon(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

bool write_cached_icon(const fs::path& file, std::string_view bytes) {
  // A unique name per writer, so two requests writing one icon never share a temporary file.
  static std::atomic<unsigned long> counter{0};
  fs::path temp = file;
  // For example "<hash>.png.tmp-1234-5"; O_EXCL refuses an existing name rather than writing into
  // it.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop as a failure instead of spinning.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), file.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

void remove_stale_icons(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    fs::file_time_type written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // An entry dated after now is kept.
    if (written > now) continue;
    // kIconMaxAge is 5,184,000 seconds: a file written 61 days ago goes, one of 59 days stays.
    if (now - written > kIconMaxAge) {
      // Only plain files go; remove() would also take an empty sub-folder.
      if (it->is_directory(entry_ec)) continue;
      fs::remove(it->path(), entry_ec);
    }
  }
}

void remove_stale_icons(const fs::path& folder) {
  // One cut-off taken at the start serves the whole pass.
  remove_stale_icons(folder, fs::file_time_type::clock::now());
}

void prune_icon_cache(fs::path app_cache_dir) {
  remove_stale_icons(icon_cache_folder(app_cache_dir));
}

}  // namespace sweepio
