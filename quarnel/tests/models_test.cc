// The sync records, the remount answer, the APK check, the shell words, the stat text and its
// times: pure functions, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "quarnel/models/adb_stat_extended_response.h"
#include "quarnel/models/maintenance.h"
#include "quarnel/models/shell_words.h"
#include "quarnel/models/sync.h"

namespace quarnel {
namespace {

// Copies the text's characters as bytes.
std::vector<uint8_t> b(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Four bytes, lowest first: le32(7) is 07 00 00 00.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Serves a fixed byte string in order, standing in for the sync stream. A read asking for more
// than remains fails with UnexpectedEof and consumes nothing. left() lets a test see how far a
// reader got.
class BytesInput final : public SyncInput {
 public:
  explicit BytesInput(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<void> read_exact(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size() - at_)
      return fail(ADBError::io(IoErrorKind::UnexpectedEof, "end of input"));
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(SyncRecords, HeadersAndRequests) {
  // The id word is the four letters read little-endian, so 'S' (0x53) is the low byte of
  // 0x54415453.
  auto stat = SyncHeader::make("STAT", 7);
  EXPECT_EQ(stat.id_word(), 0x54415453u);
  auto bytes = stat.to_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "STAT" + le32(7));
  auto back = SyncHeader::from_bytes(bytes);
  EXPECT_TRUE(back.is("STAT"));
  EXPECT_EQ(back.length, 7u);
  // The length field counts only the text: "/sdcard/a.txt" is 13 bytes and ",0777" is 5, giving
  // 18.
  auto request = sync_request_bytes("SEND", b("/sdcard/a.txt,0777"));
  ASSERT_TRUE(request);
  EXPECT_EQ(std::string(request->begin(), request->end()),
            "SEND" + le32(18) + "/sdcard/a.txt,0777");
  auto body = b(le32(0100644) + le32(12) + le32(99));
  EXPECT_EQ(SyncStat::from_body(std::span<const uint8_t, 12>(body.data(), 12)),
            (SyncStat{0100644, 12, 99}));
  // SyncDirEntry's fields go kind, name, mtime, permissions, size. from_mode's size (3) and mtime
  // (4) therefore land at the end and in the middle. The test expects kind 5 for a 0120000 mode,
  // and 4 and 2 below for 0100644 and 040755.
  EXPECT_EQ(SyncDirEntry::from_mode(0120777, 3, 4, "l"), (SyncDirEntry{5, "l", 4, 0777, 3}));
}

// A DENT record is 20 bytes (id, mode, size, mtime, name length) followed by the name. A
// one-letter name makes 21 bytes, so `two` is 42 bytes.
std::string dent(uint32_t mode, uint32_t size, uint32_t mtime, std::string_view name) {
  return "DENT" + le32(mode) + le32(size) + le32(mtime) + le32(static_cast<uint32_t>(name.size())) +
         std::string(name);
}

TEST(SyncRecords, Listings) {
  const std::string two = dent(0100644, 5, 7, "a") + dent(040755, 0, 8, "b");
  struct Row {
    std::string name;
    std::string bytes;
    UnknownSyncRecord unknown;
    size_t entries;     // when it succeeds
    std::string error;  // otherwise
    size_t left = 0;    // bytes not consumed
  } rows[] = {
      {"usb stops after DONE", two + "DONE" + std::string(16, '\0'), UnknownSyncRecord::Skip, 2, "",
       16},
      {"server eats DONE's body", two + "DONE" + std::string(16, '\0'), UnknownSyncRecord::Fail, 2,
       ""},
      {"usb skips unknown ids", "JUNK" + two + "DONE", UnknownSyncRecord::Skip, 2, ""},
      {"server refuses them", "JUNK" + two, UnknownSyncRecord::Fail, 0,
       "Unknown response type unexpected sync response JUNK"},
      {"FAIL", "FAIL" + le32(4) + "nope", UnknownSyncRecord::Skip, 0, "ADB request failed - nope"},
      {"bounded name", "DENT" + le32(1) + le32(1) + le32(1) + le32(65537), UnknownSyncRecord::Fail,
       0, "ADB request failed - sync DENT name of 65537 bytes is over the 65536 bytes limit"},
      {"name not UTF-8", dent(1, 1, 1, "\xff") + "DONE", UnknownSyncRecord::Skip, 0,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"id not UTF-8", "\xff\xfe\xfd\xfc", UnknownSyncRecord::Skip, 0,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut short", two.substr(0, 20), UnknownSyncRecord::Skip, 0, "end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BytesInput input(row.bytes);
    auto r = read_sync_listing(input, row.unknown);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->size(), row.entries);
      EXPECT_EQ(input.left(), row.left);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  BytesInput input(two + "DONE");
  auto r = read_sync_listing(input, UnknownSyncRecord::Skip);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (SyncDirEntry{4, "a", 7, 0644, 5}));
  EXPECT_EQ((*r)[1], (SyncDirEntry{2, "b", 8, 0755, 0}));
}

// `count` DENT records with names of `name_length` bytes, then DONE and its body, made as they
// are read: a listing of any size at the cost of its entries alone. Without DONE, records
// come as from a phone that never ends its listing, until twice past either bound; then the
// input fails, so that a reader that ignores the bounds fails too instead of hanging.
class GeneratedListing final : public SyncInput {
 public:
  // With DONE, exactly `count` records come. Without it, the record count is capped at twice
  // whichever bound is hit first. A 1-byte name gives min(2000000, 134217728) = 2000000, and a
  // 65536-byte name gives min(2000000, 2048) = 2048.
  GeneratedListing(size_t count, uint32_t name_length, bool done = true)
      : count_(done ? count
                    : std::min<size_t>(2 * kSyncMaxListingEntries,
                                       2 * kSyncMaxListingNameBytes / std::max(name_length, 1u))),
        record_(dent(0100644, 1, 1, std::string(name_length, 'n'))),
        done_("DONE" + std::string(16, '\0')),
        done_wanted_(done) {}
  // Fills the request across record boundaries, so a reader may ask for any size. offset_ keeps
  // the place inside the current record between calls. Once DONE has gone out whole (made_ >
  // count_), or at the point where DONE is not wanted, the read fails instead of producing more.
  Result<void> read_exact(std::span<uint8_t> out) override {
    size_t at = 0;
    while (at < out.size()) {
      const std::string& current = made_ < count_ ? record_ : done_;
      if (made_ > count_ || (made_ == count_ && !done_wanted_))
        return fail(ADBError::io(IoErrorKind::UnexpectedEof, "end of input"));
      const size_t n = std::min(out.size() - at, current.size() - offset_);
      std::memcpy(out.data() + at, current.data() + offset_, n);
      at += n;
      offset_ += n;
      if (offset_ == current.size()) {
        offset_ = 0;
        ++made_;
      }
    }
    return {};
  }

 private:
  // The number of DENT records to produce before DONE.
  size_t count_;
  std::string record_;
  std::string done_;
  bool done_wanted_;
  // The records (DONE included) delivered whole so far; offset_ is how much of the current one has
  // gone.
  size_t made_ = 0;
  size_t offset_ = 0;
};

TEST(SyncRecords, ListingsAreBoundedByEntriesAndNameBytes) {
  // The expected texts imply 65536-byte names. 67108864 / 65536 = 1024 such names fit the name
  // bound, and 1025 make the 67174400 bytes in the refusal.
  const size_t names_at_bound = kSyncMaxListingNameBytes / kSyncMaxText;
  const std::string past_entries =
      "ADB request failed - sync listing of 1000001 entries is over the 1000000 entries limit";
  const std::string past_names =
      "ADB request failed - sync listing with 67174400 bytes of names is over the 67108864 bytes "
      "limit";
  struct Row {
    size_t count;
    uint32_t name_length;
    bool done;          // false: records without end, never DONE
    std::string error;  // empty: the whole listing is read
  } rows[] = {
      {kSyncMaxListingEntries, 1, true, ""},
      {kSyncMaxListingEntries + 1, 1, true, past_entries},
      {0, 1, false, past_entries},
      {names_at_bound, kSyncMaxText, true, ""},
      {names_at_bound + 1, kSyncMaxText, true, past_names},
      {0, kSyncMaxText, false, past_names},
  };
  for (const Row& row : rows) {
    // Each bound must hold under both ways of treating unknown records.
    for (auto unknown : {UnknownSyncRecord::Skip, UnknownSyncRecord::Fail}) {
      SCOPED_TRACE((row.done ? std::to_string(row.count) : std::string("endless")) + " names of " +
                   std::to_string(row.name_length) +
                   (unknown == UnknownSyncRecord::Skip ? " bytes, usb" : " bytes, server"));
      GeneratedListing input(row.count, row.name_length, row.done);
      auto r = read_sync_listing(input, unknown);
      if (row.error.empty()) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->size(), row.count);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), row.error);
      }
    }
  }
}

