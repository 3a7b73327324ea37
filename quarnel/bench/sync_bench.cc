// Push and pull of 50 MB: through the USB seam (loopback carriage) against the fake phone,
// through Debian's adb server with the same fake phone behind it, and the adb program's own
// `adb push` / `adb pull` of the same file to the same phone, in one run.
// Run: build/quarnel/bench/quarnel_sync_bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "adb_peer.h"
#include "message_devices/adb_message_device_internal.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/files.h"

namespace quarnel {
namespace {

using Clock = std::chrono::steady_clock;

class MemorySource final : public ByteSource {
 public:
  // Keeps only a reference, so the string must outlive the source; `run` keeps `data` alive for
  // every push.
  explicit MemorySource(const std::string& data) : data_(data) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    // `at_` never passes `data_.size()`, so the subtraction cannot wrap. For a 10-byte string and
    // a 4-byte buffer, the reads give 4, 4, 2, then 0, which ends the push.
    size_t n = std::min(buffer.size(), data_.size() - at_);
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

// Counts pulled bytes without keeping them; `run` checks the count against `size` to tell whether
// a pull was complete.
class CountingSink final : public ByteSink {
 public:
  IoResult write_all(std::span<const uint8_t> data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// Wall time of one call of `f`, on the steady clock.
template <class F>
double seconds(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `ours` and `theirs` are seconds, so the ratio is above 1 when ours is faster. For 50 MB, ours
// 0.5 s and adb 1 s print 100.0, 50.0 and ratio 2.00.
void report(const char* what, size_t bytes, double ours, double theirs) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s ours %8.1f MB/s   adb %8.1f MB/s   ratio %.2f\n", what, mb / ours, mb / theirs,
              theirs / ours);
}

int run(size_t megabytes) {
  // Decimal megabytes: 50 gives 50,000,000 bytes.
  const size_t size = megabytes * 1000 * 1000;
  std::string data(size, '\0');
  // Each byte follows from its index alone, so every run sends the same payload.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  const std::string dir = testkit::make_temp_dir("sync-bench");
  const std::string file = dir + "/payload.bin";
  // The same bytes on disk, for the adb program's `push`.
  std::ofstream(file, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));

  // The adb program uses the v1 sync records when the phone lacks stat_v2 and ls_v2.
  const std::vector<std::string> features = {"--features", "shell_v2,cmd"};
  testing::FakePhone phone(R"({"commands": {}})", features);

  // USB seam.
  auto link = connect_tcp_bulk_link(phone.port(), 512);
  // The comma operator prints the error first, then returns 1.
  if (!link) return std::fprintf(stderr, "%s\n", link.error().display().c_str()), 1;
  auto usb = open_with_transport(USBTransport::over_link(std::move(*link)), dir + "/no-key");
  if (!usb) return std::fprintf(stderr, "%s\n", usb.error().display().c_str()), 1;
  // Shared by every timed phase: once a transfer fails, `&&` skips the later ones.
  bool ok = true;
  const double usb_push = seconds([&] {
    MemorySource source(data);
    ok = ok && (*usb)->push(source, "/sdcard/usb.bin");
  });
  CountingSink usb_sink;
  const double usb_pull = seconds([&] { ok = ok && (*usb)->pull("/sdcard/usb.bin", usb_sink); });
  // Destroys the USB device, closing its connection, before the server phase starts.
  usb->reset();
  if (!ok || usb_sink.bytes != size) return std::fprintf(stderr, "USB transfer failed\n"), 1;

  // Through the real server.
  testing::RealAdbServer server;
  if (!testing::attach(server, phone, "device")) return std::fprintf(stderr, "attach failed\n"), 1;
  ADBServerDevice device(phone.serial(), server.address());
  const double server_push = seconds([&] {
    MemorySource source(data);
    ok = ok && device.push(source, "/sdcard/server.bin");
  });
  CountingSink server_sink;
  const double server_pull =
      seconds([&] { ok = ok && device.pull("/sdcard/server.bin", server_sink); });
  if (!ok || server_sink.bytes != size) return std::fprintf(stderr, "server transfer failed\n"), 1;

  // The adb program, same server, same phone.
  testkit::RunResult r;
  // `r` is set inside the timed lambda and checked after it; each adb run may take up to 300 s.
  const double adb_push = seconds([&] {
    r = server.adb({"-s", phone.serial(), "push", file, "/sdcard/adb.bin"},
                   std::chrono::seconds(300));
  });
  if (r.status != 0) return std::fprintf(stderr, "adb push failed: %s\n", r.output.c_str()), 1;
  const double adb_pull = seconds([&] {
    r = server.adb({"-s", phone.serial(), "pull", "/sdcard/adb.bin", dir + "/back.bin"},
                   std::chrono::seconds(300));
  });
  // The pull is checked by the size of the file it wrote.
  if (r.status != 0 || std::filesystem::file_size(dir + "/back.bin") != size)
    return std::fprintf(stderr, "adb pull failed: %s\n", r.output.c_str()), 1;
  std::filesystem::remove_all(dir);

  std::printf("%zu MB, fake phone behind each\n", megabytes);
  report("push, USB seam", size, usb_push, adb_push);
  report("push, real adb server", size, server_push, adb_push);
  report("pull, USB seam", size, usb_pull, adb_pull);
  report("pull, real adb server", size, server_pull, adb_pull);
  return 0;
}

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) {
  // The first argument is megabytes, 50 when none is given.
  return quarnel::run(argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 50);
}
