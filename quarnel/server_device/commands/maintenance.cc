// The server device's one-shot services: reboot, root, verity, remount, install, uninstall.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "models/service_answer.h"
#include "quarnel/models/shell_words.h"
#include "quarnel/server_device/adb_server_device.h"
#include "utils/log.h"

namespace quarnel {

namespace {

// Everything the service says until the server closes the connection, which it does when
// the command ends.
Result<std::vector<uint8_t>> read_answer(TcpServerTransport& transport) {
  auto stream = transport.stream();
  if (!stream) return fail(stream.error());
  std::vector<uint8_t> answer;
  uint8_t piece[4096];
  for (;;) {
    auto n = (*stream)->read_some(piece);
    if (!n) return fail(ADBError::io(n.error()));
    if (*n == 0) return answer;
    if (answer.size() + *n > kMaxServiceAnswer) return fail(service_answer_too_long());
    answer.insert(answer.end(), piece, piece + *n);
  }
}

Result<void> one_shot(ADBServerDevice& device, const ADBLocalCommand& command) {
  auto transport = device.select_transport();
  if (!transport) return fail(transport.error());
  return transport->send_request(command);
}

Result<std::vector<uint8_t>> request_answer(ADBServerDevice& device,
                                            const ADBLocalCommand& command) {
  auto transport = device.select_transport();
  if (!transport) return fail(transport.error());
  if (auto r = transport->send_request(command); !r) return fail(r.error());
  return read_answer(*transport);
}

// Root and verity: done unless the phone's answer is one of its refusals, which is the error.
Result<void> judge(const std::vector<uint8_t>& answer) {
  if (auto refusal = service_refusal(answer)) return fail(ADBError::request_failed(*refusal));
  return {};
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
  auto transport = select_transport();
  if (!transport) return fail(transport.error());
  if (auto r = transport->send_request(ADBLocalCommand::root()); !r) return r;
  auto answer = read_answer(*transport);
  if (!answer) {
    if (answer.error().kind() != ADBError::Kind::IOError) return fail(answer.error());
    // adbd restarting as root drops the phone, and the server this connection.
    logger("Quarnel::server_device::commands::root")
        ->debug("connection lost while adbd restarts: {}", answer.error().display());
    return {};
  }
  return judge(*answer);
}

Result<void> ADBServerDevice::enable_verity() {
  auto answer = request_answer(*this, ADBLocalCommand::enable_verity());
  if (!answer) return fail(answer.error());
  return judge(*answer);
}

Result<void> ADBServerDevice::disable_verity() {
  auto answer = request_answer(*this, ADBLocalCommand::disable_verity());
  if (!answer) return fail(answer.error());
  return judge(*answer);
}

Result<std::vector<RemountInfo>> ADBServerDevice::remount() {
  auto answer = request_answer(*this, ADBLocalCommand::remount());
  if (!answer) return fail(answer.error());
  return RemountInfo::parse_output(service_answer_text(*answer));
}

Result<void> ADBServerDevice::install(const std::string& apk_path,
                                      std::optional<std::string_view> user) {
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

  auto transport = select_transport();
  if (!transport) return fail(transport.error());
  if (auto r = transport->send_request(ADBLocalCommand::install(size, owned(user))); !r) return r;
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
  auto answer = read_answer(*transport);
  if (!answer) return fail(answer.error());
  if (auto r = package_verdict(*answer); !r) return r;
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
