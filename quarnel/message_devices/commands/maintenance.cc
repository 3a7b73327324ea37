// The USB device's one-shot services: reboot, root, verity, remount, install, uninstall.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "message_devices/adb_message_device_internal.h"
#include "models/service_answer.h"
#include "quarnel/models/shell_words.h"
#include "utils/log.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

// The logger is looked up again on every call and named after the given module.
std::shared_ptr<spdlog::logger> command_log(const char* module) {
  return logger(std::string("Quarnel::message_devices::commands::") + module);
}

// A one-shot service's answer (bounded), its stream released.
Result<ADBSession::ServiceAnswer> service_answer(ADBMessageDevice& device,
                                                 const ADBLocalCommand& command) {
  auto session = open_session(device, command);
  if (!session) return fail(session.error());
  // An answer can hold both bytes and a `lost` error when the link dropped after part of it
  // arrived.
  return session->read_service_answer();
}

Result<std::vector<uint8_t>> run_to_close(ADBMessageDevice& device,
                                          const ADBLocalCommand& command) {
  auto answer = service_answer(device, command);
  if (!answer) return fail(answer.error());
  // A lost link fails the call even when some bytes came first.
  if (answer->lost) return fail(std::move(*answer->lost));
  return std::move(answer->bytes);
}

// Root and verity: done unless the phone's answer is one of its refusals, which is the error.
Result<void> judge(const char* module, const std::vector<uint8_t>& answer) {
  // Logged at info level whatever the verdict.
  command_log(module)->info("{}", service_answer_text(answer));
  if (auto refusal = service_refusal(answer)) return fail(ADBError::request_failed(*refusal));
  return {};
}

Result<void> verity(ADBMessageDevice& device, const ADBLocalCommand& command) {
  auto answer = service_answer(device, command);
  if (!answer) return fail(answer.error());
  // A refusal stands even when the link went after it; otherwise the loss is the error.
  if (answer->lost && !service_refusal(answer->bytes)) return fail(std::move(*answer->lost));
  return judge("verity", answer->bytes);
}

// Owns one raw fd and closes it on destruction; copying is deleted so it is closed only once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<void> ADBMessageDevice::reboot(RebootType kind) {
  // A lost link counts as success because a rebooting phone drops it; any non-empty answer is the
  // error text.
  auto answer = service_answer(*this, ADBLocalCommand::reboot(std::string(reboot_type_text(kind))));
  if (!answer) return fail(answer.error());
  if (answer->lost) {
    command_log("reboot")->debug("connection lost while device reboots: {}",
                                 answer->lost->display());
    return {};
  }
  if (answer->bytes.empty()) return {};
  return fail(ADBError::request_failed(service_answer_text(answer->bytes)));
}

Result<void> ADBMessageDevice::root() {
  auto answer = service_answer(*this, ADBLocalCommand::root());
  if (!answer) return fail(answer.error());
  if (answer->lost) {
    // adbd restarting as root drops the link: done, unless what came first was a refusal.
    command_log("root")->debug("connection lost while adbd restarts: {}", answer->lost->display());
    // Bytes that arrived before the link dropped can still carry a refusal, which then wins.
    if (auto refusal = service_refusal(answer->bytes))
      return fail(ADBError::request_failed(*refusal));
    return {};
  }
  return judge("root", answer->bytes);
}

Result<void> ADBMessageDevice::enable_verity() {
  return verity(*this, ADBLocalCommand::enable_verity());
}

Result<void> ADBMessageDevice::disable_verity() {
  return verity(*this, ADBLocalCommand::disable_verity());
}

Result<std::vector<RemountInfo>> ADBMessageDevice::remount() {
  auto answer = run_to_close(*this, ADBLocalCommand::remount());
  if (!answer) return fail(answer.error());
  // Errors from parsing come from `parse_output`.
  return RemountInfo::parse_output(service_answer_text(*answer));
}

Result<void> ADBMessageDevice::install(const std::string& apk_path,
                                       std::optional<std::string_view> user) {
  // Checked before `c_str()` is used, because an embedded NUL would cut the path short. The open
  // comes before the extension check, so a missing file reports its I/O error first.
  if (auto r = check_no_nul("local path", apk_path); !r) return r;
  FileDescriptor file(::open(apk_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(ADBError::io(IoError::from_errno(errno)));
  if (auto r = check_apk_extension(apk_path); !r) return r;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(ADBError::io(IoError::from_errno(errno)));
  if (auto r = check_user(user); !r) return r;
  // This size is announced in the install command, and the loop below sends exactly this many
  // bytes.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  auto session = open_session(
      *this,
      ADBLocalCommand::install(size, user ? std::optional<std::string>(*user) : std::nullopt));
  if (!session) return fail(session.error());
  // Exactly the announced bytes: a file that changed since it was measured must not reach
  // the phone as a corrupt APK.
  std::vector<uint8_t> buffer(std::max<uint32_t>(max_payload(), 1));
  uint64_t sent = 0;
  while (sent < size) {
    // Chunks are at most one buffer: with 2.5 MiB to send and a 1 MiB buffer, the reads are 1 MiB,
    // 1 MiB and 0.5 MiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, buffer.size()));
    ssize_t n = ::read(file.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ADBError::io(IoError::from_errno(errno)));
    }
    // The file shrank after `fstat`; the call fails instead of sending fewer bytes than announced.
    if (n == 0)
      return fail(ADBError::io(IoErrorKind::UnexpectedEof,
                               "APK file ended after " + std::to_string(sent) + " of the " +
                                   std::to_string(size) + " bytes announced"));
    if (auto w = session->write_all(std::span(buffer.data(), static_cast<size_t>(n))); !w)
      return fail(ADBError::io(w.error()));
    sent += static_cast<uint64_t>(n);
  }
  // The phone's verdict is everything it writes before closing the stream, judged by
  // `package_verdict`.
  auto answer = session->read_until_close();
  if (!answer) return fail(answer.error());
  if (auto r = package_verdict(*answer); !r) return r;
  command_log("install")->info("APK file {} successfully installed", apk_path);
  return {};
}

Result<void> ADBMessageDevice::uninstall(std::string_view package,
                                         std::optional<std::string_view> user) {
  // Package and user are checked before any stream is opened.
  if (auto r = check_package_and_user(package, user); !r) return r;
  auto answer = run_to_close(
      *this, ADBLocalCommand::uninstall(std::string(package),
                                        user ? std::optional<std::string>(*user) : std::nullopt));
  if (!answer) return fail(answer.error());
  if (auto r = package_verdict(*answer); !r) return r;
  command_log("uninstall")->info("Package {} successfully uninstalled", package);
  return {};
}

}  // namespace quarnel
