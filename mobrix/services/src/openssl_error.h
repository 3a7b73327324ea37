// The one place where OpenSSL's errors become the device link's texts.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "mobrix/error.h"

struct ssl_st;

namespace mobrix {

// Drains this thread's OpenSSL error queue into one debug text:
//   OpenSsl { context: "host certificate", errors: ["error:0A00018F:SSL routines::ee key too
//   small"] }
std::string openssl_error_debug(std::string_view context = {});

// A PEM reader failure (an ERR code from the PEM library) in the reader-error form:
// MissingSectionEnd, Base64Decode("..."), Other("...").
std::string pem_error_debug(unsigned long code);

// The I/O error of a failed TLS operation: errors of asio's SSL category become
// Custom { kind: InvalidData, error: Tls { reason: "...", verify: "..." } }, naming the
// certificate-verification failure when there was one; transport errors stay what they are.
IoError tls_io_error(const std::error_code& ec, const ssl_st* ssl);

}  // namespace mobrix
