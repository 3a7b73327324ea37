// The server device's sync records and one-shot answers, byte for byte, against the scripted
// server (testkit/fake_adb_server.py).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fake_server.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Builds the four little-endian bytes of a sync length or field, so le32(7) is 07 00 00 00; the
// records below pair a four-letter ID with these.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The transport selection and "sync:" answered, then `steps`.
std::string sync_script(const std::string& steps) {
  // Answers the transport selection and "sync:" with OKAY each, then appends `steps`, which must
  // be comma-separated JSON step objects, inside the one scripted connection.
  return R"({"connections": [[{"request": true}, {"send": "OKAY"}, {"request": true}, {"send": "OKAY"}, )" +
         steps + "]]}";
}
// Only the transport selection is answered here; the service request is read, and its OKAY or FAIL
// is left to `steps` so tests can script a refusal.
std::string service_script(const std::string& steps) {
  return R"({"connections": [[{"request": true}, {"send": "OKAY"}, {"request": true}, )" + steps +
         "]]}";
}

// Hands out at most `step_` bytes per read, so a push has to gather several reads to fill one DATA
// chunk.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    // Once `at_` reaches the end, n is 0, which marks the end of the data.
    size_t n = std::min({buffer.size(), data_.size() - at_, step_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  size_t step_;
};

// Read 15 is "STAT" (4), le32(7) (4) and "/sdcard" (7); the reply carries mode 0100644, size 12
// and mtime 99; read 8 is the QUIT record with a zero length.
TEST(ServerSync, StatWritesOnePieceThenQuit) {
  FakeServer server(sync_script(R"({"read": 15}, {"send": )" +
                                js("STAT" + le32(0100644) + le32(12) + le32(99)) +
                                R"(}, {"read": 8}, {"drain": true})"));
  auto st = server.device().stat("/sdcard");
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(*st, (SyncStat{0100644, 12, 99}));
  auto lines = server.lines();
  // Four lines: two requests, the STAT record and QUIT, and nothing after.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "REQUEST host:transport:S1");
  EXPECT_EQ(lines[1], "REQUEST sync:");
  EXPECT_EQ(lines[2], "READ " + hex("STAT" + le32(7) + "/sdcard"));
  EXPECT_EQ(lines[3], "READ " + hex("QUIT" + le32(0)));
}

// A FAIL, an unknown ID or a FAIL length over 65536 all end the session: the script's "read": 8
// waits for a QUIT that must not come.
TEST(ServerSync, FailuresEndTheSessionWithoutQuit) {
  struct Row {
    std::string reply;
    std::string display;
  } rows[] = {
      {"FAIL" + le32(4) + "nope", "ADB request failed - nope"},
      {"WHAT", "Unknown response type unexpected sync response WHAT"},
      {"FAIL" + le32(0x7FFFFFFF),
       "ADB request failed - sync FAIL message of 2147483647 bytes is over the 65536 bytes limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    FakeServer server(
        sync_script(R"({"read": 15}, {"send": )" + js(row.reply) + R"(}, {"read": 8})"));
    auto st = server.device().stat("/sdcard");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), row.display);
    auto lines = server.lines();
    ASSERT_FALSE(lines.empty());
    // rfind at position 0 checks that the last line starts with "CLIENT-GONE".
    EXPECT_EQ(lines.back().rfind("CLIENT-GONE", 0), 0u)
        << "no QUIT after a failure: " << lines.back();
  }
}

// Each DENT is the ID, four le32 fields (mode, size, mtime, name length) and the name; the
// expected entries map 0100644 to type 4 with permissions 0644, and 040755 to type 2 with 0755.
TEST(ServerSync, ListEndsAtDoneAndItsSixteenBytes) {
  FakeServer server(sync_script(R"({"read": 15}, {"send": )" +
                                js("DENT" + le32(0100644) + le32(5) + le32(7) + le32(1) + "a" +
                                   "DENT" + le32(040755) + le32(0) + le32(8) + le32(1) + "b" +
                                   "DONE" + std::string(16, '\0')) +
                                R"(}, {"read": 8}, {"drain": true})"));
  auto entries = server.device().list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(*entries, (std::vector<SyncDirEntry>{{4, "a", 7, 0644, 5}, {2, "b", 8, 0755, 0}}));
  auto lines = server.lines();
  // DONE's 16 trailing bytes must be consumed before QUIT goes out, or QUIT would not be the last
  // thing read.
  EXPECT_EQ(lines.back(), "READ " + hex("QUIT" + le32(0)))
      << "the QUIT follows the 16 bytes after DONE";
}

