// The server device's one-shot services: reboot, root, verity, remount, install, uninstall.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "models/service_answer.h"
#include "quarnel/models/shell_words.h"
#include "quarnel/server_device/adb_server_device.h"
#include "utils/log.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

// What a one-shot service said, and the error that ended the read early, if one did: a phone
// may refuse and then drop the link, and its refusal must still be seen.
struct Answer {
  std::vector<uint8_t> bytes;
  std::optional<ADBError> error;
};

// Everything the service says until the server closes the connection, which it does when
// the command ends.
Answer read_answer(TcpServerTransport& transport) {
  Answer answer;
  auto stream = transport.stream();
  if (!stream) {
    answer.error = stream.error();
    return answer;
  }
  uint8_t piece[4096];
  for (;;) {
    auto n = (*stream)->read_some(piece);
    if (!n) {
      answer.error = ADBError::io(n.error());
      return answer;
    }
    if (*n == 0) return answer;
    if (answer.bytes.size() + *n > kMaxServiceAnswer) {
      answer.error = service_answer_too_long();
      return answer;
    }
    answer.bytes.insert(answer.bytes.end(), piece, piece + *n);
  }
}

Result<void> one_shot(ADBServerDevice& device, const ADBLocalCommand& command) {
  auto transport = device.open_service(command);
  if (!transport) return fail(transport.error());
  return {};
}

// The request, then its answer as far as it came.
Result<Answer> ask(ADBServerDevice& device, const ADBLocalCommand& command) {
  auto transport = device.open_service(command);
  if (!transport) return fail(transport.error());
  return read_answer(*transport);
}

// The whole answer, or the error that cut it short.
Result<std::vector<uint8_t>> request_answer(ADBServerDevice& device,
                                            const ADBLocalCommand& command) {
  auto answer = ask(device, command);
  if (!answer) return fail(answer.error());
  if (answer->error) return fail(std::move(*answer->error));
  return std::move(answer->bytes);
}

// Root and verity: a refusal among what the phone said is the error, even when the link went
// after it; otherwise the error that ended the answer, if any (`lost_link_is_done`: not an
// I/O error, as adbd restarting as root drops the link); otherwise done.
Result<void> judge(ADBServerDevice& device, const ADBLocalCommand& command,
                   bool lost_link_is_done) {
  auto answer = ask(device, command);
  if (!answer) return fail(answer.error());
  if (auto refusal = service_refusal(answer->bytes))
    return fail(ADBError::request_failed(*refusal));
  if (!answer->error) return {};
  if (lost_link_is_done && answer->error->kind() == ADBError::Kind::IOError) {
    logger("Quarnel::server_device::commands::root")
        ->debug("connection lost while adbd restarts: {}", answer->error->display());
    return {};
  }
  return fail(std::move(*answer->error));
}

std::optional<std::string> owned(std::optional<std::string_view> user) {
  return user ? std::optional<std::string>(*user) : std::nullopt;
}

}  // namespace

Result<void> ADBServerDevice::reboot(RebootType kind) {
  clear_host_features();
  return one_shot(*this, ADBLocalCommand::reboot(std::string(reboot_type_text(kind))));
}

Result<void> ADBServerDevice::root() {
  clear_host_features();
  return judge(*this, ADBLocalCommand::root(), true);
}

Result<void> ADBServerDevice::enable_verity() {
  return judge(*this, ADBLocalCommand::enable_verity(), false);
}

Result<void> ADBServerDevice::disable_verity() {
  return judge(*this, ADBLocalCommand::disable_verity(), false);
}

Result<std::vector<RemountInfo>> ADBServerDevice::remount() {
  auto answer = request_answer(*this, ADBLocalCommand::remount());
  if (!answer) return fail(answer.error());
  return RemountInfo::parse_output(service_answer_text(*answer));
}

Result<void> ADBServerDevice::install(const std::string& apk_path,
                                      std::optional<std::string_view> user) {
  if (auto r = check_no_nul("local path", apk_path); !r) return r;
  const int fd = ::open(apk_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ADBError::io(IoError::from_errno(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto r = check_apk_extension(apk_path); !r) return r;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(ADBError::io(IoError::from_errno(errno)));
  if (auto r = check_user(user); !r) return r;
  const uint64_t size = static_cast<uint64_t>(info.st_size);

  auto transport = open_service(ADBLocalCommand::install(size, owned(user)));
  if (!transport) return fail(transport.error());
  TcpStream& stream = **transport->stream();
  // Exactly the announced bytes: a file that changed since it was measured must not reach
  // the phone as a corrupt APK.
  std::vector<uint8_t> buffer(65536);
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, buffer.size()));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ADBError::io(IoError::from_errno(errno)));
    }
    if (n == 0)
      return fail(ADBError::io(IoErrorKind::UnexpectedEof,
                               "APK file ended after " + std::to_string(sent) + " of the " +
                                   std::to_string(size) + " bytes announced"));
    if (auto w = stream.write_all(std::span(buffer.data(), static_cast<size_t>(n))); !w)
      return fail(ADBError::io(w.error()));
    sent += static_cast<uint64_t>(n);
  }
  Answer answer = read_answer(*transport);
  if (answer.error) return fail(std::move(*answer.error));
  if (auto r = package_verdict(answer.bytes); !r) return r;
  logger("Quarnel::server_device::commands::install")
      ->info("APK file {} successfully installed", apk_path);
  return {};
}

Result<void> ADBServerDevice::uninstall(std::string_view package,
                                        std::optional<std::string_view> user) {
  if (auto r = check_package_and_user(package, user); !r) return r;
  auto answer =
      request_answer(*this, ADBLocalCommand::uninstall(std::string(package), owned(user)));
  if (!answer) return fail(answer.error());
  if (auto r = package_verdict(*answer); !r) return r;
  logger("Quarnel::server_device::commands::uninstall")
      ->info("Package {} successfully uninstalled", package);
  return {};
}

}  // namespace quarnel
