#include "fake_iphone_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log.h"

extern char** environ;

namespace mobrix::testing {

std::string source_dir() {
  const char* dir = std::getenv("SWEEPIO_SOURCE_DIR");
  if (!dir) throw std::runtime_error("SWEEPIO_SOURCE_DIR is not set (run through ctest)");
  return dir;
}

namespace {

std::string python() {
  const char* p = std::getenv("SWEEPIO_PYTHON");
  return p ? p : "/usr/bin/python3";
}

// One line from the fake's standard output, waiting at most until `deadline`.
std::optional<std::string> read_line(int fd, std::string& buffer,
                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeIphone::FakeIphone(std::vector<std::string> args) {
  char tmpl[] = "/tmp/fake-iphone-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  record_ = folder_ + "/record.jsonl";
  std::vector<std::string> argv = {python(), source_dir() + "/testkit/fake_iphone/fake_iphone.py",
                                   "--record", record_, "--dump-pairing", folder_ + "/pairing",
                                   "--exit-on-stdin-eof"};
  if (std::find(args.begin(), args.end(), "--socket") == args.end()) {
    argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  }
  // Key generation dominates the fake's start-up: tests share pairing material through a
  // cache in the build folder.
  if (const char* cache = std::getenv("FAKE_IPHONE_PKI_CACHE")) {
    argv.push_back("--pki-cache");
    argv.push_back(cache);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start the fake iPhone");
  pid_ = pid;

  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto line = read_line(stdout_fd_, buffer, deadline);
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

FakeIphone::~FakeIphone() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

UsbmuxdAddr FakeIphone::addr() const { return UsbmuxdAddr::parse(address_); }

UsbmuxdProvider FakeIphone::provider(std::optional<std::uint32_t> tag) const {
  return UsbmuxdProvider(addr(), tag.value_or(device_id_), udid_, device_id_, "sweepio");
}

std::vector<nlohmann::json> FakeIphone::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The fake writes whole lines; a line still being written is left for the next look.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<nlohmann::json> FakeIphone::events(std::string_view type, std::string_view service) const {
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(events())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FakeIphone::pairing_file(std::string_view suffix) const {
  return folder_ + "/pairing/" + udid_ + std::string(suffix);
}

std::vector<std::uint8_t> FakeIphone::read_pairing_file(std::string_view suffix) const {
  std::ifstream in(pairing_file(suffix), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

LogCapture::LogCapture(std::string_view logger_name)
    : sink_(std::make_shared<Sink>()), logger_(&mobrix::logger(logger_name)) {
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  logger_->set_level(spdlog::level::off);
  auto& sinks = logger_->sinks();
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  std::size_t n = 0;
  for (auto& r : records()) n += r.level == level;
  return n;
}

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view text) const {
  std::size_t n = 0;
  for (auto& r : records()) n += r.level == level && r.text == text;
  return n;
}

}  // namespace mobrix::testing
