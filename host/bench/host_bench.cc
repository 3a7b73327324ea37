// Start-up, channel and memory figures of the host, with a small page of its own:
//   first paint  from entering main to the page's first painted frame (two animation frames);
//   invoke       round trip of a small reply, 2000 calls one after another, timed in the page
//                (mean from the total: the page clock has millisecond steps);
//   memory       PSS of this process and its WebKit processes, 3 s after the page went idle.
// Run under a display: xvfb-run -a build/host/bench/host_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "config/config.h"
#include "host/app.h"

namespace bench_page {
host::AssetTable asset_table();
}

namespace {

const auto kStart = std::chrono::steady_clock::now();

long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      out[std::stoi(name)] = ppid;
  }
  return out;
}

long tree_pss_kib(int root, int* count) {
  auto ppid = parents();
  std::vector<int> todo{root}, all;
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    all.push_back(p);
    for (auto [child, parent] : ppid) {
      if (parent == p) todo.push_back(child);
    }
  }
  long total = 0;
  for (int p : all) total += pss_kib(p);
  *count = static_cast<int>(all.size());
  return total;
}

}  // namespace

int main() {
  host::Builder builder;
  builder.invoke_handler([](host::Invoke& call, host::AppHandle app) {
    if (call.command == "painted") {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart)
              .count();
      std::printf("first paint: %.0f ms after start\n", ms);
      call.responder.resolve(nullptr);
    } else if (call.command == "echo") {
      call.responder.resolve(call.args);
    } else if (call.command == "rtt") {
      auto times = call.args["times"].get<std::vector<double>>();
      std::sort(times.begin(), times.end());
      auto at = [&](double q) {
        return times[static_cast<std::size_t>(q * (times.size() - 1))] * 1000;
      };
      double total = call.args["total"].get<double>();
      // The page's clock ticks in whole milliseconds: the mean comes from the total.
      std::printf("invoke round trip (%zu calls): mean %.0f us, p95 %.0f us, max %.0f us\n",
                  times.size(), total * 1000 / times.size(), at(0.95), at(1.0));
      call.responder.resolve(nullptr);
      std::thread([app] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int count = 0;
        long kib = tree_pss_kib(getpid(), &count);
        std::printf("memory, page idle: %.1f MiB PSS over %d processes\n", kib / 1024.0, count);
        std::fflush(stdout);
        if (auto w = app.get_webview_window("main")) (void)w->close();
      }).detach();
    } else {
      return false;
    }
    return true;
  });
  auto ctx = config::make_context(bench_page::asset_table());
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "host_bench: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
}
