/*
 * Tests is_store_link and open_store: which link forms count as store links, the error texts for a
 * refused link and for an opener that cannot be found, and what a started opener receives. The
 * last two tests write a small shell script as the opener. It records what it sees into a file,
 * and the test polls for that file rather than assuming it exists when open_store returns.
 */
#include "main/store_link.h"
#include "testkit/patience.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sweepio {
namespace {

// Each row pairs a link with whether it must be accepted. Most refused rows change one detail of
// an accepted form, such as the scheme, letter case, a trailing slash or query, a space, a quote
// or backslash, or a byte outside plain ASCII.
TEST(StoreLinks, AcceptedAndRefusedForms) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://apps.apple.com/app/id0", true},
      {"https://apps.apple.com/us/app/x/id123?mt=8&uo=4", true},
      {"https://apps.apple.com", false},
      {"https://apps.apple.com/app id0", false},
      {"http://apps.apple.com/app/id0", false},
      {"HTTPS://APPS.APPLE.COM/app/id0", false},
      {"https://play.google.com/store/apps/details?id=com.x%2Ey", true},
      {"https://play.google.com/store/apps/developer?id=x", false},
      {"https://apps.microsoft.com/detail/9np83lwlpz9k", true},
      {"https://apps.microsoft.com/detail/9np83lwlpz9k/", false},
      {"https://apps.microsoft.com/detail/9np83lwlpz9k?x=1", false},
      {"https://apps.microsoft.com/detail/9wzdncrfj3tj", false},
      {"https://apps.apple.com/app/\xC3\xA9", false},
      {"https://apps.apple.com/app/|x", false},
      {"https://apps.apple.com/app/\\x", false},
      {"https://apps.apple.com/app/\"x", false},
      {"https://apps.apple.com/app/\tx", false},
      {"https://www.google.com/search?q=x", false},
      {"", false},
      {"h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_store_link(c.url), c.ok) << c.url;
}

TEST(StoreLinks, RefusedLinkIsNotAStoreLink) {
  // The opener is irrelevant here: the link itself must be refused, with this exact text.
  auto r = open_store("https://example.com/", "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a store link");
}

TEST(StoreLinks, MissingOpenerIsProgramNotFound) {
  // Failing to find the opener must show up in open_store's result, as an error with this text.
  auto r = open_store("https://apps.apple.com/app/id0", "sweepio-no-such-opener");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "program not found");
}

TEST(StoreLinks, OpenerGetsTheLinkAsOneArgumentWithoutAShell) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("sweepio-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "args";
  fs::path opener = dir / "opener";
  {
    std::ofstream s(opener);
    // The script prints its argument count, then each argument, each followed by "|", into a
    // temporary file and renames it, so the polled file only ever appears complete.
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '"
      << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  // The link holds a command substitution, quotes, an ampersand and a glob. The expected "1|" +
  // link + "|" holds only if exactly one argument arrived byte for byte, with nothing expanded or
  // split by a shell.
  std::string link = "https://apps.apple.com/app/id0?a=1&b=$(id);'x'*";
  ASSERT_TRUE(open_store(link, opener.c_str()));
  testkit::eventually([&] { return fs::exists(out); });
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1|" + link + "|");
  fs::remove_all(dir);
}

// A descriptor left open across exec (as a phone connection would be) does not reach the
// opener; standard input, output and error do.
TEST(StoreLinks, OpenerGetsOnlyTheStandardDescriptors) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("sweepio-fds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "fds";
  fs::path opener = dir / "opener";
  constexpr int kLeaked = 57;  // far from the descriptor the shell keeps for its script
  {
    std::ofstream s(opener);
    // For each descriptor, the script tests whether its /proc entry exists while the script runs,
    // and writes "N:open" or "N:closed".
    s << "#!/bin/sh\nfor fd in 0 1 2 " << kLeaked << "; do\n"
      << "  if [ -e /proc/$$/fd/$fd ]; then printf '%s:open ' $fd; else printf '%s:closed ' $fd; "
         "fi\n"
      << "done > '" << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string()
      << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);  // no close-on-exec
  // The copy dup2 makes at descriptor 57 does not carry close-on-exec, so the child gets it unless
  // open_store keeps it out.
  ASSERT_EQ(::dup2(sockets[0], kLeaked), kLeaked);
  ASSERT_TRUE(open_store("https://apps.apple.com/app/id0", opener.c_str()));
  testkit::eventually([&] { return fs::exists(out); });
  ::close(kLeaked);
  ::close(sockets[0]);
  ::close(sockets[1]);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 0, 1 and 2 open but 57 closed means the child kept the standard streams yet lost the inherited
  // socket.
  EXPECT_EQ(got, "0:open 1:open 2:open " + std::to_string(kLeaked) + ":closed ");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sweepio