// Read 22 is "SEND", le32(14) and "/sdcard/x,0777"; skim 65543 is an 8-byte header plus 65535
// bytes, and skim 34473 is 8 plus 34465, so 65535 + 34465 = 100000.
TEST(ServerSync, PushSendsChunksOf65535ThenDone) {
  std::string body(100000, 'x');
  FakeServer server(
      sync_script(R"({"read": 22}, {"skim": 65543}, {"skim": 34473}, {"read": 8}, {"send": )" +
                  js("OKAY" + le32(0)) + R"(}, {"read": 8}, {"drain": true})"));
  // 8192-byte reads do not divide 65535, so the chunk sizes come from the push itself and not from
  // the source's reads.
  MemorySource source(body, 8192);
  auto pushed = server.device().push(source, "/sdcard/x");
  ASSERT_TRUE(pushed) << pushed.error().display();
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "READ " + hex("SEND" + le32(14) + "/sdcard/x,0777"));
  EXPECT_EQ(lines[3], "SKIM " + hex("DATA" + le32(65535)));
  EXPECT_EQ(lines[4], "SKIM " + hex("DATA" + le32(34465)));
  // Thirteen characters are "READ " plus the eight hex digits of "DONE"; the four bytes after DONE
  // are not compared.
  EXPECT_EQ(lines[5].substr(0, 13), "READ " + hex("DONE"));
  EXPECT_EQ(lines[6], "READ " + hex("QUIT" + le32(0)));
}

// Rows cover an empty file, two chunks joined, a FAIL after data, a chunk over 65536 and an
// unknown ID, which the error lists as its bytes in decimal.
TEST(ServerSync, PullChunksAndFailures) {
  struct Row {
    std::string reply;
    std::string expected;  // the bytes pulled, or the error text
    bool ok;
  } rows[] = {
      {"DATA" + le32(0) + "DONE" + le32(0), "", true},
      {"DATA" + le32(3) + "abc" + "DATA" + le32(2) + "de" + "DONE" + le32(0), "abcde", true},
      {"DATA" + le32(2) + "ab" + "FAIL" + le32(4) + "gone", "ADB request failed: gone", false},
      {"DATA" + le32(65537), "sync DATA chunk of 65537 bytes is over the 65536 bytes limit", false},
      {"NOPE" + le32(0), "Unknown response from device [78, 79, 80, 69]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    FakeServer server(
        sync_script(R"({"read": 15}, {"send": )" + js(row.reply) + R"(}, {"drain": true})"));
    BufferSink out;
    auto pulled = server.device().pull("/sdcard", out);
    EXPECT_EQ(bool(pulled), row.ok);
    if (pulled)
      EXPECT_EQ(out.text(), row.expected);
    else {
      // Every failing row, whether it comes from a FAIL, an oversized chunk or an unknown ID, is
      // expected to have the IOError kind.
      EXPECT_EQ(pulled.error().kind(), ADBError::Kind::IOError);
      EXPECT_EQ(pulled.error().display(), row.expected);
    }
  }
}

TEST(ServerCommands, AnswersAreReadUntilTheServerCloses) {
  {  // "Success" and its line feed in two packets.
    // "Success" and its line feed arrive 0.3 s apart; the answer is judged only after the server
    // closes, so the pause must not end the read.
    FakeServer server(
        service_script(R"({"send": "OKAY"}, {"send": "Success"}, {"sleep": 0.3}, {"send": "\n"})"));
    auto r = server.device().uninstall("com.example.app", std::nullopt);
    EXPECT_TRUE(r) << r.error().display();
    auto lines = server.lines();
    EXPECT_EQ(lines[1], "REQUEST exec:cmd package 'uninstall' com.example.app");
  }
  {  // The normal remount answer ends with a line feed.
    FakeServer server(service_script(
        R"({"send": "OKAY"}, {"send": "Using overlay for /system\nremount succeeded\n"})"));
    auto r = server.device().remount();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (std::vector<RemountInfo>{{"overlay", "/system"}}));
  }
  {
    FakeServer server(service_script(
        R"({"send": "OKAY"}, {"send": "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"})"));
    auto r = server.device().uninstall("com.example.app", std::string_view("10"));
    ASSERT_FALSE(r);
    // The failure text is kept with its trailing line feed.
    EXPECT_EQ(r.error().display(), "ADB request failed - Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
    EXPECT_EQ(server.lines()[1], "REQUEST exec:cmd package 'uninstall' --user 10 com.example.app");
  }
  {  // The phone refuses the service.
    // "0007" is the hex length of "closed!", the refusal that follows OKAY's place.
    FakeServer server(service_script(R"({"send": "FAIL0007closed!"})"));
    auto r = server.device().reboot(RebootType::Recovery);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "ADB request failed - closed!");
    EXPECT_EQ(server.lines()[1], "REQUEST reboot:recovery");
  }
}

