// Codec speed on the shapes this system exchanges: a small lockdown request, and an
// installation-proxy Browse reply of 500 apps (XML from our writer, binary from plistlib).
// Run: build/mobrix/plist/mobrix_plist_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "mobrix/plist.h"

namespace {

using namespace mobrix::plist;

// Builds a reply shaped like an installation-proxy Browse result. Each app's fields derive from
// its index i, so app 2 gets "com.example.app2", CFBundleVersion "1002" and StaticDiskUsage
// 123456789 × 3 = 370370367.
Value browse_reply(int apps) {
  Array list;
  for (int i = 0; i < apps; ++i) {
    const std::string id = "com.example.app" + std::to_string(i);
    list.push_back(Dictionary{
        {"CFBundleIdentifier", id},
        {"CFBundleDisplayName", "Example App " + std::to_string(i)},
        {"CFBundleShortVersionString", "1.2." + std::to_string(i)},
        {"CFBundleVersion", std::to_string(1000 + i)},
        {"StaticDiskUsage", std::uint64_t{123456789} * (i + 1)},
        {"DynamicDiskUsage", std::uint64_t{4096} * (i + 1)},
        {"ApplicationType", "User"},
        {"Entitlements", Dictionary{{"application-identifier", "ABCDE." + id},
                                    {"get-task-allow", false},
                                    {"keychain-access-groups", Array{"ABCDE." + id}}}},
    });
  }
  // CurrentAmount equals the app count while CurrentIndex stays 0, so the reply reads as one chunk
  // holding every app.
  return Dictionary{{"CurrentIndex", 0},
                    {"CurrentAmount", apps},
                    {"Status", "BrowsingApplications"},
                    {"CurrentList", std::move(list)}};
}

// The XML is written once, on the first call, and then reused by every benchmark that reads it or
// converts it.
const std::string& browse_xml() {
  static const std::string xml = *write_xml(browse_reply(500));
  return xml;
}

// The same reply converted to binary by Python's plistlib (empty when python is missing).
const std::string& browse_binary() {
  // Runs once. It writes the XML to a temporary file named after this process, has python3's
  // plistlib convert it to binary with sort_keys=False so the key order is kept, gathers its
  // stdout and deletes the file. A failed run leaves the result empty.
  static const std::string binary = [] {
    std::string out;
    const std::string path = "/tmp/mobrix_plist_bench_" + std::to_string(::getpid()) + ".xml";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(browse_xml().data(), 1, browse_xml().size(), f);
      std::fclose(f);
    }
    const std::string cmd =
        "/usr/bin/python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
        "plistlib.load(open('" +
        path + "','rb')), fmt=plistlib.FMT_BINARY, sort_keys=False))\"";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    std::remove(path.c_str());
    return out;
  }();
  return binary;
}

// Times the writing of a small three-key request like the lockdown GetValue request.
void BM_WriteRequest(benchmark::State& state) {
  const Dictionary request{
      {"Label", "sweepio"}, {"Request", "GetValue"}, {"Key", "ProductVersion"}};
  for (auto _ : state) benchmark::DoNotOptimize(write_xml(request));
}
BENCHMARK(BM_WriteRequest);

void BM_ReadBrowseXml(benchmark::State& state) {
  const std::string& xml = browse_xml();
  for (auto _ : state) benchmark::DoNotOptimize(read(xml));
  // Bytes processed is iterations times input size, so the report shows read throughput: 100
  // iterations over a 200 KB text count as 20 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ReadBrowseXml)->Unit(benchmark::kMillisecond);

void BM_ReadBrowseBinary(benchmark::State& state) {
  const std::string& binary = browse_binary();
  // An empty conversion means plistlib produced nothing, so this benchmark is reported as skipped
  // rather than timed.
  if (binary.empty()) {
    state.SkipWithError("python3 unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read(binary));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * binary.size()));
}
BENCHMARK(BM_ReadBrowseBinary)->Unit(benchmark::kMillisecond);

void BM_WriteBrowseXml(benchmark::State& state) {
  // The value is built once, outside the loop, so only the writing is timed.
  const Value reply = browse_reply(500);
  for (auto _ : state) benchmark::DoNotOptimize(write_xml(reply));
}
BENCHMARK(BM_WriteBrowseXml)->Unit(benchmark::kMillisecond);

}  // namespace

// The command line is printed and flushed before the benchmark library writes anything, so it
// comes first in the output. Unrecognized flags end the run with status 1.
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
