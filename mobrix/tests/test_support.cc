#include "test_support.h"

#include <sys/prctl.h>

#include "mobrix/pairing_file.h"

namespace mobrix::testing {

LogCapture::LogCapture(const std::string& name) : sink_(std::make_shared<Sink>()) {
  logger_ = spdlog::get(name);
  if (!logger_) {
    logger_ = std::make_shared<spdlog::logger>(name);
    logger_->set_level(spdlog::level::off);
    spdlog::register_logger(logger_);
  }
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  logger_->set_level(spdlog::level::off);
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records; }

std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  std::size_t n = 0;
  for (const auto& r : sink_->records) n += r.level == level;
  return n;
}

FakeUsbmuxd::FakeUsbmuxd(const nlohmann::json& script, bool unix_socket) {
  char tmpl[] = "/tmp/mobrix-fake-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ / "script.json") << script.dump();
  std::ofstream(dir_ / "record.jsonl").flush();
  const char* source = std::getenv("SWEEPIO_SOURCE_DIR");
  const char* python = std::getenv("SWEEPIO_PYTHON");
  std::string fake = std::string(source ? source : ".") + "/testkit/fake_usbmuxd.py";
  std::string py = python && *python ? python : "/usr/bin/python3";
  std::string script_path = (dir_ / "script.json").string(), record_path = (dir_ / "record.jsonl").string();
  std::string unix_path = (dir_ / "usbmuxd.sock").string();
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test takes its fake along
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<const char*> argv = {py.c_str(), fake.c_str(), "--script", script_path.c_str(),
                                     "--record", record_path.c_str()};
    if (unix_socket) {
      argv.push_back("--unix");
      argv.push_back(unix_path.c_str());
    }
    argv.push_back(nullptr);
    execv(py.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  // The fake prints its address once it listens; wait for it, but not forever.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("fake usbmuxd did not start");
  address_text_ = line.substr(0, line.find('\n'));
  addr_ = UsbmuxdAddr::parse(address_text_);
}

FakeUsbmuxd::~FakeUsbmuxd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> FakeUsbmuxd::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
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
