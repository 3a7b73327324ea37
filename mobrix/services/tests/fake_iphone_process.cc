#include "fake_iphone_process.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/jsonl.h"
#include "testkit/patience.h"

namespace mobrix::testing {

FakeIphone::FakeIphone(std::vector<std::string> args) {
  record_ = folder_.file("record.jsonl");
  std::vector<std::string> argv = {
      testkit::python(),    testkit::fake_path("fake_iphone/fake_iphone.py"),
      "--record",           record_,
      "--dump-pairing",     folder_.file("pairing"),
      "--exit-on-stdin-eof"};
  if (std::find(args.begin(), args.end(), "--socket") == args.end()) {
    argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  }
  // Key generation dominates the fake's start-up: every start shares pairing material through
  // one cache.
  argv.insert(argv.end(), {"--pki-cache", testkit::fake_iphone_pki_cache()});
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<testkit::Child>(argv, testkit::Child::Options{.pipe_stdin = true});

  const auto deadline = std::chrono::steady_clock::now() + testkit::long_wait();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = process_->read_line(std::max(left, std::chrono::milliseconds(1)));
    if (!line) throw std::runtime_error("the fake iPhone did not get ready");
    std::istringstream words(*line);
    std::string word;
    words >> word;
    if (word == "DEVICE" && udid_.empty()) {
      words >> device_id_ >> udid_;
    } else if (word == "READY") {
      words >> address_;
      break;
    }
  }
}

// A fake that does not stop within seconds must not hold the suite until its time-out.
FakeIphone::~FakeIphone() { process_->terminate(std::chrono::seconds(5)); }

UsbmuxdAddr FakeIphone::addr() const { return UsbmuxdAddr::parse(address_); }

UsbmuxdProvider FakeIphone::provider(std::optional<std::uint32_t> tag) const {
  return UsbmuxdProvider(addr(), tag.value_or(device_id_), udid_, device_id_, "sweepio");
}

std::vector<nlohmann::json> FakeIphone::events() const { return testkit::read_jsonl(record_); }

std::vector<nlohmann::json> FakeIphone::events(std::string_view type,
                                               std::string_view service) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    if (e.value("t", "") != type) continue;
    if (!service.empty() && e.value("service", "") != service) continue;
    out.push_back(e);
  }
  return out;
}

bool FakeIphone::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                          std::chrono::milliseconds limit) const {
  return testkit::eventually([&] { return done(events()); }, limit);
}

std::string FakeIphone::pairing_file(std::string_view suffix) const {
  return folder_.file("pairing/" + udid_ + std::string(suffix));
}

std::vector<std::uint8_t> FakeIphone::read_pairing_file(std::string_view suffix) const {
  std::ifstream in(pairing_file(suffix), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mobrix::testing
