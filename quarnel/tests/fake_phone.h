// Runs testkit/fake_adb_phone.py as its own process for one test and connects to it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quarnel::testing {

inline std::string source_dir() {
  const char* dir = std::getenv("SWEEPIO_SOURCE_DIR");
  return dir ? dir : SWEEPIO_SOURCE_DIR_FALLBACK;
}

inline std::string python() {
  const char* p = std::getenv("SWEEPIO_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

// A temporary folder removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quarnel-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name)) << content;
  }

 private:
  std::string path_;
};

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
    std::vector<std::string> argv = {python(), source_dir() + "/testkit/fake_adb_phone.py", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fake phone");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 10000) <= 0) break;
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) throw std::runtime_error("the fake phone did not report its port");
  }
  ~FakePhone() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakePhone(const FakePhone&) = delete;

  uint16_t port() const { return port_; }
  std::string transcript_path() const { return dir_.file("transcript.jsonl"); }
  const TempDir& dir() const { return dir_; }

  // Every message the phone received ("rx") or sent ("tx") so far.
  std::vector<nlohmann::json> transcript() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(transcript_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> received(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (auto& m : transcript())
      if (m["dir"] == "rx" && m["cmd"] == command) out.push_back(m);
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

}  // namespace quarnel::testing
