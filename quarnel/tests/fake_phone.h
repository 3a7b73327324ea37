// Runs testkit/fake_adb_phone.py as its own process for one test and connects to it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/files.h"
#include "testkit/jsonl.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace quarnel::testing {

using testkit::TempDir;

class FakePhone {
 public:
  // `args` are the fake phone's options; a command table goes in `commands` (JSON object
  // keyed by command).
  explicit FakePhone(std::vector<std::string> args, const nlohmann::json& commands = {}) {
    if (!commands.is_null()) {
      dir_.write("commands.json", nlohmann::json{{"commands", commands}}.dump());
      args.push_back("--commands");
      args.push_back(dir_.file("commands.json"));
    }
    args.push_back("--transcript");
    args.push_back(transcript_path());
    std::vector<std::string> argv = {testkit::python(), testkit::fake_path("fake_adb_phone.py"),
                                     "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<testkit::Child>(argv);
    auto line = process_->read_line(testkit::long_wait());
    port_ = line ? static_cast<uint16_t>(std::atoi(line->c_str())) : 0;
    if (port_ == 0) throw std::runtime_error("the fake phone did not report its port");
  }
  ~FakePhone() { process_->terminate(); }
  FakePhone(const FakePhone&) = delete;

  uint16_t port() const { return port_; }
  std::string transcript_path() const { return dir_.file("transcript.jsonl"); }
  const TempDir& dir() const { return dir_; }

  // Every message the phone received ("rx") or sent ("tx") so far.
  std::vector<nlohmann::json> transcript() const { return testkit::read_jsonl(transcript_path()); }
  std::vector<nlohmann::json> received(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (auto& m : transcript())
      if (m["dir"] == "rx" && m["cmd"] == command) out.push_back(m);
    return out;
  }

 private:
  TempDir dir_{"quarnel-test"};
  std::unique_ptr<testkit::Child> process_;
  uint16_t port_ = 0;
};

}  // namespace quarnel::testing
