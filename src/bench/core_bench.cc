// Speed of the core's commands against the fake iPhone and Debian's adb server with a fake
// phone. Run: build/src/bench/core_bench
#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>

#include "adb_peer.h"
#include "android/android.h"
#include "android/quarnel_bridge.h"
#include "ios/ios.h"
#include "ios/mobrix_link.h"
#include "main/commands.h"
#include "phones/icon_cache.h"
#include "tests/fake_iphone.h"
#include "tests/fakes.h"

namespace {

using namespace sweepio;
namespace fs = std::filesystem;

class CountingApp : public AppHandle {
 public:
  void emit(std::string_view, std::string) override { ++events; }
  std::optional<fs::path> app_cache_dir() override { return std::nullopt; }
  std::atomic<int> events{0};
};

Runtime& runtime() {
  static Runtime* rt = new Runtime(4, 4);
  return *rt;
}

template <class T>
T run_on_task(asio::awaitable<T> work) {
  return asio::co_spawn(asio::make_strand(runtime().tasks()), std::move(work), asio::use_future).get();
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::string> ios_ids(ios::Link& link, const std::string& udid) {
  auto apps = run_on_task(ios::list_ios_apps(link, udid));
  std::vector<std::string> ids;
  if (apps)
    for (auto& a : *apps) ids.push_back(a.bundle_id);
  return ids;
}

void BM_AppIcons(benchmark::State& state) {
  int workers = static_cast<int>(state.range(0));
  testing::FakeIphone phone({"--apps", "200", "--icon-delay", "20"});
  auto link = ios::make_mobrix_link();
  auto ids = ios_ids(*link, phone.udid());
  auto app = std::make_shared<CountingApp>();
  for (auto _ : state) {
    auto done = run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, std::nullopt, workers));
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["icons"] = benchmark::Counter(static_cast<double>(app->events.load()) /
                                               static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AppIcons)->Arg(4)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppIconsAllCached(benchmark::State& state) {
  testing::FakeIphone phone({"--apps", "200", "--icon-delay", "20"});
  auto link = ios::make_mobrix_link();
  auto ids = ios_ids(*link, phone.udid());
  auto app = std::make_shared<CountingApp>();
  fs::path dir = testkit::make_temp_dir("bench-icons");
  (void)run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, dir));  // fills the cache
  app->events = 0;
  for (auto _ : state) {
    auto done = run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, dir));
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["icons"] = benchmark::Counter(static_cast<double>(app->events.load()) /
                                               static_cast<double>(state.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(BM_AppIconsAllCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAppsIos500(benchmark::State& state) {
  testing::FakeIphone phone({"--apps", "500"});
  auto link = ios::make_mobrix_link();
  for (auto _ : state) {
    auto apps = run_on_task(ios::list_ios_apps(*link, phone.udid()));
    if (!apps || apps->size() != 500) state.SkipWithError("listing failed");
    else benchmark::DoNotOptimize(serialize_apps(std::move(*apps)));
  }
}
BENCHMARK(BM_ListAppsIos500)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string android_table(int apps) {
  nlohmann::json commands;
  std::string packages, names, sizes;
  for (int i = 0; i < apps; ++i) {
    std::string pkg = "com.example.app" + std::to_string(i);
    packages += "package:/data/app/~~x" + std::to_string(i) + "==/" + pkg + "-1==/base.apk=" + pkg + "\n";
    names += (i ? "," : "") + std::string("\"") + pkg + "\"";
    sizes += (i ? "," : "") + std::to_string(1000 + i);
  }
  commands["pm list packages -3 -f"] = {{"stdout", packages}};
  commands["dumpsys diskstats"] = {{"stdout", "Package Names: [" + names + "]\nApp Sizes: [" + sizes +
                                                 "]\nApp Data Sizes: [" + sizes + "]\nCache Sizes: [" + sizes + "]\n"}};
  commands["getprop ro.product.marketname; getprop ro.product.model; getprop ro.build.version.release"] =
      {{"stdout", "Pixel\nPixel\n14\n"}};
  return nlohmann::json{{"commands", commands}}.dump();
}

struct AndroidPeer {
  quarnel::testing::RealAdbServer server;
  quarnel::testing::FakePhone phone{android_table(500)};
  AndroidPeer() {
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);
    quarnel::testing::attach(server, phone, "device");
  }
};

void BM_ListAppsAndroid500(benchmark::State& state) {
  AndroidPeer peer;
  std::string udid = "adb:s:" + peer.phone.serial();
  for (auto _ : state) {
    auto bridge = android::make_quarnel_bridge();
    auto apps = android::list_android_apps(*bridge, udid);
    if (!apps || apps->size() != 500) state.SkipWithError(apps ? "wrong count" : apps.error().c_str());
    else benchmark::DoNotOptimize(serialize_apps(std::move(*apps)));
  }
}
BENCHMARK(BM_ListAppsAndroid500)->Unit(benchmark::kMillisecond)->UseRealTime();

// One list_devices through the dispatcher with one iPhone and one Android phone attached;
// "process_cpu_ms" is the CPU time of the whole process (every pool thread) per call.
void BM_ListDevicesCpu(benchmark::State& state) {
  testing::FakeIphone phone({"--apps", "1"});
  AndroidPeer peer;
  auto services = std::make_shared<Services>();
  services->runtime = &runtime();
  services->ios = ios::make_mobrix_link();
  services->new_bridge = android::make_quarnel_bridge;
  testing::StandInHost host;
  double cpu = 0;
  for (auto _ : state) {
    double before = process_cpu_seconds();
    size_t index = 0;
    invoke_handler(services, host.call("list_devices", std::nullopt, &index));
    auto answer = host.wait(index);
    cpu += process_cpu_seconds() - before;
    if (!answer || !answer->ok) state.SkipWithError("list_devices failed");
  }
  state.counters["process_cpu_ms"] =
      benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ListDevicesCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
