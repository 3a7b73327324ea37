/*
 * Turns OpenSSL failures into the device link's debug texts and I/O errors. Every function that
 * reads OpenSSL's per-thread error queue also empties it. This keeps stale entries from attaching
 * to later, unrelated failures.
 */
#include "openssl_error.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <asio/ssl/error.hpp>

namespace mobrix {

std::string openssl_error_debug(std::string_view context) {
  std::string out = "OpenSsl { ";
  if (!context.empty()) out += "context: " + debug_quoted(context) + ", ";
  out += "errors: [";
  bool first = true;
  // Loops until ERR_get_error returns 0, draining the queue. An empty queue gives "errors: []".
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!first) out += ", ";
    out += debug_quoted(buffer);
    first = false;
  }
  out += "] }";
  return out;
}

std::string pem_error_debug(unsigned long code) {
  // Only the reason part of the code is compared; the library part is ignored.
  switch (ERR_GET_REASON(code)) {
    case PEM_R_BAD_END_LINE:
    case PEM_R_SHORT_HEADER: return "MissingSectionEnd";
    case PEM_R_BAD_BASE64_DECODE: return "Base64Decode(\"bad base64 in section\")";
    default: {
      const char* reason = ERR_reason_error_string(code);
      return "Other(" + debug_quoted(reason ? reason : "unknown PEM error") + ")";
    }
  }
}

IoError tls_io_error(const std::error_code& ec, const ssl_st* ssl) {
  // Anything outside asio's SSL category, except truncation, is a transport error. It keeps its
  // own I/O form, and OpenSSL's queue is still cleared.
  if (ec.category() != asio::error::get_ssl_category() &&
      ec != asio::ssl::error::stream_truncated) {
    ERR_clear_error();
    return IoError::from_error_code(ec);
  }
  std::string inner = "Tls { reason: ";
  if (ec == asio::ssl::error::stream_truncated) {
    inner += debug_quoted("peer closed the connection without close_notify");
  } else {
    // For asio's SSL category, the error value is looked up as an OpenSSL code. When OpenSSL has
    // no reason text, asio's message is used instead.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    inner += debug_quoted(reason ? reason : ec.message());
  }
  if (ssl) {
    // The verify result is added only when it is not X509_V_OK, so a certificate rejection is
    // named alongside the handshake reason.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      inner += ", verify: " + debug_quoted(X509_verify_cert_error_string(verify));
    }
  }
  inner += " }";
  ERR_clear_error();
  return IoError::custom_debug(IoErrorKind::InvalidData, std::move(inner));
}

}  // namespace mobrix
