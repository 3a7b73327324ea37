// Debian's adb server on a port of our own, with fake phones behind it (`adb connect`).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/server/socket_address.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace quarnel::testing {

bool adb_available();

// `adb -P PORT nodaemon server` with HOME in a temporary folder (its key stays there);
// stopped by its pid when the object ends.
class RealAdbServer {
 public:
  RealAdbServer();
  ~RealAdbServer();
  uint16_t port() const { return port_; }
  Ipv4SocketAddress address() const { return {{127, 0, 0, 1}, port_}; }
  const std::string& home() const { return home_; }
  // Runs the adb program against this server: adb -P PORT args...
  testkit::RunResult adb(std::vector<std::string> args,
                         std::chrono::milliseconds timeout = testkit::long_wait()) const;

 private:
  std::string home_;
  uint16_t port_;
  std::unique_ptr<testkit::Child> process_;
};

// testkit/fake_adb_phone.py on a free loopback port.
class FakePhone {
 public:
  // `commands_json`: its command table; `extra`: further options (--features, --auth, ...).
  FakePhone(const std::string& commands_json, std::vector<std::string> extra = {});
  ~FakePhone();
  uint16_t port() const { return port_; }
  std::string serial() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the phone process at once (a phone pulled out mid-command).
  void kill() { process_->terminate(); }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testkit::Child> process_;
};

// `adb connect` the phone, then waits (bounded) until the server lists it in `state`.
bool attach(const RealAdbServer& server, const FakePhone& phone, const std::string& state,
            std::chrono::milliseconds timeout = testkit::long_wait());

}  // namespace quarnel::testing
