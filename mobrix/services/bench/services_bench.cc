// Measures the device-service clients against the fake iPhone on loopback (not a test):
//   - listing 500 apps (opening the installation proxy with both TLS sessions, then Browse),
//   - fetching 500 icons over one springboard-services connection,
//   - heap bytes and allocations per app during Browse (counted by operator new).
// Run: build/mobrix/services/mobrix_services_bench [apps] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/fake_iphone_process.h"
#include "mobrix/services/installation_proxy.h"
#include "mobrix/services/service.h"
#include "mobrix/services/springboardservices.h"
#include "testkit/allocation_count.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since `start` in fractional milliseconds. It uses the steady clock, so changes to
// the wall clock do not distort the figures.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. It returns the element
// at size/2, which is the upper middle for an even count: sorted [1, 2, 3, 4] gives 3. `v` must
// hold at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ClientOptions passed to Browse: the "User" application type and the six attribute names
// listed under ReturnAttributes.
mobrix::plist::Dictionary user_app_options() {
  return mobrix::plist::Dictionary{
      {"ApplicationType", "User"},
      {"ReturnAttributes",
       mobrix::plist::Array{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                            "CFBundleShortVersionString", "StaticDiskUsage", "DynamicDiskUsage"}}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mobrix;
  // std::atoi yields 0 for text that is not a number, so "abc" runs zero apps or zero rounds.
  int apps = argc > 1 ? std::atoi(argv[1]) : 500;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Echoes the resolved arguments, defaults included, so the same run can be started again.
  std::printf("Reproduce: %s %d %d\n", argv[0], apps, rounds);
  // The last argument 0 keeps a value already in the environment; the default applies only when
  // the variable is unset.
  setenv("SWEEPIO_SOURCE_DIR", SWEEPIO_SOURCE_DIR_DEFAULT, 0);

  // The fake is started with the app count, which is the size Browse is expected to return.
  testing::FakeIphone fake({"--apps", std::to_string(apps)});
  testing::Runner runner;
  auto provider = fake.provider();

  std::vector<double> connect_ms, browse_ms, total_ms;
  std::size_t bytes = 0, count = 0, entries = 0;
  // Each round opens a fresh service (lockdown session, StartService and TLS on new connections),
  // so connect_ms covers the whole open sequence.
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto client = runner.run(MobrixService::connect<InstallationProxyClient>(provider));
    if (!client) {
      std::fprintf(stderr, "connect failed: %s\n", client.error().debug_text().c_str());
      return 1;
    }
    connect_ms.push_back(ms_since(start));
    auto browse_start = Clock::now();
    // Allocations are counted from construction until stop(), so only the Browse exchange is
    // measured, not the timing or the printing.
    testkit::AllocationCount counted;
    auto list = runner.run(client->browse(user_app_options()));
    counted.stop();
    // Overwritten every round, so the per-app figures come from the last round only.
    bytes = counted.bytes();
    count = counted.allocations();
    browse_ms.push_back(ms_since(browse_start));
    total_ms.push_back(ms_since(start));
    if (!list) {
      std::fprintf(stderr, "browse failed: %s\n", list.error().debug_text().c_str());
      return 1;
    }
    // The last round's entry count is the divisor below. For example, 1,000,000 bytes over 500
    // entries prints 2000 bytes per app.
    entries = list->size();
  }
  std::printf("list %zu apps: median %.1f ms (open service %.1f ms + browse %.1f ms), %d rounds\n",
              entries, median(total_ms), median(connect_ms), median(browse_ms), rounds);
  std::printf(
      "browse allocations: %.0f bytes per app, %.1f allocations per app (the reply bodies "
      "included)\n",
      static_cast<double>(bytes) / static_cast<double>(entries),
      static_cast<double>(count) / static_cast<double>(entries));

  // One connection serves every icon request in every round, so the icon figures leave out the
  // cost of opening the service.
  auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
  if (!client) {
    std::fprintf(stderr, "connect failed: %s\n", client.error().debug_text().c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (int i = 1; i <= apps; ++i) ids.push_back("com.example.bench" + std::to_string(i));
  std::vector<double> icons_ms;
  std::size_t icon_bytes = 0;
  // Round 0 lets the fake draw and cache every PNG; the later rounds measure the transfer.
  for (int r = 0; r <= rounds; ++r) {
    auto start = Clock::now();
    // Reset every round, so after the loop it holds one full round's bytes for the average below.
    icon_bytes = 0;
    for (const auto& id : ids) {
      auto png = runner.run(client->get_icon_png_data(id));
      if (!png) {
        std::fprintf(stderr, "icon failed: %s\n", png.error().debug_text().c_str());
        return 1;
      }
      icon_bytes += png->size();
    }
    // There are rounds+1 passes, and round 0 is left out, so icons_ms holds `rounds` samples.
    if (r > 0) icons_ms.push_back(ms_since(start));
  }
  double icons = median(icons_ms);
  // Bytes / 1e3 / milliseconds is MB/s: 5,000,000 bytes in 100 ms gives 50 MB/s. The KiB average
  // uses integer division and truncates.
  std::printf(
      "%d icons over one connection: median %.1f ms (%.2f ms per icon, %.1f MB/s, %zu KiB each on "
      "average)\n",
      apps, icons, icons / apps, static_cast<double>(icon_bytes) / 1e3 / icons,
      icon_bytes / static_cast<std::size_t>(apps) / 1024);
  return 0;
}
