#include "mobrix/sni.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

#include "mobrix/pairing_file.h"
#include "openssl_error.h"

namespace mobrix {
namespace {

// What a device connection needs of OpenSSL, decided here once:
//
// - Certificate strength is not ours to judge. Debian starts every context at security level
//   2, which refuses to even load the 1024-bit RSA keys and SHA-1 signatures that the pairing
//   records of older phones and hosts hold ("ee key too small", "ca md too weak"; OpenSSL 3
//   refuses SHA-1 up to level 1). The record is the sole authority here, made by the phone and
//   the host for each other, and the connection runs over the USB cable through usbmuxd. So
//   the context keeps the system's level for everything it negotiates (cipher suites, groups,
//   handshake signatures: the back end's defaults) and forgives key sizes and digests of
//   certificates only: in the security callback for our own and the peer's certificates, and
//   in the verify callback for the same three errors of the chain check.
// - SSL_OP_LEGACY_SERVER_CONNECT: OpenSSL 3 refuses servers that do not announce RFC 5746
//   secure renegotiation, which older iOS TLS stacks do not; we never renegotiate
//   (SSL_OP_NO_RENEGOTIATION), so the attack that RFC 5746 closes does not apply.
// - TLS 1.3 and 1.2, nothing older: legacy phones (iOS below 5) that speak only SSL 3 or
//   TLS 1.0 are refused by the handshake, after a warning in start_session.
// - No system CA store is ever loaded: the one anchor is the pairing record's root.

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

bool is_certificate_strength_op(int op) {
  switch (op) {
    case SSL_SECOP_EE_KEY:
    case SSL_SECOP_CA_KEY:
    case SSL_SECOP_CA_MD:
    case SSL_SECOP_PEER_EE_KEY:
    case SSL_SECOP_PEER_CA_KEY:
    case SSL_SECOP_PEER_CA_MD: return true;
    default: return false;
  }
}

// OpenSSL's own callback, which judges by the context's security level.
SecurityCallback default_security() {
  static const SecurityCallback callback = [] {
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    SecurityCallback cb = probe ? SSL_CTX_get_security_callback(probe) : nullptr;
    SSL_CTX_free(probe);
    return cb;
  }();
  return callback;
}

int security_callback(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                      void* ex) {
  if (is_certificate_strength_op(op)) return 1;
  SecurityCallback fallback = default_security();
  return fallback ? fallback(ssl, ctx, op, bits, nid, other, ex) : 0;
}

// Runs for every certificate of the chain, possibly several times: answers from the error alone.
int verify_callback(int ok, X509_STORE_CTX* store) noexcept {
  if (ok) return 1;
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK: X509_STORE_CTX_set_error(store, X509_V_OK); return 1;
    default: return 0;
  }
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<X509, X509Free> parse_der_certificate(std::span<const std::uint8_t> der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Bytes after the certificate mean it is not one certificate.
  if (cert && p != der.data() + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return std::unique_ptr<X509, X509Free>(cert);
}

bool is_private_key_label(std::string_view name) {
  return name == "RSA PRIVATE KEY" || name == "PRIVATE KEY" || name == "EC PRIVATE KEY";
}

// The section's DER as a key. The label names the key type of PKCS#1 and SEC1 sections, and a
// decoder told the type is several times faster than OpenSSL's guessing one (most of the cost
// of building a configuration); a section that does not decode as its label says still gets
// the guessing decoder, so what is accepted does not change.
EVP_PKEY* decode_private_key(std::string_view label, const unsigned char* der, long length) {
  int type = label == "RSA PRIVATE KEY"  ? EVP_PKEY_RSA
             : label == "EC PRIVATE KEY" ? EVP_PKEY_EC
                                         : 0;
  if (type != 0) {
    const unsigned char* p = der;
    if (EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, length)) return key;
    ERR_clear_error();
  }
  const unsigned char* p = der;
  return d2i_AutoPrivateKey(nullptr, &p, length);
}

// The first private-key section of the PEM text, decoded. A text with no such section, or with
// a broken section before it, is a PEM error; a section whose DER is no usable key is a TLS
// error (OpenSSL refuses the key, as it would refuse a key of the wrong kind).
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> read_private_key(std::span<const std::uint8_t> pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return unexpected(MobrixError::library(MobrixError::Kind::PemParseFailed, "NoItemsFound"));
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return unexpected(MobrixError::library(MobrixError::Kind::Tls, openssl_error_debug()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (!PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, PEM_FLAG_EAY_COMPATIBLE)) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        return unexpected(MobrixError::library(MobrixError::Kind::PemParseFailed, "NoItemsFound"));
      }
      return unexpected(
          MobrixError::library(MobrixError::Kind::PemParseFailed, pem_error_debug(e)));
    }
    std::string label(name);
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (!is_private_key_label(label)) {
      OPENSSL_clear_free(data, static_cast<std::size_t>(length));
      continue;
    }
    EVP_PKEY* key = decode_private_key(label, data, length);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    if (!key) {
      return unexpected(MobrixError::library(MobrixError::Kind::Tls, openssl_error_debug()));
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
  }
}

}  // namespace

