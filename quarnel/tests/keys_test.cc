#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "fake_phone.h"
#include "message_devices/adb_keys.h"

namespace quarnel {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Debian's `adb keygen` writes the reference pair: the private key and its public-key text.
class AdbKeygen : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string adb = ADB_PROGRAM;
    if (adb.empty() || adb.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no adb program";
    const std::string cmd = "HOME='" + dir_.path() + "' '" + adb + "' keygen '" +
                            dir_.file("adbkey") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  testing::TempDir dir_;
};

TEST_F(AdbKeygen, PublicKeyTextMatchesAdbs) {
  auto key = read_private_key(dir_.file("adbkey"));
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_TRUE(key->has_value());
  auto text = encode_android_public_key(**key);
  ASSERT_TRUE(text) << text.error().display();
  const std::string reference = slurp(dir_.file("adbkey.pub"));
  const std::string reference_b64 = reference.substr(0, reference.find(' '));
  ASSERT_EQ(reference_b64.size(), 700u);
  EXPECT_EQ(text->substr(0, 700), reference_b64);
  EXPECT_EQ(text->substr(700), " Quarnel@4.0.0");
  EXPECT_EQ((*text)[699], '=');
}

TEST_F(AdbKeygen, SignatureVerifiesAsPkcs1Sha1OverTheToken) {
  auto key = read_private_key(dir_.file("adbkey"));
  ASSERT_TRUE(key && key->has_value());
  std::vector<uint8_t> token(20);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 13);
  auto signature = (*key)->sign_token(token);
  ASSERT_TRUE(signature) << signature.error().display();
  ASSERT_EQ(signature->size(), 256u);

  // Check with OpenSSL's own verification, independent of our signing call.
  std::string pem = slurp(dir_.file("adbkey"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  EXPECT_EQ(EVP_PKEY_verify(ctx, signature->data(), signature->size(), token.data(), token.size()),
            1);
  token[0] ^= 1;
  EXPECT_NE(EVP_PKEY_verify(ctx, signature->data(), signature->size(), token.data(), token.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

TEST(HostKey, TokenMustBeTwentyBytes) {
  auto key = RsaKey::generate();
  ASSERT_TRUE(key);
  auto r = key->sign_token(std::vector<uint8_t>(19));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ADBError::Kind::RSAError);
  EXPECT_EQ(r.error().display(), "input must be hashed");
}

TEST(HostKey, GeneratedKeyRoundTripsThroughPkcs8) {
  auto key = RsaKey::generate();
  ASSERT_TRUE(key);
  auto pem = key->to_pkcs8_pem();
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto again = RsaKey::from_pkcs8_pem(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(*encode_android_public_key(*key), *encode_android_public_key(*again));
  auto text = encode_android_public_key(*key);
  EXPECT_EQ(text->size(), 700u + 14u);
}

TEST(HostKey, FileCases) {
  testing::TempDir dir;
  // Missing file: no key, no error.
  auto missing = read_private_key(dir.file("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A PKCS#1 "RSA PRIVATE KEY" file is refused.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pkcs1(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  dir.write("pkcs1", pkcs1);
  auto refused = read_private_key(dir.file("pkcs1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ADBError::Kind::RsaPkcs8Error);
  EXPECT_EQ(refused.error().display().rfind("error with pkcs8: ", 0), 0u);

  dir.write("garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto garbage = read_private_key(dir.file("garbage"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ADBError::Kind::RsaPkcs8Error);

  dir.write("binary", std::string("\xff\xfe\x00", 3));
  auto binary = read_private_key(dir.file("binary"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), ADBError::Kind::IOError);

  // A folder in place of the file is an I/O error, not "no key".
  auto folder = read_private_key(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ADBError::Kind::IOError);
  EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace quarnel
