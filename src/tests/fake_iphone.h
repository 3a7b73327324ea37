// testkit/fake_iphone run as its own process on a private usbmuxd socket, for the tests and the
// benchmark; USBMUXD_SOCKET_ADDRESS points the device link at it while it lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace sweepio::testing {

class FakeIphone {
 public:
  explicit FakeIphone(std::vector<std::string> options) {
    dir_ = testkit::make_temp_dir("fake-iphone");
    std::vector<std::string> argv = {
        testkit::python(), testkit::fake_path("fake_iphone/fake_iphone.py"),
        "--socket",        "UNIX:" + dir_ + "/usbmuxd",
        "--record",        record_path()};
    // Key generation is most of the fake's start-up: made once, then taken from the cache.
    argv.insert(argv.end(), {"--pki-cache", testkit::fake_iphone_pki_cache()});
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<testkit::Child>(argv);
    while (auto line = process_->read_line(testkit::long_wait())) {
      if (line->rfind("DEVICE ", 0) == 0) {
        udids_.push_back(line->substr(line->find(' ', 7) + 1));
      } else if (line->rfind("READY ", 0) == 0) {
        address_ = line->substr(6);
        break;
      }
    }
    if (address_.empty()) throw std::runtime_error("fake iPhone did not start");
    ::setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
  }
  ~FakeIphone() {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::string& udid(size_t i = 0) const { return udids_.at(i); }
  std::string record_path() const { return dir_ + "/record.jsonl"; }
  // Requests of the record whose text holds `needle` (one JSON line each).
  int count_records(const std::string& needle) const;

 private:
  std::string dir_;
  std::string address_;
  std::vector<std::string> udids_;
  std::unique_ptr<testkit::Child> process_;
};

inline int FakeIphone::count_records(const std::string& needle) const {
  std::FILE* f = std::fopen(record_path().c_str(), "r");
  if (!f) return 0;
  int n = 0;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, f))
    if (std::string(buf).find(needle) != std::string::npos) ++n;
  std::fclose(f);
  return n;
}

}  // namespace sweepio::testing
