// Shell output throughput and short-command round trip of the USB device, over the loopback
// carriage against the fake phone. The fake builds its 50 MB answer once, in a pass before the
// clock starts, and sends it at over 1 GB/s to a plain client, so the figure is our client's.
// Run: build/quarnel/bench/quarnel_shell_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "fake_phone.h"
#include "message_devices/adb_message_device_internal.h"

namespace quarnel {
namespace {

constexpr size_t kBigOutput = 50 * 1000 * 1000;

struct Connected {
  testing::FakePhone phone;
  std::unique_ptr<ADBMessageDevice> device;
  Connected() : phone({"--auth", "none"}, nlohmann::json{{"big", {{"stdout_bytes", kBigOutput}}}}) {
    auto link = connect_tcp_bulk_link(phone.port(), 512);
    auto opened =
        open_with_transport(USBTransport::over_link(std::move(*link)), phone.dir().file("no-key"));
    if (!opened) throw std::runtime_error(opened.error().display());
    device = std::move(*opened);
  }
};

// Counts bytes without keeping them, so the figure is the link's, not the allocator's.
class CountingSink final : public ByteSink {
 public:
  IoResult write_all(std::span<const uint8_t> data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_ShellOutput50MB(benchmark::State& state) {
  Connected c;
  CountingSink warm_up;
  (void)c.device->shell_command("big", &warm_up, nullptr);
  for (auto _ : state) {
    CountingSink sink;
    auto r = c.device->shell_command("big", &sink, nullptr);
    if (!r || sink.bytes != kBigOutput) state.SkipWithError("shell command failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigOutput));
}
BENCHMARK(BM_ShellOutput50MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ShellRoundTrip(benchmark::State& state) {
  Connected c;
  for (auto _ : state) {
    BufferSink sink;
    auto r = c.device->shell_command("echo hi", &sink, nullptr);
    if (!r) state.SkipWithError("shell command failed");
  }
}
BENCHMARK(BM_ShellRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) {
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
  std::printf("Reproduce: %s\n", command.c_str());
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
