/*
 * Turns a connection's plain stream socket into a TLS client stream for a device. start_session
 * builds an OpenSSL context from the pairing record, takes the socket out of the connection, hands
 * its inner socket and the context to a TlsDeviceSocket, and puts that back into the connection
 * only after the client handshake succeeds. From then on reads, writes and shutdown go through
 * TLS, with the peer's end of stream read as zero bytes. install_crypto_provider loads OpenSSL's
 * error strings once per process.
 */
#include "mobrix/tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "device_socket.h"
#include "log.h"
#include "mobrix/connection.h"
#include "mobrix/pairing_file.h"
#include "mobrix/sni.h"
#include "openssl_error.h"

namespace mobrix {
namespace {

// Each awaited operation yields its error code in a tuple instead of throwing, so every method
// below turns failures into an unexpected result.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// The TLS client stream; owns the configuration and the plain socket it runs over.
class TlsDeviceSocket final : public DeviceSocket {
 public:
  using Stream = asio::ssl::stream<asio::generic::stream_protocol::socket>;

  // context_ takes over the SSL_CTX released from config, so only context_ frees it; it is
  // declared before stream_ and so is built first, which the stream needs since it is constructed
  // over it.
  TlsDeviceSocket(asio::generic::stream_protocol::socket plain, TlsClientConfig config)
      : context_(config.release()), stream_(std::move(plain), context_) {}

  asio::awaitable<IoResult<void>> handshake() {
    // SNI is the one server name that phones expect; it is never matched to the certificate.
    SSL_set_tlsext_host_name(stream_.native_handle(), std::string(kDeviceServerName).c_str());
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) co_return unexpected(tls_io_error(ec, stream_.native_handle()));
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    // close_notify and a bare TCP close both end the stream; a frame cut short by either is
    // reported as an early end by the reader.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    if (ec) co_return unexpected(tls_io_error(ec, stream_.native_handle()));
    co_return n;
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    if (ec) co_return unexpected(tls_io_error(ec, stream_.native_handle()));
    co_return IoResult<void>{};
  }

  // There is nothing to push: write_all completes only after async_write has passed every byte to
  // the TLS stream.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    // Send close_notify without waiting for the peer's: marking the peer's as received makes
    // SSL_shutdown complete at once, so this cannot hang on a silent phone.
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_.async_shutdown(kAwait);
    std::error_code ignored;
    // Half-closes the socket's sending side after close_notify; its error is dropped because the
    // connection is ending either way.
    stream_.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    // The peer having closed first, cleanly or not, still counts as a finished shutdown.
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
      co_return unexpected(tls_io_error(ec, ssl));
    }
    co_return IoResult<void>{};
  }

  std::string debug_text() const override {
    return "TlsStream { verifier: " + NoServerNameVerification::debug_text() + " }";
  }

 private:
  asio::ssl::context context_;
  Stream stream_;
};

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger("mobrix").debug("installing the TLS back end {}", OpenSSL_version(OPENSSL_VERSION));
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

Task<void> start_session(Mobrix& connection, const PairingFile& pairing, bool legacy) {
  // A legacy device only gets a warning; the handshake is still tried and is expected to fail
  // against the TLS 1.2 minimum.
  if (legacy) {
    logger("mobrix").warn(
        "connecting to a legacy device (iOS before 5): the TLS client in use does not support "
        "the old SSL of such devices, so the connection will fail");
  }
  install_crypto_provider();
  auto config = create_client_config(pairing);
  if (!config) co_return unexpected(std::move(config.error()));

  // From here the connection holds no socket: any early return below drops it, and the connection
  // gets one back only after a successful handshake.
  std::unique_ptr<DeviceSocket> plain = connection.take_socket();
  if (!plain) co_return unexpected(MobrixError::of(MobrixError::Kind::NoEstablishedConnection));
  // Only a StreamDeviceSocket can release the raw asio socket that the TLS stream wraps; any other
  // socket is refused as Unsupported.
  auto* stream = dynamic_cast<StreamDeviceSocket*>(plain.get());
  if (!stream) {
    co_return unexpected(MobrixError::socket(IoError::with_message(
        IoErrorKind::Unsupported, "TLS runs only over a plain stream socket")));
  }
  auto tls = std::make_unique<TlsDeviceSocket>(stream->release(), std::move(*config));
  plain.reset();
  if (auto done = co_await tls->handshake(); !done) {
    logger("mobrix").debug("TLS handshake failed: {}", done.error().debug_text());
    co_return unexpected(MobrixError::socket(std::move(done.error())));
  }
  connection.replace_socket(std::move(tls));
  co_return Result<void>{};
}

}  // namespace mobrix
