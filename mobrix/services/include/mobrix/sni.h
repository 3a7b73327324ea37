// The TLS client configuration for a device connection, built from one pairing record.
//
// An iPhone is authenticated by its pairing record, not by any public authority: the record's
// root certificate is the one trust anchor, the host certificate and key are the client's
// identity, and the phone's certificate must chain to that root. Phones name no host in their
// certificates, so the server name ("Device", sent as SNI) is not checked against the
// certificate; every other check of the chain stands (NoServerNameVerification).
//
// A configuration is built anew for every TLS session and owned by the stream that uses it;
// nothing is cached. OpenSSL types stay out of this header: the native handle is OpenSSL's
// SSL_CTX, forward-declared as ssl_ctx_st.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mobrix/error.h"

struct ssl_ctx_st;

namespace mobrix {

struct PairingFile;

// The server name the client hello carries.
inline constexpr std::string_view kDeviceServerName = "Device";

// The verifier's description; the verification itself is OpenSSL's chain validation against
// the one anchor at the current time, with no host-name check.
struct NoServerNameVerification {
  // NoServerNameVerification { inner: ... }
  static std::string debug_text();
};

class TlsClientConfig {
 public:
  // Takes ownership of an SSL_CTX.
  explicit TlsClientConfig(ssl_ctx_st* context);
  ~TlsClientConfig();
  TlsClientConfig(TlsClientConfig&&) noexcept;
  TlsClientConfig& operator=(TlsClientConfig&&) noexcept;

  ssl_ctx_st* native() const { return context_; }
  // Gives the SSL_CTX to the caller, who then frees it; this object is left empty.
  ssl_ctx_st* release();

 private:
  ssl_ctx_st* context_ = nullptr;
};

// Builds the configuration; fails with
//   Tls              the root or host certificate does not parse, or the key does not fit
//                    the certificate (or is of a kind OpenSSL cannot use);
//   PemParseFailed   `host_private_key` holds no readable private-key section (RSA PRIVATE
//                    KEY, PRIVATE KEY or EC PRIVATE KEY; other sections are skipped);
//   TlsBuilderFailed the certificate store cannot be made.
// Certificates and keys are read from memory only.
Result<TlsClientConfig> create_client_config(const PairingFile& pairing);
Result<TlsClientConfig> create_client_config(std::span<const std::uint8_t> root_certificate_der,
                                             std::span<const std::uint8_t> host_certificate_der,
                                             std::span<const std::uint8_t> host_private_key_pem);

}  // namespace mobrix