std::string NoServerNameVerification::debug_text() {
  return "NoServerNameVerification { inner: X509Verifier { anchors: 1, host_check: false } }";
}

TlsClientConfig::TlsClientConfig(ssl_ctx_st* context) : context_(context) {}
TlsClientConfig::~TlsClientConfig() {
  if (context_) SSL_CTX_free(context_);
}
TlsClientConfig::TlsClientConfig(TlsClientConfig&& other) noexcept : context_(other.release()) {}
TlsClientConfig& TlsClientConfig::operator=(TlsClientConfig&& other) noexcept {
  if (this != &other) {
    if (context_) SSL_CTX_free(context_);
    context_ = other.release();
  }
  return *this;
}
ssl_ctx_st* TlsClientConfig::release() {
  ssl_ctx_st* c = context_;
  context_ = nullptr;
  return c;
}

Result<TlsClientConfig> create_client_config(const PairingFile& pairing) {
  return create_client_config(pairing.root_certificate, pairing.host_certificate,
                              pairing.host_private_key);
}

Result<TlsClientConfig> create_client_config(std::span<const std::uint8_t> root_certificate_der,
                                             std::span<const std::uint8_t> host_certificate_der,
                                             std::span<const std::uint8_t> host_private_key_pem) {
  using Kind = MobrixError::Kind;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug()));
  // Before any certificate is loaded, since loading checks the level.
  SSL_CTX_set_security_callback(ctx.get(), security_callback);
  if (!SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION)) {
    return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug()));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_RENEGOTIATION);

  // 1. The trust store: exactly the pairing's root.
  auto root = parse_der_certificate(root_certificate_der);
  if (!root)
    return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug("root certificate")));
  X509_STORE* store = X509_STORE_new();
  if (!store)
    return unexpected(MobrixError::library(Kind::TlsBuilderFailed, openssl_error_debug()));
  if (!X509_STORE_add_cert(store, root.get())) {
    X509_STORE_free(store);
    return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug("root certificate")));
  }
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns the store from here

  // 2. The host key, from PEM text in memory.
  auto key = read_private_key(host_private_key_pem);
  if (!key) return unexpected(std::move(key.error()));

  // 3. Client authentication: the chain [host certificate] and its key.
  auto host = parse_der_certificate(host_certificate_der);
  if (!host)
    return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug("host certificate")));
  if (SSL_CTX_use_certificate(ctx.get(), host.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return unexpected(MobrixError::library(Kind::Tls, openssl_error_debug()));
  }

  // 4./5. The verifier: OpenSSL's chain validation against the store at the current time. No
  // host name is ever set on the verify parameters, so the name is never checked, which is
  // all that NoServerNameVerification forgives.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_callback);
  ERR_clear_error();
  return TlsClientConfig(ctx.release());
}

}  // namespace mobrix
