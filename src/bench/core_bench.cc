// Speed of the core's commands against the fake iPhone and Debian's adb server with a fake
// phone, each beside a yardstick that does only the unavoidable work:
//   - icons fetched by four workers and by one (the phone takes 20 ms an icon; the fake draws
//     every PNG before the clock starts), and their ratio;
//   - 200 cached icons sent as events, against a plain loop that reads, encodes and writes
//     the same event texts from the same files;
//   - Android listings of 500 and 2000 apps, against a raw client that fetches the same two
//     outputs from the adb server, and the same listings with every app missing from the
//     storage report, which the file-size queries then size.
// Run: build/src/bench/core_bench [--benchmark_filter=REGEX]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "adb_peer.h"
#include "android/android.h"
#include "android/parse.h"
#include "android/quarnel_bridge.h"
#include "ios/ios.h"
#include "ios/mobrix_link.h"
#include "main/commands.h"
#include "phones/icon_cache.h"
#include "phones/orderings.h"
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
  static Runtime* rt = new Runtime(4);
  return *rt;
}

template <class T>
T run_on_task(asio::awaitable<T> work) {
  return asio::co_spawn(asio::make_strand(runtime().tasks()), std::move(work), asio::use_future)
      .get();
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

// Median seconds per iteration of the runs that have a yardstick, printed as ratios at the end.
std::mutex g_figures_mutex;
std::map<std::string, double> g_figures;

void keep_figure(const std::string& name, std::vector<double> seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  std::lock_guard lock(g_figures_mutex);
  g_figures[name] = seconds[seconds.size() / 2];
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_AppIcons(benchmark::State& state) {
  int workers = static_cast<int>(state.range(0));
  testing::FakeIphone phone({"--apps", "200", "--icon-delay", "20"});
  auto link = ios::make_mobrix_link();
  auto ids = ios_ids(*link, phone.udid());
  auto app = std::make_shared<CountingApp>();
  // The fake draws each PNG on its first request: one pass before the clock starts.
  (void)run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, std::nullopt, 4));
  app->events = 0;
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    auto done =
        run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, std::nullopt, workers));
    seconds.push_back(now_seconds() - start);
    if (!done) state.SkipWithError(done.error().c_str());
  }
  keep_figure("icons/" + std::to_string(workers), seconds);
  state.counters["icons"] = benchmark::Counter(static_cast<double>(app->events.load()) /
                                               static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AppIcons)->Arg(4)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct CachedIcons {
  testing::FakeIphone phone{{"--apps", "200"}};
  std::shared_ptr<ios::Link> link = ios::make_mobrix_link();
  std::vector<std::string> ids = ios_ids(*link, phone.udid());
  fs::path dir = testkit::make_temp_dir("bench-icons");
  CachedIcons() {
    auto app = std::make_shared<CountingApp>();
    (void)run_on_task(ios::fetch_icons(*link, app, phone.udid(), ids, {}, dir));  // fills the cache
  }
  ~CachedIcons() { fs::remove_all(dir); }
};

// Destroyed at exit, which stops its fake iPhone and removes the cache folder.
CachedIcons& cached_icons() {
  static CachedIcons icons;
  return icons;
}

// Keeps the last event's size so the yardstick's texts can be checked against the core's.
class SizingApp : public AppHandle {
 public:
  void emit(std::string_view, std::string json) override {
    ++events;
    bytes += json.size();
  }
  std::optional<fs::path> app_cache_dir() override { return std::nullopt; }
  int events = 0;
  size_t bytes = 0;
};

