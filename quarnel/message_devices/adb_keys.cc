/*
 * Holds the host's RSA key behind an opaque pointer and turns it into the forms ADB needs: a
 * signature over the phone's 20-byte AUTH token, the 524-byte Android public-key record in base64,
 * and PKCS#8 PEM text. read_private_key gives nothing for a missing file, so the caller can fall
 * back to generate(). OpenSSL failures become ADBError values carrying OpenSSL's error text, and
 * the error queue is cleared after each one. read_private_key wipes the buffers that held the key
 * text.
 */
#include "message_devices/adb_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/utf8.h"

namespace quarnel {
namespace {

// pkey_ is stored as void*; every use goes through this cast back to EVP_PKEY*.
EVP_PKEY* pk(void* p) { return static_cast<EVP_PKEY*>(p); }

// OpenSSL's text for its most recent error, emptying its queue.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  // An empty queue (code 0) keeps the caller's fallback text, e.g. "key generation failed".
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  // Queued entries that were not reported are dropped, so they cannot surface in a later,
  // unrelated failure.
  ERR_clear_error();
  return text;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Writes a little-endian u32 into a slot that must already exist: `out` is sized beforehand (524
// bytes for the key record) and is never grown.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Low `size` bytes of `b`, least significant first, zero-filled above.
bool put_le(std::vector<uint8_t>& out, size_t at, const BIGNUM* b, size_t size) {
  const int bytes = BN_num_bytes(b);
  // A value that fits is zero-padded on its high side to exactly `size` bytes; e.g. a 2048-bit
  // modulus fills all 256 bytes.
  if (static_cast<size_t>(bytes) <= size)
    return BN_bn2lebinpad(b, out.data() + at, static_cast<int>(size)) == static_cast<int>(size);
  // Too wide for the slot: the whole value is converted, and only its low `size` bytes are copied.
  std::vector<uint8_t> full(bytes);
  if (BN_bn2lebinpad(b, full.data(), bytes) != bytes) return false;
  std::copy(full.begin(), full.begin() + static_cast<long>(size),
            out.begin() + static_cast<long>(at));
  return true;
}

}  // namespace

// The moved-from key is left null, so its destructor frees nothing.
RsaKey::RsaKey(RsaKey&& other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  // Swapping hands this object's previous key to `other`, which frees it when it is destroyed.
  std::swap(pkey_, other.pkey_);
  return *this;
}
RsaKey::~RsaKey() {
  if (pkey_) EVP_PKEY_free(pk(pkey_));
}

Result<RsaKey> RsaKey::generate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return fail(ADBError::rsa(openssl_error("key generation failed")));
  return RsaKey(key);
}

Result<RsaKey> RsaKey::from_pkcs8_pem(std::string_view pem) {
  // A read-only memory BIO over the caller's text; only the first PEM block in it is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail(ADBError::rsa_pkcs8(openssl_error("out of memory")));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
    return fail(ADBError::rsa_pkcs8(openssl_error("no PEM block")));
  // The label is copied before the strings OpenSSL allocated are freed; the DER bytes stay owned
  // by `der` on every return path below.
  std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(
      data, [](unsigned char* p) { OPENSSL_clear_free(p, 0); });
  // An exact match is required, so "RSA PRIVATE KEY" (PKCS#1) and "ENCRYPTED PRIVATE KEY" blocks
  // are refused here.
  if (label != "PRIVATE KEY")
    return fail(ADBError::rsa_pkcs8("PEM label is \"" + label + "\", expected \"PRIVATE KEY\""));
  const unsigned char* cursor = der.get();
  // d2i advances `cursor`, so it is kept apart from the owning `der` pointer.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
  if (!info) return fail(ADBError::rsa_pkcs8(openssl_error("not a PKCS#8 private key")));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return fail(ADBError::rsa_pkcs8(openssl_error("unreadable PKCS#8 private key")));
  // A key of any other algorithm, RSA-PSS included, is freed and refused.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return fail(ADBError::rsa_pkcs8("the PKCS#8 key is not an RSA key"));
  }
  return RsaKey(key);
}

Result<std::vector<uint8_t>> RsaKey::sign_token(std::span<const uint8_t> token) const {
  // 20 bytes is the SHA-1 digest size; the token is signed as that digest.
  if (token.size() != 20) return fail(ADBError::rsa("input must be hashed"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(pk(pkey_), nullptr), &EVP_PKEY_CTX_free);
  // With SHA-1 set as the signature digest, the 20 bytes are wrapped in SHA-1's DigestInfo before
  // PKCS#1 v1.5 padding.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0)
    return fail(ADBError::rsa(openssl_error("cannot set up signing")));
  size_t length = 0;
  // The first call only asks for the signature size (256 bytes for a 2048-bit key). The second
  // call writes the signature, and the vector is trimmed to the length actually written.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, token.data(), token.size()) <= 0)
    return fail(ADBError::rsa(openssl_error("signing failed")));
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, token.data(), token.size()) <= 0)
    return fail(ADBError::rsa(openssl_error("signing failed")));
  signature.resize(length);
  return signature;
}

