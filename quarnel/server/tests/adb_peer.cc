/*
 * Test helpers that run a real adb server on a free port with its own HOME, and fake phones from a
 * Python script, then join them with `adb connect`. RealAdbServer and FakePhone each own a child
 * process and a temporary folder; on destruction they end the process and remove the folder.
 * attach waits until the server lists a phone in a given state.
 */
#include "adb_peer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "quarnel/server/adb_server.h"
#include "testkit/files.h"
#include "testkit/patience.h"

namespace quarnel::testing {

using namespace std::chrono_literals;

bool adb_available() {
  // Only these three folders are checked; PATH is not consulted.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/adb").c_str(), X_OK) == 0) return true;
  return false;
}

RealAdbServer::RealAdbServer()
    : home_(testkit::make_temp_dir("adb-home")), port_(testkit::free_port()) {
  process_ = std::make_unique<testkit::Child>(
      std::vector<std::string>{"adb", "-P", std::to_string(port_), "nodaemon", "server"},
      testkit::Child::Options{.env = {{"HOME", home_}}});
  // Retries until a fresh connection succeeds; a server that never listens makes the constructor
  // throw.
  if (testkit::eventually([&] { return bool(TcpServerTransport(address()).connect()); })) return;
  throw std::runtime_error("adb server did not start on port " + std::to_string(port_));
}

RealAdbServer::~RealAdbServer() {
  process_->terminate();
  std::filesystem::remove_all(home_);
}

testkit::RunResult RealAdbServer::adb(std::vector<std::string> args,
                                      std::chrono::milliseconds timeout) const {
  // "-P PORT" comes first and HOME is the same, so every command reaches this server and uses the
  // key kept in its folder.
  std::vector<std::string> argv = {"adb", "-P", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_command(argv, {{"HOME", home_}}, timeout);
}

FakePhone::FakePhone(const std::string& commands_json, std::vector<std::string> extra)
    : dir_(testkit::make_temp_dir("fake-phone")) {
  std::string table = dir_ + "/commands.json";
  std::ofstream(table) << commands_json;
  std::vector<std::string> argv = {testkit::python(), testkit::fake_path("fake_adb_phone.py"),
                                   "--port",          "0",
                                   "--commands",      table};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<testkit::Child>(argv);
  // Given port 0, the phone binds a port the system picks and prints it as its first line;
  // std::stoi throws if that line is not a number.
  auto line = process_->read_line(testkit::long_wait());
  if (!line) throw std::runtime_error("fake phone did not start");
  port_ = static_cast<uint16_t>(std::stoi(*line));
}

FakePhone::~FakePhone() {
  process_->terminate();
  std::filesystem::remove_all(dir_);
}

bool attach(const RealAdbServer& server, const FakePhone& phone, const std::string& state,
            std::chrono::milliseconds timeout) {
  // The result of `adb connect` is ignored; success is judged only by the device list.
  server.adb({"connect", phone.serial()});
  return testkit::eventually(
      [&] {
        // Each poll uses a new client on a new connection.
        ADBServer client(server.address());
        if (auto list = client.devices()) {
          for (const auto& d : *list)
            if (d.identifier == phone.serial() && device_state_text(d.state) == state) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace quarnel::testing