void BM_AppIconsAllCached(benchmark::State& state) {
  auto& c = cached_icons();
  auto app = std::make_shared<SizingApp>();
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    auto done = run_on_task(ios::fetch_icons(*c.link, app, c.phone.udid(), c.ids, {}, c.dir));
    seconds.push_back(now_seconds() - start);
    if (!done) state.SkipWithError(done.error().c_str());
  }
  keep_figure("cached", seconds);
  state.counters["icons"] = benchmark::Counter(static_cast<double>(app->events) /
                                               static_cast<double>(state.iterations()));
  state.counters["event_bytes"] =
      benchmark::Counter(static_cast<double>(app->bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AppIconsAllCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: on the same task, for each id, read the file, base64 it and write the event's
// JSON text with the JSON library, then hand it over.
void BM_CachedIconsPlainLoop(benchmark::State& state) {
  auto& c = cached_icons();
  auto app = std::make_shared<SizingApp>();
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    run_on_task([&]() -> asio::awaitable<int> {
      for (const auto& id : c.ids) {
        std::ifstream in(icon_cache_path(c.dir, id, ""), std::ios::binary | std::ios::ate);
        std::string png(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(png.data(), static_cast<std::streamsize>(png.size()));
        std::string data(4 * ((png.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                reinterpret_cast<const unsigned char*>(png.data()),
                                static_cast<int>(png.size()));
        data.resize(static_cast<size_t>(n));
        nlohmann::json event = {
            {"udid", c.phone.udid()}, {"bundle_id", id}, {"data", "data:image/png;base64," + data}};
        app->emit("app-icon", event.dump());
      }
      co_return 0;
    }());
    seconds.push_back(now_seconds() - start);
  }
  keep_figure("cached-yardstick", seconds);
  state.counters["icons"] = benchmark::Counter(static_cast<double>(app->events) /
                                               static_cast<double>(state.iterations()));
  state.counters["event_bytes"] =
      benchmark::Counter(static_cast<double>(app->bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CachedIconsPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAppsIos500(benchmark::State& state) {
  testing::FakeIphone phone({"--apps", "500"});
  auto link = ios::make_mobrix_link();
  for (auto _ : state) {
    auto apps = run_on_task(ios::list_ios_apps(*link, phone.udid()));
    if (!apps || apps->size() != 500)
      state.SkipWithError("listing failed");
    else
      benchmark::DoNotOptimize(serialize_apps(std::move(*apps)));
  }
}
BENCHMARK(BM_ListAppsIos500)->Unit(benchmark::kMillisecond)->UseRealTime();

// `unsized`: a phone whose storage report lists no app, as an older Android's does, so every
// app is sized by file-size queries, answered per command line as the core batches them. Its
// APK paths are as long as a current phone's ("/data/app/~~<22>==/<package>-<22>==/base.apk").
std::string android_table(int apps, bool unsized = false, size_t* stat_queries_out = nullptr) {
  size_t stat_queries = 0;
  nlohmann::json commands;
  std::string packages, names, sizes;
  std::vector<std::string> paths;
  for (int i = 0; i < apps; ++i) {
    std::string pkg = "com.example.app" + std::to_string(i);
    std::string path = "/data/app/~~x" + std::to_string(i) + "==/" + pkg + "-1==/base.apk";
    if (unsized) {
      std::string tag = std::to_string(1000000 + i) + "Qk3vYx0aZ1bC2dE3fG4h";
      path = "/data/app/~~" + tag.substr(0, 22) + "==/" + pkg + "-" + tag.substr(0, 22) +
             "==/base.apk";
    }
    paths.push_back(path);
    packages += "package:" + path + "=" + pkg + "\n";
    names += (i ? "," : "") + std::string("\"") + pkg + "\"";
    sizes += (i ? "," : "") + std::to_string(1000 + i);
  }
  commands["pm list packages -3 -f"] = {{"stdout", packages}};
  if (unsized) {
    commands["dumpsys diskstats"] = {{"stdout", "Latency: 3ms [512B Data Write]\n"}};
    // The paths hold no blank: a command line holds as many paths as it has blanks past those
    // of the query's own words.
    auto blanks = [](const std::string& text) {
      return static_cast<size_t>(std::count(text.begin(), text.end(), ' '));
    };
    const size_t own = blanks(android::stat_command({}));
    size_t next = 0;
    for (const auto& command :
         android::stat_commands(paths, android::Device::kAnyPhoneCommandBytes)) {
      size_t held = blanks(command) - own;
      std::string out;
      for (size_t end = next + held; next < end; ++next)
        out += std::to_string(1000 + next) + " " + paths[next] + "\n";
      commands[command] = {{"stdout", out}};
      ++stat_queries;
    }
  } else {
    commands["dumpsys diskstats"] = {{"stdout", "Package Names: [" + names + "]\nApp Sizes: [" +
                                                    sizes + "]\nApp Data Sizes: [" + sizes +
                                                    "]\nCache Sizes: [" + sizes + "]\n"}};
  }
  commands
      ["getprop ro.product.marketname; getprop ro.product.model; getprop "
       "ro.build.version.release"] = {{"stdout", "Pixel\nPixel\n14\n"}};
  if (stat_queries_out) *stat_queries_out = stat_queries;
  return nlohmann::json{{"commands", commands}}.dump();
}

struct AndroidPeer {
  size_t stat_queries = 0;
  quarnel::testing::RealAdbServer server;
  quarnel::testing::FakePhone phone;
  explicit AndroidPeer(int apps = 500, bool unsized = false)
      : phone(android_table(apps, unsized, &stat_queries)) {
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);
    quarnel::testing::attach(server, phone, "device");
  }
};

void BM_ListAppsAndroid(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  AndroidPeer peer(static_cast<int>(count));
  std::string udid = "adb:s:" + peer.phone.serial();
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    auto bridge = android::make_quarnel_bridge();
    auto apps = android::list_android_apps(*bridge, udid);
    if (!apps || apps->size() != count)
      state.SkipWithError(apps ? "wrong count" : apps.error().c_str());
    else
      benchmark::DoNotOptimize(serialize_apps(std::move(*apps)));
    seconds.push_back(now_seconds() - start);
  }
  keep_figure("android/" + std::to_string(count), seconds);
}
BENCHMARK(BM_ListAppsAndroid)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing with every app missing from the storage report: the cost of the file-size
// queries, one round trip through the server for each command line.
void BM_ListAppsAndroidUnsized(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  AndroidPeer peer(static_cast<int>(count), true);
  std::string udid = "adb:s:" + peer.phone.serial();
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    auto bridge = android::make_quarnel_bridge();
    auto apps = android::list_android_apps(*bridge, udid);
    seconds.push_back(now_seconds() - start);
    if (!apps || apps->size() != count) {
      state.SkipWithError(apps ? "wrong count" : apps.error().c_str());
      break;
    }
    // Every app sized, or the table's command lines are not the ones the core sent.
    for (const auto& a : *apps)
      if (a.app_bytes < 1000) {
        state.SkipWithError("an app left unsized");
        break;
      }
  }
  keep_figure("android-unsized/" + std::to_string(count), seconds);
  state.counters["stat_commands"] = static_cast<double>(peer.stat_queries);
}
BENCHMARK(BM_ListAppsAndroidUnsized)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One request to the adb server on a connection of its own; the answer's bytes, to its end.
size_t raw_adb_shell(uint16_t port, const std::string& serial, const std::string& command) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  auto request = [fd](const std::string& text) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", text.size());
    std::string message = std::string(head, 4) + text;
    if (::send(fd, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size()))
      return false;
    char status[4];
    return ::recv(fd, status, 4, MSG_WAITALL) == 4 && std::string_view(status, 4) == "OKAY";
  };
  size_t total = 0;
  if (request("host:transport:" + serial) && request("shell,v2,raw:" + command)) {
    std::string buffer(64 * 1024, '\0');
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

// The yardstick: the two outputs the listing needs, fetched and thrown away.
void BM_RawFetchAndroid(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  AndroidPeer peer(count);
  std::vector<double> seconds;
  for (auto _ : state) {
    double start = now_seconds();
    size_t bytes = raw_adb_shell(peer.server.port(), peer.phone.serial(),
                                 std::string(android::kListPackagesCommand));
    bytes += raw_adb_shell(peer.server.port(), peer.phone.serial(),
                           std::string(android::kDiskstatsCommand));
    seconds.push_back(now_seconds() - start);
    if (bytes == 0) state.SkipWithError("raw fetch failed");
  }
  keep_figure("android-raw/" + std::to_string(count), seconds);
}
BENCHMARK(BM_RawFetchAndroid)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The Android name order over 2000 apps: names made from package names, a tenth of them with
// non-ASCII letters.
void BM_SortByName2000(benchmark::State& state) {
  std::vector<PhoneApp> apps;
  for (int i = 0; i < 2000; ++i) {
    std::string package = "com.vendor" + std::to_string(i * 7919 % 2000) +
                          (i % 10 == 0 ? ".\xC3\x89t\xC3\xA9" : ".app") + std::to_string(i);
    apps.push_back(PhoneApp{package, android::android_app_name(package), "", 0, 0});
  }
  for (auto _ : state) {
    auto copy = apps;
    sort_by_name(copy);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortByName2000)->Unit(benchmark::kMicrosecond);

}  // namespace

void print_ratio(const char* what, const std::string& a, const std::string& b) {
  auto ia = g_figures.find(a), ib = g_figures.find(b);
  if (ia == g_figures.end() || ib == g_figures.end()) return;
  std::printf("%-58s %6.2f  (%.1f ms / %.1f ms, medians)\n", what, ia->second / ib->second,
              ia->second * 1e3, ib->second * 1e3);
}

int main(int argc, char** argv) {
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
  std::printf("Reproduce: %s\n", command.c_str());
  std::fflush(stdout);
  tune_allocator();  // as the program does at start
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("icons: one worker / four workers (limit 4)", "icons/1", "icons/4");
  print_ratio("200 cached icons: core / plain read+base64+JSON loop", "cached", "cached-yardstick");
  print_ratio("Android 500 apps: core / raw fetch of the two outputs", "android/500",
              "android-raw/500");
  print_ratio("Android 2000 apps: core / raw fetch of the two outputs", "android/2000",
              "android-raw/2000");
  print_ratio("Android core: 2000 apps / 500 apps (linear: 4)", "android/2000", "android/500");
  print_ratio("Android 500 apps: none in the storage report / all in it", "android-unsized/500",
              "android/500");
  print_ratio("Android 2000 apps: none in the storage report / all in it", "android-unsized/2000",
              "android/2000");
  print_ratio("Android raw fetch: 2000 apps / 500 apps", "android-raw/2000", "android-raw/500");
  return 0;
}