TEST(ServerCommands, InstallSendsTheAnnouncedBytes) {
  std::string dir = testkit::make_temp_dir("install");
  std::ofstream(dir + "/app.apk") << std::string(3000, 'a');
  FakeServer server(service_script(R"({"send": "OKAY"}, {"read": 3000}, {"send": "Success\n"})"));
  auto r = server.device().install(dir + "/app.apk", std::nullopt);
  EXPECT_TRUE(r) << r.error().display();
  auto lines = server.lines();
  ASSERT_GE(lines.size(), 3u);
  // "-S 3000" announces the size, and the script reads exactly that many bytes before answering.
  EXPECT_EQ(lines[1], "REQUEST exec:cmd package 'install' -S 3000");
  EXPECT_EQ(lines[2], "READ " + hex(std::string(3000, 'a')));

  // A file that shrinks after it was measured: a failure, not a short APK that the phone
  // would take for the whole one.
  std::ofstream(dir + "/short.apk") << std::string(3000, 'b');
  // The truncate step runs after the request, which already announced 3000 bytes, so the client
  // reads only 1000 and must report the shortfall instead of succeeding.
  FakeServer shrinking(service_script(R"({"truncate": [)" + js(dir + "/short.apk") +
                                      R"(, 1000]}, {"send": "OKAY"}, {"read": 1000}, )"
                                      R"({"send": "Success\n"})"));
  auto shrunk = shrinking.device().install(dir + "/short.apk", std::nullopt);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().display(), "APK file ended after 1000 of the 3000 bytes announced");
}

// A server that keeps sending entries and never DONE: the bound must end the listing by
// itself, before any end the server would give. That end waits three long waits after the last
// entry left: what the socket buffers still hold then (megabytes) takes a sanitizer build on a
// busy machine a good part of one.
TEST(ServerSync, ListingPastItsBoundFailsWithoutQuit) {
  // 21 bytes per entry: the ID, four le32 fields and the one-byte name "f".
  const std::string entry = "DENT" + le32(0100644) + le32(1) + le32(1) + le32(1) + "f";
  // Three long waits as the script's sleep value; dividing long_wait's count by 1000 gives the
  // sleep's units, cut to a whole number.
  const auto patience = std::to_string(3 * testkit::long_wait().count() / 1000);
  // One entry more than kSyncMaxListingEntries, 1000001 against 1000000, with no DONE after it.
  FakeServer server(sync_script(R"({"read": 15}, {"send_repeat": [)" + js(entry) + ", " +
                                std::to_string(kSyncMaxListingEntries + 1) + R"(]}, {"sleep": )" +
                                patience + "}"));
  auto entries = server.device().list("/sdcard");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().display(),
            "ADB request failed - sync listing of 1000001 entries is over the 1000000 entries "
            "limit");
  auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("CLIENT-GONE", 0), 0u)
      << "no QUIT after a refusal, and no wait for more: " << lines.back();
}

// The phone refuses, then its link goes with a reset: what it said before is still judged.
TEST(ServerCommands, ARefusalBeforeTheLinkWentIsTheError) {
  using Call = Result<void> (ADBServerDevice::*)();
  // A member-function pointer lets one loop run root, enable_verity and disable_verity against the
  // same script: OKAY, the answer, a 0.2 s pause, then a reset.
  struct Row {
    const char* request;
    Call call;
    std::string answer;
    std::string result;  // "" for success
  } rows[] = {
      {"root:", &ADBServerDevice::root, "adbd cannot run as root in production builds\n",
       "ADB request failed - adbd cannot run as root in production builds"},
      {"enable-verity:", &ADBServerDevice::enable_verity,
       "verity cannot be disabled/enabled - USER build\n",
       "ADB request failed - verity cannot be disabled/enabled - USER build"},
      {"disable-verity:", &ADBServerDevice::disable_verity,
       "Not running as root. Try \"adb root\" first.\n",
       "ADB request failed - Not running as root. Try \"adb root\" first."},
      // No refusal: root restarting drops the link, which is done; verity's lost link is its
      // error.
      {"root:", &ADBServerDevice::root, "restarting adbd as root\n", ""},
      {"enable-verity:", &ADBServerDevice::enable_verity, "Verity enabled on /system\n",
       "Connection reset by peer (os error 104)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer);
    FakeServer server(service_script(R"({"send": "OKAY"}, {"send": )" + js(r.answer) +
                                     R"(}, {"sleep": 0.2}, {"reset": true})"));
    ADBServerDevice device = server.device();
    auto result = (device.*r.call)();
    // Success becomes "" so success and failure rows are checked by one comparison.
    EXPECT_EQ(result ? std::string() : result.error().display(), r.result);
    auto lines = server.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string("REQUEST ") + r.request);
    // Each case ends with the scripted reset, so every result, success or error, was decided after
    // the link went.
    EXPECT_EQ(lines.back(), "RESET");
  }
}

}  // namespace
}  // namespace quarnel
