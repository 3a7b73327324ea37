/*
 * Tests the support library: UTF-8 checking, decoding and lossy repair, base64 under its decoding
 * rules, errno kinds and texts, debug quoting, named loggers, and the signal actions of a child
 * started through SpawnAttributes. Most tests run a table of cases in a loop. The last one starts
 * the SPAWN_PROBE program with chosen signals ignored, and parses the SigIgn mask that the probe's
 * shell prints.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/quote.h"
#include "support/spawn_attributes.h"
#include "support/utf8.h"

// Passed to posix_spawn so that the probe gets this process's environment.
extern char** environ;

namespace {

using std::string_literals::operator""s;

// Copies a string's bytes so that a case can reach the span overloads.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Utf8, CheckFindsTheFirstFaultAndItsLength) {
  struct Case {
    std::string input;
    bool valid;
    std::size_t valid_up_to;
    std::optional<std::uint8_t> error_len;
  };
  // valid_up_to is where the first fault starts; error_len is empty when the input ends inside a
  // sequence.
  const Case cases[] = {
      {"", true, 0, {}},
      {"plain", true, 5, {}},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 12, {}},
      {"\xF4\x8F\xBF\xBF", true, 4, {}},  // U+10FFFF
      {"ab\x80", false, 2, 1},            // lone continuation byte
      {"\xC0\xAF", false, 0, 1},          // overlong lead
      {"\xE0\x80\x80", false, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"x\xE2\x82y", false, 1, 2},      // two good bytes of three
      {"x\xF0\x9F\x98", false, 1, {}},  // ends inside the sequence
      {"\xC3", false, 0, {}},
  };
  for (const auto& c : cases) {
    const auto r = support::check_utf8(bytes(c.input));
    EXPECT_EQ(r.valid, c.valid) << support::debug_quoted(c.input);
    EXPECT_EQ(r.valid_up_to, c.valid_up_to) << support::debug_quoted(c.input);
    EXPECT_EQ(r.error_len, c.error_len) << support::debug_quoted(c.input);
    // The string_view overload must find the same end of the valid prefix.
    EXPECT_EQ(support::check_utf8(std::string_view(c.input)).valid_up_to, c.valid_up_to);
  }
}

TEST(Utf8, ErrorTexts) {
  // "ab" is valid, so the fault starts at index 2 and spans E2 82 before y.
  EXPECT_EQ(support::utf8_error_text(support::check_utf8(std::string_view("ab\xE2\x82y"))),
            "invalid utf-8 sequence of 2 bytes from index 2");
  // 0xFF is never a lead byte, so the error length is 1.
  EXPECT_EQ(support::utf8_error_text(support::check_utf8(std::string_view("\xFF"))),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(support::utf8_error_text(support::check_utf8(std::string_view("abc\xF0\x9F"))),
            "incomplete utf-8 byte sequence from index 3");
}

TEST(Utf8, LossyReplacesEachBadPartOnce) {
  struct Case {
    std::string input, expected;
  };
  // A bad part is one U+FFFD per step of decode_utf8_at, so E2 82 gives one replacement while the
  // surrogate gives three.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // one bad part of two bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three parts
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::lossy_utf8(bytes(c.input)), c.expected);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // Each boundary of the encoded length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000) and
  // the top code point, so every branch of append_utf8 is met at both ends.
  for (char32_t cp :
       {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string text;
    support::append_utf8(text, cp);
    const auto step = support::decode_utf8_at(text, 0);
    ASSERT_TRUE(step.code_point) << static_cast<unsigned>(cp);
    EXPECT_EQ(*step.code_point, cp);
    // The decoded step must cover the whole encoding, from 1 to 4 bytes.
    EXPECT_EQ(step.length, text.size());
  }
  std::string euro;
  support::append_utf8(euro, U'\x20AC');
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

std::string b64(std::string_view s) { return support::base64_encode(s); }

// Inputs of 0, 1 and 2 bytes past a multiple of three take no padding, two '=' and one '='. FB FF
// BF splits into the 6-bit values 62, 63, 62, 63, so "+/+/" tests both of the last two symbols.
TEST(Base64, EncodesEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF"s, "+/+/"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(b64(in), out);
    std::string appended = "x";
    // base64_encode_to appends, so the "x" already there must stay in front.
    support::base64_encode_to(appended, bytes(in));
    EXPECT_EQ(appended, "x" + out);
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  // 770 = 256 * 3 + 2. Since 7 is odd, i * 7 runs through all 256 byte values in every 256
  // consecutive indices.
  std::vector<std::uint8_t> all(256 * 3 + 2);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 770u}) {
    std::span<const std::uint8_t> part(all.data(), n);
    const auto text = support::base64_encode(part);
    auto back = support::base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
    // Padding is optional.
    auto bare = support::base64_decode(text.substr(0, text.find('=')));
    ASSERT_TRUE(bare) << n;
    EXPECT_EQ(*bare, *back);
  }
}

TEST(Base64, RefusesBadInputByRule) {
  using K = support::Base64Error::Kind;
  // The default rules reject white space, as at byte 4 of "Zm9v YmFy", and a last symbol with
  // unused bits set; xml relaxes both.
  const support::Base64Rules strict{};
  const support::Base64Rules xml{.skip_white_space = true, .strict_last_symbol = false};
  struct Case {
    std::string text;
    support::Base64Rules rules;
    std::optional<K> kind;  // none: accepted
    std::size_t index = 0;
    std::string decoded = {};
  };
  // In "Zh==", Z (25) and h (33) give 011001 100001: the byte 0x66 'f' plus the leftover bits
  // 0001, which strict rules refuse because they are not zero.
  const Case cases[] = {
      {"Zm9v*mFy", strict, K::InvalidByte, 4},
      {"Zm9v YmFy", strict, K::InvalidByte, 4},
      {"Zm9v\nYm\tFy\r\n", xml, {}, 0, "foobar"},
      {"Zm8 =", xml, {}, 0, "fo"},
      {"Zg= =", xml, {}, 0, "f"},
      {"Zm9vY", strict, K::InvalidLength},
      {"Z===", strict, K::InvalidPadding},
      {"Zm9v=", strict, K::InvalidPadding},
      {"Zg=", strict, K::InvalidPadding},
      {"Zm8==", strict, K::InvalidPadding},
      {"Zg==Zg==", strict, K::InvalidPadding, 4},
      {"Zg==Zg==", xml, K::InvalidPadding, 4},
      {"Z*=", strict, K::InvalidPadding},  // padding is judged before the data
      {"Zh==", strict, K::InvalidLastSymbol},
      {"Zh==", xml, {}, 0, "f"},
      {"Zm9=", strict, K::InvalidLastSymbol},
      {"Zm9=", xml, {}, 0, "fo"},
  };
  for (const auto& c : cases) {
    const auto r = support::base64_decode(c.text, c.rules);
    if (!c.kind) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, *c.kind) << c.text;
    // The index is always checked for InvalidByte; other kinds check it only where the case gives
    // one, such as the padding at 4 in "Zg==Zg==".
    if (c.kind == K::InvalidByte || c.index) {
      EXPECT_EQ(r.error().index, c.index) << c.text;
    }
  }
}

// errno_kind_as maps into this enum. It has no name for a network-down kind, so ENETDOWN falls
// back to the given default.
enum class LibraryKind { NotFound, PermissionDenied, Unsupported, Other };

TEST(OsError, OneMapIntoEachLibrarysKinds) {
  EXPECT_EQ(support::errno_kind(EACCES), support::ErrnoKind::PermissionDenied);
  EXPECT_EQ(support::errno_kind(EPERM), support::ErrnoKind::PermissionDenied);
  EXPECT_EQ(support::errno_kind(ECONNREFUSED), support::ErrnoKind::ConnectionRefused);
  EXPECT_EQ(support::errno_kind(EHOSTUNREACH), support::ErrnoKind::HostUnreachable);
  EXPECT_EQ(support::errno_kind(EDOM), support::ErrnoKind::Uncategorized);
  EXPECT_EQ(support::errno_kind_as(ENOENT, LibraryKind::Other), LibraryKind::NotFound);
  EXPECT_EQ(support::errno_kind_as(ENOSYS, LibraryKind::Other), LibraryKind::Unsupported);
  // Kinds the library has no name for, and codes the map does not name, fall back.
  EXPECT_EQ(support::errno_kind_as(ENETDOWN, LibraryKind::Other), LibraryKind::Other);
  EXPECT_EQ(support::errno_kind_as(EDOM, LibraryKind::Other), LibraryKind::Other);
}

TEST(OsError, Texts) {
  EXPECT_EQ(support::os_error_message(ECONNREFUSED), "Connection refused");
  // These texts hold for glibc's messages and Linux's numbers (111 and 2).
  EXPECT_EQ(support::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(support::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Quote, DebugForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"nul\0x"s, "\"nul\\0x\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xC2\x85", "\"\\u{85}\""},  // C1 control
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},               // private use
      {"\xEF\xBF\xBE", "\"\\u{fffe}\""},               // non-character
      {"\xFF", "\"\xEF\xBF\xBD\""},                    // bad byte as U+FFFD
      {"\xE2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // one U+FFFD per byte of a bad part
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(support::debug_quoted(in), out);
}

// Asking twice for one name gives the same logger, and a new logger is off and has no sinks.
TEST(Log, OneSilentLoggerPerName) {
  auto a = support::named_logger("support::test");
  auto b = support::named_logger("support::test");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->level(), spdlog::level::off);
  EXPECT_TRUE(a->sinks().empty());
  EXPECT_NE(support::named_logger("support::other").get(), a.get());
}

// SigIgn puts signal n at bit n - 1, so SIGHUP (1) is 0x1 and SIGPIPE (13) is 0x1000.
unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

// The "SigIgn:" mask of the shell that the probe starts through SpawnAttributes, when the probe
// itself begins with `ignored` ignored and every other signal at its default action.
unsigned long long ignored_by_the_probes_child(std::initializer_list<int> ignored) {
  // posix_spawn can only give the default action: an ignore reaches the probe from this process.
  std::vector<struct sigaction> former(ignored.size());
  // Every signal not ignored below is set to its default action in the probe. SIGKILL and SIGSTOP
  // are left out because their action cannot be set.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  std::size_t i = 0;
  // Ignores each chosen signal in this process and saves its former action, which is restored
  // right after the spawn.
  for (int signal : ignored) {
    sigdelset(&defaults, signal);
    ::sigaction(signal, &ignore, &former[i++]);
  }
  // The probe's stdout, where its shell's grep writes the SigIgn line.
  int out[2];
  if (::pipe(out) != 0) return ~0ULL;
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Spawned by path with posix_spawn, so no PATH search takes place.
  char probe[] = SPAWN_PROBE;
  char* argv[] = {probe, nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, probe, &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // Restores the actions whether the spawn succeeded or not, so later tests see this process's own
  // actions.
  i = 0;
  for (int signal : ignored) ::sigaction(signal, &former[i++], nullptr);
  ::close(out[1]);
  std::string line;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, got);
  ::close(out[0]);
  // The pipe is drained first, so both ends are closed even when the spawn failed.
  if (spawned != 0) return ~0ULL;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // All ones means failure: a real mask cannot be all ones, since SIGKILL cannot be ignored.
  unsigned long long mask = ~0ULL;
  // The probe exits 100 to 102 on its own failures, and grep exits non-zero when no SigIgn line is
  // found.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(line.c_str(), "SigIgn: %llx", &mask) != 1)
    return ~0ULL;
  return mask;
}

// The probe ignores SIGPIPE and SIGXFSZ after its start, as the window's libraries ignore
// SIGPIPE; a child must still end on a write to a closed pipe. What the probe began with
// ignored (`nohup` starts a program with SIGHUP ignored) stays ignored for the child.
TEST(SpawnAttributes, TheChildGetsTheSignalActionsThisProcessBeganWith) {
  struct Case {
    const char* name;
    std::initializer_list<int> at_start;
    unsigned long long ignored;  // of SIGPIPE, SIGXFSZ and SIGHUP, in the child
  } cases[] = {
      {"none ignored at the start", {}, 0},
      {"SIGHUP ignored at the start", {SIGHUP}, bit(SIGHUP)},
      {"SIGPIPE ignored at the start", {SIGPIPE}, bit(SIGPIPE)},
      {"all three ignored at the start",
       {SIGPIPE, SIGXFSZ, SIGHUP},
       bit(SIGPIPE) | bit(SIGXFSZ) | bit(SIGHUP)},
  };
  // Only these three are compared, so whatever else the shell ignores does not change the result.
  const unsigned long long watched = bit(SIGPIPE) | bit(SIGXFSZ) | bit(SIGHUP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With only SIGPIPE ignored at the start, the expected mask holds SIGPIPE but not SIGXFSZ: the
    // probe ignores SIGXFSZ after it starts, and SpawnAttributes resets that for the child.
    unsigned long long mask = ignored_by_the_probes_child(c.at_start);
    ASSERT_NE(mask, ~0ULL) << "the probe failed";
    // Printed in hex, as the SigIgn line shows it.
    EXPECT_EQ(mask & watched, c.ignored) << "SigIgn " << std::hex << mask;
  }
}

}  // namespace
