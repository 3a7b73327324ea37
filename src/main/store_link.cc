#include "main/store_link.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "support/os_error.h"
#include "support/spawn_attributes.h"

extern char** environ;

namespace sweepio {
namespace {

bool allowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_store_link(std::string_view url) {
  bool form = url.substr(0, kAppStorePrefix.size()) == kAppStorePrefix ||
              url.substr(0, kPlayStorePrefix.size()) == kPlayStorePrefix ||
              url == kAppleDevicesLink;
  if (!form) return false;
  // Every allowed character is ASCII, so a byte test also refuses every non-ASCII character.
  for (char c : url)
    if (!allowed(static_cast<unsigned char>(c))) return false;
  return true;
}

support::expected<void, std::string> open_store(std::string_view url, const char* program) {
  if (!is_store_link(url)) return support::unexpected(std::string("Not a store link"));
  std::string link(url);
  char* argv[] = {const_cast<char*>(program), link.data(), nullptr};
  // The opener gets standard input, output and error, nothing more: any other descriptor
  // (a phone connection among them) stays with this program.
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0)
    return support::unexpected(support::os_error_text(e));
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The opener gets the usual signals, which the window blocks.
  support::SpawnAttributes attributes;
  if (attributes.error() != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return support::unexpected(support::os_error_text(attributes.error()));
  }
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program, &actions, attributes.get(), argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err == ENOENT) return support::unexpected(std::string("program not found"));
  if (err != 0) return support::unexpected(support::os_error_text(err));
  // The opener lives on by itself; only its exit status is collected so it leaves no zombie.
  std::thread([pid] {
    ::pthread_setname_np(::pthread_self(), "sweepio-opener");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace sweepio
