// Finding, or creating once, the RSA key that a phone on direct USB authenticates us with.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "android/android.h"
#include "support/os_error.h"

namespace sweepio::android {
namespace {

namespace fs = std::filesystem;
using support::os_error_text;

std::string openssl_error_text(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  if (code == 0) return what;
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A new 2048-bit RSA key as PKCS#8 PEM text.
Result<std::string> new_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return support::unexpected(openssl_error_text("cannot generate RSA key"));
  BIO* bio = BIO_new(BIO_s_secmem());
  if (!bio) bio = BIO_new(BIO_s_mem());
  Result<std::string> out = support::unexpected(std::string("cannot encode RSA key"));
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out = std::string(data, static_cast<size_t>(n));
    OPENSSL_cleanse(data, static_cast<size_t>(n));  // a plain memory BIO keeps its copy
  } else {
    out = support::unexpected(openssl_error_text("cannot encode RSA key"));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

Result<void> write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::unexpected(os_error_text(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return support::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

// Writes the key under a private temporary name (created 0600, never readable by others), then
// links it to its final name so that a reader never sees a half-written key. If another call
// created the key meanwhile, its key stays and ours is dropped.
Result<void> store_key(const fs::path& folder, const fs::path& file, std::string& pem) {
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{pem};  // on every path, a failed create included
  static std::atomic<unsigned> counter{0};
  fs::path temp =
      folder / (".adbkey." + std::to_string(::getpid()) + "." + std::to_string(++counter));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::unexpected(os_error_text(errno));
  auto written = write_all(fd, pem);
  if (::close(fd) != 0 && written) written = support::unexpected(os_error_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    int err = errno;
    ::unlink(temp.c_str());
    return support::unexpected(os_error_text(err));
  }
  ::unlink(temp.c_str());
  return {};
}

Result<fs::path> android_key_path() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return support::unexpected(std::string("no home folder"));
  fs::path base(home);
  fs::path standard = base / ".android" / "adbkey";
  if (path_exists(standard)) return standard;
  fs::path folder = base / ".sweepio";
  fs::path own = folder / "adbkey";
  if (path_exists(own)) return own;

  std::error_code ec;
  if (!base.empty()) fs::create_directories(base, ec);
  if (ec) return support::unexpected(os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return support::unexpected(os_error_text(errno));
  auto pem = new_key_pem();
  if (!pem) return support::unexpected(pem.error());
  auto stored = store_key(folder, own, *pem);
  if (!stored) return support::unexpected(stored.error());
  return own;
}

}  // namespace sweepio::android