TEST(SyncRecords, FileData) {
  struct Row {
    std::string bytes;
    SyncFileReader::Wording wording;
    std::string data_or_error;
    bool ok;
  } rows[] = {
      {"DATA" + le32(3) + "abc" + "DATA" + le32(0) + "DATA" + le32(2) + "de" + "DONE" + le32(0),
       SyncFileReader::Wording::Usb, "abcde", true},
      {"DONE" + le32(0), SyncFileReader::Wording::Server, "", true},
      {"DATA" + le32(65536) + std::string(65536, 'z') + "DONE" + le32(0),
       SyncFileReader::Wording::Usb, std::string(65536, 'z'), true},
      {"DATA" + le32(65537), SyncFileReader::Wording::Usb,
       "ADB request failed - sync DATA chunk of 65537 bytes is over the 65536 bytes limit", false},
      {"DATA" + le32(65537), SyncFileReader::Wording::Server,
       "sync DATA chunk of 65537 bytes is over the 65536 bytes limit", false},
      {"FAIL" + le32(4) + "gone", SyncFileReader::Wording::Usb, "ADB request failed - gone", false},
      {"FAIL" + le32(4) + "gone", SyncFileReader::Wording::Server, "ADB request failed: gone",
       false},
      {"FAIL" + le32(0xFFFFFFFF), SyncFileReader::Wording::Server,
       "ADB request failed - sync FAIL message of 4294967295 bytes is over the 65536 bytes limit",
       false},
      {"WHAT" + le32(0), SyncFileReader::Wording::Usb,
       "ADB request failed - unexpected sync chunk id 0x54414857 while receiving a file", false},
      {"WHAT" + le32(0), SyncFileReader::Wording::Server,
       "Unknown response from device [87, 72, 65, 84]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data_or_error.substr(0, 80));
    BytesInput input(row.bytes);
    SyncFileReader reader(input, row.wording);
    std::string data;
    // A 1000-byte buffer makes the 65536-byte chunk take many reads. The empty DATA chunk in the
    // first row must not end the loop: only DONE makes read return 0, or "de" would be lost.
    uint8_t piece[1000];
    // Kept outside the loop so that the final outcome, the end of data or an error, can be checked
    // after it.
    Result<size_t> n = size_t{0};
    for (;;) {
      n = reader.read(piece);
      if (!n || *n == 0) break;
      data.append(reinterpret_cast<char*>(piece), *n);
    }
    EXPECT_EQ(bool(n), row.ok);
    EXPECT_EQ(n ? data : n.error().display(), row.data_or_error);
  }
}

TEST(Maintenance, RemountAnswers) {
  struct Row {
    std::string text;
    std::vector<RemountInfo> infos;
    std::string error;
  } rows[] = {
      {"remount succeeded", {}, ""},
      {"Using overlay for /system\nremount succeeded", {{"overlay", "/system"}}, ""},
      {"Using overlay for /system\r\nUsing  /dev/sda\tfor /vendor\r\nremount succeeded",
       {{"overlay", "/system"}, {"/dev/sda", "/vendor"}},
       ""},
      {"Using overlay for /system now\nremount succeeded",
       {},
       "Cannot remount filesystem: Using overlay for /system now"},
      {"remount failed", {}, "Cannot remount filesystem: remount failed"},
      {"remount succeeded\n", {}, "Cannot remount filesystem: remount succeeded\n"},
      {"Usin\nremount succeeded", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = RemountInfo::parse_output(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, row.infos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  // RebootType::System maps to an empty suffix, so its service is plain "reboot:".
  EXPECT_EQ(reboot_type_text(RebootType::System), "");
  EXPECT_EQ(reboot_type_text(RebootType::SideloadAutoReboot), "sideload-auto-reboot");
}

TEST(Maintenance, ApkExtension) {
  struct Row {
    const char* path;
    const char* error;
  } rows[] = {
      {"/tmp/app.apk", nullptr},
      {"app", nullptr},
      {"/tmp/.apk", nullptr},
      {"/a.b/app", nullptr},
      {"/tmp/app.APK", "wrong file extension: APK is not an APK file"},
      {"app.apk.zip", "wrong file extension: zip is not an APK file"},
      {"app.", "wrong file extension:  is not an APK file"},
      {"x.\xff", "wrong file extension: \xEF\xBF\xBD is not an APK file"},
  };
  for (const Row& row : rows) {
    auto r = check_apk_extension(row.path);
    if (!row.error)
      EXPECT_TRUE(r) << row.path;
    else {
      ASSERT_FALSE(r) << row.path;
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
}

TEST(ShellWords, PlainNamesOnly) {
  // Package names take letters, digits, dots and underscores; a hyphen, space, quote, semicolon or
  // "$(" is refused. Users are digits, "all" or "current", matched case-sensitively, so "-1" and
  // "All" fail.
  for (const char* ok : {"com.example.app", "com.example_x.App2", "a"})
    EXPECT_TRUE(is_valid_package_name(ok)) << ok;
  for (const char* bad : {"", "com.x;reboot", "com.x reboot", "com.x'", "com-x", "$(x)"})
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  for (const char* ok : {"0", "10", "all", "current"}) EXPECT_TRUE(is_valid_user(ok)) << ok;
  for (const char* bad : {"", "-1", "10;reboot", "All", "1 0"})
    EXPECT_FALSE(is_valid_user(bad)) << bad;
  // Activity names are dot-separated parts, each non-empty and not starting with a digit. '$' and
  // '_' may appear anywhere in a part.
  for (const char* ok : {"MainActivity", "ui.Main", "ui.Main$Inner", "_x.$y1"})
    EXPECT_TRUE(is_valid_activity_name(ok)) << ok;
  for (const char* bad : {"", ".Main", "Main.", "a..b", "1Main", "Main;reboot", "Main Activity"})
    EXPECT_FALSE(is_valid_activity_name(bad)) << bad;
  // Each single quote becomes '\'' inside the surrounding quotes, and an empty text still yields a
  // quoted pair.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

// Every accepted row is 2024-01-02 02:04:05 UTC (1704161045), written with different offsets,
// separators, spacing, case and a U+2212 minus. The minus literal is split so that the hex escape
// does not take in the digits after it. The error kind is checked only for rows with seconds -1.
TEST(StatTime, RelaxedRfc3339) {
  struct Row {
    const char* text;
    int64_t seconds;
    ADBError::Kind error;
  } rows[] = {
      {"2024-01-02 03:04:05.000000000 +0100", 1704161045, ADBError::Kind::IOError},
      {"  2024-01-02T02:04:05Z  ", 1704161045, ADBError::Kind::IOError},
      {"2024-01-02t02:04:05utc", 1704161045, ADBError::Kind::IOError},
      {"2024 -01 -02 02 :04 :05 +00 : 00", 1704161045, ADBError::Kind::IOError},
      {"2024-01-02 03:34:05 +01:30", 1704161045, ADBError::Kind::IOError},
      {"2024-01-01 21:04:05 \xE2\x88\x92"
       "0500",
       1704161045, ADBError::Kind::IOError},
      {"1970-01-01 00:00:00 +0000", 0, ADBError::Kind::IOError},
      {"2106-02-07 06:28:15Z", 4294967295, ADBError::Kind::IOError},
      {"1969-12-31 23:59:59 +0000", -1, ADBError::Kind::IntegerConversionError},
      {"2106-02-07 06:28:16Z", -1, ADBError::Kind::IntegerConversionError},
      {"2024-01-02 03:04:05", -1, ADBError::Kind::ParseDateError},
      {"2024-01-02 03:04:05 +0100 x", -1, ADBError::Kind::ParseDateError},
      {"2024-13-02 03:04:05 +0100", -1, ADBError::Kind::ParseDateError},
      {"2023-02-29 03:04:05 +0100", -1, ADBError::Kind::ParseDateError},
      {"2024-01-02 03:04:05 +0160", -1, ADBError::Kind::ParseDateError},
      {"yesterday", -1, ADBError::Kind::ParseDateError},
  };
  for (const Row& row : rows) {
    auto r = parse_stat_time(row.text);
    if (row.seconds >= 0) {
      ASSERT_TRUE(r) << "[" << row.text << "] " << r.error().display();
      EXPECT_EQ(*r, row.seconds) << row.text;
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().kind(), row.error) << row.text << ": " << r.error().display();
    }
  }
}

// Seven lines of stat output in which only the fourth, the access and owner line, varies.
std::string stat_output(std::string_view line4) {
  return std::string(
             "  File: /sdcard/a.txt\n"
             "  Size: 12\t Blocks: 8\t IO Blocks: 512\tregular file\n"
             "Device: 1ah/26d\t Inode: 1234\t Links: 1\n") +
         std::string(line4) +
         "\nAccess: 2024-01-02 03:04:05.000000000 +0100\n"
         "Modify: 2024-01-02 03:04:05.000000000 +0100\n"
         "Change: 2024-01-02 03:04:05.000000000 +0100\n";
}

TEST(ExtendedStat, TheSevenLines) {
  auto r = AdbStatExtendedResponse::parse(
      b(stat_output("Access: (0660/-rw-rw----)  Uid: ( 2000/   shell)  Gid: ( 1000/  system)")));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  // perms keeps the mode's digits as a decimal number: "0660" becomes 660. All three times are
  // 03:04:05 at +0100, so 1704161045.
  AdbStatExtendedResponse expected{
      "/sdcard/a.txt", 12,   8,        512,        1234,       1,         660, 2000,
      "shell",         1000, "system", 1704161045, 1704161045, 1704161045};
  EXPECT_EQ(**r, expected);

  struct Owner {
    const char* line4;
    uint32_t uid;
    const char* uid_name;
    uint32_t gid;
    const char* gid_name;
  } owners[] = {
      {"Access: (0644/-rw-r--r--)\tUid: (    0/    root)\tGid: (    0/    root)", 0, "root", 0,
       "root"},
      {"Access: (0644/-rw-r--r--)\tUid: (10123/u0_a123)\tGid: (10123/u0_a123)", 10123, "u0_a123",
       10123, "u0_a123"},
      {"Access: (0644/-rw-r--r--)\tUid: ( 9997/everybody)\tGid: ( 9997/everybody)", 9997,
       "everybody", 9997, "everybody"},
      {"Access: (0644/-rw-r--r--)\tUid: (0/root)\tGid: (1015/sdcard_rw)", 0, "root", 1015,
       "sdcard_rw"},
  };
  for (const Owner& o : owners) {
    SCOPED_TRACE(o.line4);
    auto p = AdbStatExtendedResponse::parse(b(stat_output(o.line4)));
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->uid, o.uid);
    EXPECT_EQ((*p)->uid_name, o.uid_name);
    EXPECT_EQ((*p)->gid, o.gid);
    EXPECT_EQ((*p)->gid_name, o.gid_name);
    EXPECT_EQ((*p)->perms, 644u);
  }
}

TEST(ExtendedStat, Failures) {
  const std::string full =
      stat_output("Access: (0660/-rw-rw----)  Uid: ( 2000/   shell)  Gid: ( 1000/  system)");
  // Returns the first n lines of `full`, each with its newline.
  auto first_lines = [&](int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = full.find('\n', at) + 1;
    return full.substr(0, at);
  };
  struct Row {
    std::string text;
    std::string display;
  } rows[] = {
      {"", "stat response error: no first line"},
      {"hello", "stat response error: invalid path line"},
      {first_lines(1), "stat response error: no second line"},
      {first_lines(2), "Unknown response type stat response: no third line"},
      {first_lines(3), "Unknown response type stat response: no fourth line"},
      {first_lines(4), "Unknown response type stat response: no fifth line"},
      {first_lines(6), "Unknown response type stat response: no seventh line"},
      {stat_output("Access: (0660/-rw-rw----)  Uid: ( 2000)  Gid: ( 1000/  system)"),
       "stat response error: cannot get capture groups for fourth line"},
      {stat_output("Access: (0660/-rw-rw----)  Uid: (99999999999/x)  Gid: ( 1000/  system)"),
       "stat response error: cannot parse value"},
      {first_lines(4) + "Access: 1969-12-31 23:59:59 +0000\n",
       "number too small to fit in target type"},
      {first_lines(4) + "Acces: 2024-01-02 03:04:05 +0100\n",
       "Unknown response type stat response: invalid atime line"},
      {"  File: /a\n\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = AdbStatExtendedResponse::parse(b(row.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), row.display);
  }
  // A "No such file" answer is a success holding no value rather than an error.
  auto missing = AdbStatExtendedResponse::parse(b("stat: '/nope': No such file or directory\n"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::string crlf;
  // The same output with CRLF line ends must parse to the same fields.
  for (char c : full) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto r = AdbStatExtendedResponse::parse(b(crlf));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->gid_name, "system");
}

}  // namespace
}  // namespace quarnel
