// The usbmuxd client against Debian's usbmuxd daemon, run by the test with no USB bus: its
// answers for an empty machine. Needs root (the daemon serves only /var/run/usbmuxd).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mobrix/provider.h"
#include "mobrix/usbmuxd.h"
#include "test_support.h"
#include "testkit/patience.h"
#include "testkit/process.h"

namespace mobrix {
namespace {

namespace fs = std::filesystem;
// Starts a real usbmuxd daemon in the foreground and checks what the client gets from it when no
// device is attached: an empty device list, a refused connect and a pair-record reply without
// data. The fixture skips the test unless it runs as root, the daemon program is executable and
// nothing already answers on the socket. It then launches the daemon and waits until the socket
// accepts connections. TearDown stops the daemon and deletes only the socket and pid file that
// were absent before. Each coroutine is driven by testing::run, and an empty optional from it is
// reported as a timeout.
const fs::path kSocket{std::string(UsbmuxdAddr::kDefaultUnixPath)};
const fs::path kPidFile{"/var/run/usbmuxd.pid"};

// Probes by connecting to the Unix socket path. A listening daemon gives true; a missing file, or
// a leftover socket file with no listener, gives false.
bool socket_answers() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", kSocket.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class RealUsbmuxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon the build was configured with, under ctest and by hand alike.
    const std::string program = USBMUXD_PROGRAM;
    if (geteuid() != 0) GTEST_SKIP() << "usbmuxd serves /var/run/usbmuxd only as root";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "usbmuxd is not installed";
    if (socket_answers()) GTEST_SKIP() << "another usbmuxd already serves " << kSocket;
    // Recorded before the daemon starts, so TearDown can tell files the daemon made from files
    // that were already there.
    created_socket_ = !fs::exists(kSocket);
    created_pid_file_ = !fs::exists(kPidFile);
    // Cleared so that default_addr, which the client uses, resolves to the Unix socket this daemon
    // serves and not to an address taken from the environment.
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    daemon_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{program, "-f"},
        testkit::Child::Options{.out = testkit::Child::Output::Null,
                                .err = testkit::Child::Output::Null});
    // eventually retries the probe until it succeeds or gives up. If it gives up, SetUp fails
    // here, and TearDown still stops the daemon because daemon_ is already set.
    ASSERT_TRUE(testkit::eventually([&] { return socket_answers(); }))
        << "usbmuxd did not start serving " << kSocket;
  }

  void TearDown() override {
    // daemon_ is null when SetUp skipped before launching anything, so there is nothing to stop or
    // delete.
    if (!daemon_) return;
    daemon_->terminate(std::chrono::seconds(5));
    // The daemon leaves its socket behind; remove only what this test made.
    std::error_code ec;
    if (created_socket_) fs::remove(kSocket, ec);
    if (created_pid_file_) fs::remove(kPidFile, ec);
  }

  std::unique_ptr<testkit::Child> daemon_;
  bool created_socket_ = false;
  bool created_pid_file_ = false;
};

Task<std::vector<UsbmuxdDevice>> list_devices() {
  auto connection = co_await UsbmuxdConnection::default_connection();
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await connection->get_devices();
}

Task<Mobrix> connect_lockdown(const UsbmuxdProvider& provider) {
  co_return co_await provider.connect(62078);
}
Task<PairingFile> pair_record(const UsbmuxdProvider& provider) {
  co_return co_await provider.get_pairing_file();
}

// With no devices attached, the daemon answers ListDevices with an empty list. It refuses Connect
// for the made-up device id 4242 with code 2, which connect_to_device maps to BadDevice. It
// answers ReadPairRecord without a PairRecordData data value.
TEST_F(RealUsbmuxdTest, EmptyMachineAnswers) {
  auto devices = testing::run(list_devices());
  ASSERT_TRUE(devices.has_value()) << "timed out";
  ASSERT_TRUE(*devices) << devices->error().debug_text();
  EXPECT_TRUE((*devices)->empty());

  UsbmuxdProvider provider(UsbmuxdAddr::default_addr(), 4242, "00008030-0000000000000000", 4242,
                           "sweepio");
  auto connection = testing::run(connect_lockdown(provider));
  ASSERT_TRUE(connection.has_value()) << "timed out";
  ASSERT_FALSE(*connection);
  EXPECT_EQ(connection->error().debug_text(), "Usbmuxd(BadDevice)");

  auto record = testing::run(pair_record(provider));
  ASSERT_TRUE(record.has_value()) << "timed out";
  ASSERT_FALSE(*record);
  EXPECT_EQ(record->error().debug_text(),
            R"(UnexpectedResponse("missing PairRecordData in pair record response"))");
}

}  // namespace
}  // namespace mobrix
