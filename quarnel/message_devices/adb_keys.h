// The host's RSA key for ADB authentication: read from a PKCS#8 PEM file ("PRIVATE KEY"),
// signing of the phone's AUTH token, and the Android public-key text form that the phone
// stores in its list of trusted hosts. The key never leaves memory and is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

class RsaKey {
 public:
  // A new 2048-bit key with exponent 65537 (RSAError on failure).
  static Result<RsaKey> generate();
  // A PEM text whose label is exactly "PRIVATE KEY" holding a PKCS#8 RSA key (RsaPkcs8Error).
  static Result<RsaKey> from_pkcs8_pem(std::string_view pem);

  RsaKey(RsaKey&& other) noexcept;
  RsaKey& operator=(RsaKey&& other) noexcept;
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  ~RsaKey();

  // PKCS#1 v1.5 signature with the token standing in as a SHA-1 digest (not hashed again).
  // A token that is not 20 bytes fails with RSAError "input must be hashed".
  Result<std::vector<uint8_t>> sign_token(std::span<const uint8_t> token) const;

  // The PEM text of the key (PKCS#8), for tests and tools that save a key.
  Result<std::string> to_pkcs8_pem() const;

 private:
  friend Result<std::string> encode_android_public_key(const RsaKey& key);
  explicit RsaKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;  // EVP_PKEY*, owned
};

// The key comment after the base64 record.
inline constexpr std::string_view kPublicKeyComment = " Quarnel@4.0.0";

// base64 of the 524-byte record (word count 64, n0inv, modulus, R^2 mod n, exponent; all
// little-endian) followed by " Quarnel@4.0.0". ConversionError for a key that has no such form.
Result<std::string> encode_android_public_key(const RsaKey& key);

// The key in `path`; nothing when the file does not exist; IOError when it cannot be read or is
// not UTF-8; RsaPkcs8Error when it is not a PKCS#8 "PRIVATE KEY".
Result<std::optional<RsaKey>> read_private_key(const std::string& path);

}  // namespace quarnel
