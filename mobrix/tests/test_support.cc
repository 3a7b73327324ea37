#include "test_support.h"

#include <stdexcept>

#include "mobrix/pairing_file.h"
#include "testkit/jsonl.h"
#include "testkit/patience.h"

namespace mobrix::testing {

FakeUsbmuxd::FakeUsbmuxd(const nlohmann::json& script, bool unix_socket) {
  dir_.write("script.json", script.dump());
  dir_.write("record.jsonl", "");
  std::vector<std::string> argv = {testkit::python(), testkit::fake_path("fake_usbmuxd.py"),
                                   "--script",        dir_.file("script.json"),
                                   "--record",        dir_.file("record.jsonl")};
  if (unix_socket) argv.insert(argv.end(), {"--unix", dir_.file("usbmuxd.sock")});
  process_ = std::make_unique<testkit::Child>(argv);
  // The fake prints its address once it listens; wait for it, but not forever.
  auto line = process_->read_line(testkit::long_wait());
  if (!line) throw std::runtime_error("fake usbmuxd did not start");
  address_text_ = *line;
  addr_ = UsbmuxdAddr::parse(address_text_);
}

FakeUsbmuxd::~FakeUsbmuxd() { process_->terminate(); }

std::vector<nlohmann::json> FakeUsbmuxd::records() const {
  return testkit::read_jsonl(dir_.file("record.jsonl"));
}

nlohmann::json data_json(const std::vector<std::uint8_t>& bytes) {
  return {{"$data", base64_encode(bytes)}};
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i + 1 >= hex.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace mobrix::testing