Result<std::string> RsaKey::to_pkcs8_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase are given, so the output is the unencrypted "PRIVATE KEY" form
  // that from_pkcs8_pem reads back.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pk(pkey_), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1)
    return fail(ADBError::rsa_pkcs8(openssl_error("cannot write the key")));
  char* data = nullptr;
  // The pointer refers into the BIO's own memory, so the bytes are copied into the string before
  // the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Result<std::string> encode_android_public_key(const RsaKey& key) {
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Both getters allocate new BIGNUMs. On failure, whatever was allocated is freed (BN_free
  // accepts null) and the queue is cleared.
  if (EVP_PKEY_get_bn_param(pk(key.pkey_), OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1 ||
      EVP_PKEY_get_bn_param(pk(key.pkey_), OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    BN_free(n_raw);
    BN_free(e_raw);
    ERR_clear_error();
    return fail(ADBError::conversion());
  }
  Bn n(n_raw), e(e_raw);
  // The record has a single u32 slot for the exponent; 65537 fits.
  if (BN_num_bits(e.get()) > 32) return fail(ADBError::conversion());
  const uint32_t exponent = static_cast<uint32_t>(BN_get_word(e.get()));

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn r(BN_new()), rr(BN_new()), two32(BN_new()), n_low(BN_new()), inverse(BN_new()),
      n0inv(BN_new());
  if (!ctx || !r || !rr || !two32 || !n_low || !inverse || !n0inv)
    return fail(ADBError::conversion());
  // rr = (2^2048)^2 mod n
  if (!BN_set_bit(r.get(), 2048) || !BN_mod_sqr(rr.get(), r.get(), n.get(), ctx.get()))
    return fail(ADBError::conversion());
  // n0inv = 2^32 - (n mod 2^32)^-1 mod 2^32; no inverse exists for an even modulus.
  if (!BN_set_bit(two32.get(), 32) || !BN_nnmod(n_low.get(), n.get(), two32.get(), ctx.get()) ||
      !BN_mod_inverse(inverse.get(), n_low.get(), two32.get(), ctx.get()) ||
      !BN_sub(n0inv.get(), two32.get(), inverse.get())) {
    ERR_clear_error();
    return fail(ADBError::conversion());
  }
  // For an odd n the inverse lies in 1..2^32-1, so n0inv does too; this only guards the u32 slot.
  if (BN_num_bits(n0inv.get()) > 32) return fail(ADBError::conversion());

  // Layout: offset 0 word count, 4 n0inv, 8 modulus (256 bytes), 264 R^2 mod n (256 bytes), 520
  // exponent; 4+4+256+256+4 = 524 bytes.
  std::vector<uint8_t> record(524, 0);
  // 64 u32 words cover a 2048-bit modulus.
  put_u32(record, 0, 64);
  put_u32(record, 4, static_cast<uint32_t>(BN_get_word(n0inv.get())));
  if (!put_le(record, 8, n.get(), 256) || !put_le(record, 264, rr.get(), 256))
    return fail(ADBError::conversion());
  put_u32(record, 520, exponent);

  // The base64 length of 524 bytes is 4 * ceil(524 / 3) = 4 * 175 = 700 characters, with no line
  // breaks.
  std::string text(4 * ((record.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), record.data(),
                                static_cast<int>(record.size()));
  text.resize(static_cast<size_t>(written));
  text += kPublicKeyComment;
  return text;
}

Result<std::optional<RsaKey>> read_private_key(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: the empty optional lets the caller generate a throw-away
    // key.
    if (errno == ENOENT) return std::optional<RsaKey>();
    return fail(ADBError::io(IoError::from_errno(errno)));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // errno is saved before close(), which may overwrite it.
    const int e = errno;
    ::close(fd);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return fail(ADBError::io(IoError::from_errno(e)));
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // Content that is not UTF-8 is refused as invalid data before any PEM parsing.
  const bool utf8 = support::check_utf8(text).valid;
  auto key =
      utf8 ? RsaKey::from_pkcs8_pem(text)
           : fail(ADBError::io(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  // The collected text is wiped whether parsing succeeded or not, before the result is examined.
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return fail(key.error());
  return std::optional<RsaKey>(std::move(*key));
}

}  // namespace quarnel
