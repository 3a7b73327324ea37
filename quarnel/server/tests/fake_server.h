// The scripted ADB server (testkit/fake_adb_server.py) as a test fixture, shared by the suites
// that check the server client's bytes.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/server/socket_address.h"
#include "quarnel/server_device/adb_server_device.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace quarnel {

// Bytes as the scripted server prints what it read ("READ <hex>").
inline std::string hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// One scripted server process; `port` once it listens.
struct FakeServer {
  explicit FakeServer(const std::string& script)
      : process({testkit::python(), testkit::fake_path("fake_adb_server.py"), script}) {
    auto line = process.wait_for_line("PORT ", testkit::long_wait());
    if (!line) throw std::runtime_error("fake server did not start");
    port = static_cast<uint16_t>(std::stoi(line->substr(5)));
  }
  Ipv4SocketAddress address() const { return {{127, 0, 0, 1}, port}; }
  // The phone its scripts select ("S1").
  ADBServerDevice device() const { return ADBServerDevice(std::string("S1"), address()); }
  // Every line after PORT until DONE.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto line = process.read_line(testkit::long_wait())) {
      if (*line == "DONE") break;
      out.push_back(*line);
    }
    return out;
  }
  // The requests it read, in order, until it is done.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind("REQUEST ", 0) == 0) out.push_back(line.substr(8));
    return out;
  }
  testkit::Child process;
  uint16_t port = 0;
};

// A JSON string literal of raw bytes (each byte one U+00XX character).
inline std::string js(std::string_view raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out + "\"";
}

}  // namespace quarnel
