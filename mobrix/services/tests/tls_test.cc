// TLS with the pairing record against the fake iPhone: who is trusted, which protocol versions
// meet, and how configuration faults are reported before any TLS byte is sent.
#include "mobrix/tls.h"

#include <gtest/gtest.h>

#include <string>

#include "device_socket.h"
#include "fake_iphone_process.h"
#include "mobrix/pairing_file.h"
#include "mobrix/services/lockdown.h"
#include "mobrix/services/service.h"
#include "mobrix/services/springboardservices.h"
#include "mobrix/sni.h"

namespace mobrix {
namespace {

using testing::FakeIphone;
using testing::LogCapture;
using testing::Runner;

struct Lockdown {
  Runner runner;
  UsbmuxdProvider provider;
  std::optional<LockdownClient> client;
  PairingFile pairing;
  explicit Lockdown(const FakeIphone& fake) : provider(fake.provider()) {
    auto c = runner.run(LockdownClient::connect(provider));
    if (!c) throw std::runtime_error(c.error().debug_text());
    client.emplace(std::move(*c));
    auto p = runner.run(provider.get_pairing_file());
    if (!p) throw std::runtime_error(p.error().debug_text());
    pairing = std::move(*p);
  }
  ~Lockdown() { client.reset(); }
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}
void refused_phone_certificate(std::vector<std::string> args);

TEST(TlsSession, NegotiatesTheVersionThePhoneOffersWithServerNameDevice) {
  for (const char* version : {"1.2", "1.3", "any"}) {
    FakeIphone fake({"--tls", version});
    Runner runner;
    auto provider = fake.provider();
    auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
    ASSERT_TRUE(client) << version << ": " << client.error().debug_text();
    auto icon = runner.run(client->get_icon_png_data("com.example.maps5"));
    ASSERT_TRUE(icon) << version << ": " << icon.error().debug_text();
    fake.wait_for(
        [&](const std::vector<nlohmann::json>&) { return fake.events("tls").size() >= 2; });
    auto tls = fake.events("tls");
    ASSERT_EQ(tls.size(), 2u) << version;
    for (auto& e : tls) {
      EXPECT_TRUE(e["ok"].get<bool>());
      EXPECT_EQ(e["sni"], "Device");
      EXPECT_EQ(e["version"], std::string(version) == "1.2" ? "TLSv1.2" : "TLSv1.3") << version;
    }
  }
}

TEST(TlsSession, PhoneCertificateFromAnotherRootIsRefusedAndLeavesNoSocket) {
  // Forgiving weak keys and digests of pairing certificates forgives nothing else.
  for (auto args : {std::vector<std::string>{"--wrong-device-cert"},
                    std::vector<std::string>{"--wrong-device-cert", "--weak-certs"}}) {
    SCOPED_TRACE(args.size() == 1 ? "strong" : "weak");
    refused_phone_certificate(args);
  }
}

void refused_phone_certificate(std::vector<std::string> args) {
  FakeIphone fake(args);
  Lockdown l(fake);
  auto session = l.runner.run(l.client->start_session(l.pairing));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), MobrixError::Kind::Socket);
  std::string text = session.error().debug_text();
  EXPECT_TRUE(contains(text, "Socket(Custom { kind: InvalidData, error: Tls {")) << text;
  EXPECT_TRUE(contains(text, "certificate verify failed")) << text;
  EXPECT_FALSE(l.client->connection().has_socket());
  auto later = l.runner.run(l.client->get_value("DeviceName", std::nullopt));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().debug_text(), "NoEstablishedConnection");
}

TEST(TlsSession, PhoneRefusingTheHostCertificateFailsTheConnection) {
  // With TLS 1.2 the refusal ends the handshake; with TLS 1.3 it arrives with the first read.
  for (const char* version : {"1.2", "1.3"}) {
    FakeIphone fake({"--reject-host-cert", "--tls", version});
    Runner runner;
    auto provider = fake.provider();
    auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
    ASSERT_FALSE(client) << version;
    EXPECT_EQ(client.error().kind(), MobrixError::Kind::Socket) << client.error().debug_text();
    // The phone notes its refusal after sending it.
    fake.wait_for([&](const std::vector<nlohmann::json>&) {
      return !fake.events("tls", "lockdown").empty();
    });
    auto tls = fake.events("tls", "lockdown");
    ASSERT_EQ(tls.size(), 1u) << version;
    EXPECT_FALSE(tls[0]["ok"].get<bool>()) << version;
  }
}

TEST(TlsSession, LegacyPhoneWarnsAndFailsOnItsOldProtocol) {
  FakeIphone fake({"--product-version", "4.3.5", "--tls", "legacy"});
  Lockdown l(fake);
  LogCapture warnings("mobrix");
  auto session = l.runner.run(l.client->start_session(l.pairing));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), MobrixError::Kind::Socket) << session.error().debug_text();
  EXPECT_EQ(warnings.count(spdlog::level::warn), 1u);
}

TEST(TlsSession, CurrentPhoneOnOldProtocolIsRefusedWithoutWarning) {
  FakeIphone fake({"--tls", "legacy"});
  Lockdown l(fake);
  LogCapture warnings("mobrix");
  auto session = l.runner.run(l.client->start_session(l.pairing));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), MobrixError::Kind::Socket);
  EXPECT_EQ(warnings.count(spdlog::level::warn), 0u);
}

TEST(TlsSession, AcceptsTheRecordFormsRealPhonesHold) {
  // Old records: 1024-bit RSA and SHA-1; PKCS#8 keys; binary records; bare DER certificates.
  for (auto args :
       {std::vector<std::string>{"--weak-certs"}, std::vector<std::string>{"--key-form", "pkcs8"},
        std::vector<std::string>{"--pair-record-form", "binary", "--cert-form", "der"},
        std::vector<std::string>{"--weak-certs", "--tls", "1.2"}}) {
    FakeIphone fake(args);
    Runner runner;
    auto provider = fake.provider();
    auto client = runner.run(MobrixService::connect<SpringboardServicesClient>(provider));
    ASSERT_TRUE(client) << args[0] << ": " << client.error().debug_text();
    auto icon = runner.run(client->get_icon_png_data("com.example.chess3"));
    ASSERT_TRUE(icon) << args[0] << ": " << icon.error().debug_text();
  }
}

TEST(TlsSession, KeptPlainWhenTheKeyIsNotPem) {
  FakeIphone fake;
  Lockdown l(fake);
  // The record's key as DER bytes: no PEM section at all.
  auto& key = l.pairing.host_private_key;
  std::string pem(key.begin(), key.end());
  l.pairing.host_private_key = {0x30, 0x82, 0x04, 0xa4, 0x02, 0x01, 0x00};
  auto tls = l.runner.run(start_session(l.client->connection(), l.pairing, false));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().debug_text(), "PemParseFailed(NoItemsFound)");
  EXPECT_TRUE(fake.events("tls").empty()) << "no TLS byte was sent";
  auto value = l.runner.run(l.client->get_value("DeviceName", std::nullopt));
  ASSERT_TRUE(value) << "the connection keeps its plain socket: " << value.error().debug_text();
}

TEST(TlsSession, WithoutSocketFails) {
  FakeIphone fake;
  Lockdown l(fake);
  auto socket = l.client->connection().take_socket();
  auto tls = l.runner.run(start_session(l.client->connection(), l.pairing, false));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().debug_text(), "NoEstablishedConnection");
}

class ClientConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeIphone();
    auto pem_to_der = [](const std::vector<std::uint8_t>& pem) {
      auto der = decode_pem_section(pem, "CERTIFICATE");
      if (!der) throw std::runtime_error(der.error());
      return *der;
    };
    root_ = pem_to_der(fake_->read_pairing_file("-root.pem"));
    host_ = pem_to_der(fake_->read_pairing_file("-host.pem"));
    device_ = pem_to_der(fake_->read_pairing_file("-device.pem"));
    host_key_ = fake_->read_pairing_file("-host.key");
    device_key_ = fake_->read_pairing_file("-device.key");
  }
  static void TearDownTestSuite() { delete fake_; }
  static std::string debug_of(const Result<TlsClientConfig>& r) {
    return r ? "ok" : r.error().debug_text();
  }

  static FakeIphone* fake_;
  static Bytes root_, host_, device_, host_key_, device_key_;
};
FakeIphone* ClientConfig::fake_ = nullptr;
Bytes ClientConfig::root_, ClientConfig::host_, ClientConfig::device_, ClientConfig::host_key_,
    ClientConfig::device_key_;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(ClientConfig, BuildsFromTheRecordMaterial) {
  auto config = create_client_config(root_, host_, host_key_);
  ASSERT_TRUE(config) << debug_of(config);
  EXPECT_NE(config->native(), nullptr);
}

TEST_F(ClientConfig, SkipsSectionsThatAreNoPrivateKey) {
  Bytes key = fake_->read_pairing_file("-host.pem");  // a CERTIFICATE section first
  key.push_back('\n');
  key.insert(key.end(), host_key_.begin(), host_key_.end());
  auto config = create_client_config(root_, host_, key);
  EXPECT_TRUE(config) << debug_of(config);
}

TEST_F(ClientConfig, KeyIsReadWhateverKindItsSectionNames) {
  // The label only speeds up decoding: an RSA key under another private-key label still reads.
  std::string pem(host_key_.begin(), host_key_.end());
  for (std::string label : {"PRIVATE KEY", "EC PRIVATE KEY"}) {
    std::string text = pem;
    for (std::string_view edge : {"BEGIN ", "END "}) {
      size_t at = text.find(std::string(edge) + "RSA PRIVATE KEY");
      ASSERT_NE(at, std::string::npos);
      text.replace(at + edge.size(), std::string_view("RSA PRIVATE KEY").size(), label);
    }
    auto config = create_client_config(root_, host_, text_bytes(text));
    EXPECT_TRUE(config) << label << ": " << debug_of(config);
  }
}

TEST_F(ClientConfig, FaultsGiveTheirVariants) {
  Bytes broken_key = text_bytes("-----BEGIN RSA PRIVATE KEY-----\nMIIB\n");
  Bytes bad_base64 = text_bytes("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  Bytes not_a_key = text_bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  Bytes garbage = {1, 2, 3};
  struct Case {
    const char* what;
    const Bytes& root;
    const Bytes& host;
    const Bytes& key;
    std::string_view starts;
  };
  const Case cases[] = {
      {"root is no certificate", garbage, host_, host_key_,
       "Tls(OpenSsl { context: \"root certificate\""},
      {"host is no certificate", root_, garbage, host_key_,
       "Tls(OpenSsl { context: \"host certificate\""},
      {"key does not match the certificate", root_, host_, device_key_, "Tls(OpenSsl"},
      {"key text without a section", root_, host_, garbage, "PemParseFailed(NoItemsFound)"},
      {"section without its end", root_, host_, broken_key, "PemParseFailed(MissingSectionEnd"},
      {"bad base64 in the section", root_, host_, bad_base64, "PemParseFailed("},
      {"section holding no key", root_, host_, not_a_key, "Tls(OpenSsl"},
  };
  for (const Case& c : cases) {
    auto config = create_client_config(c.root, c.host, c.key);
    ASSERT_FALSE(config) << c.what;
    std::string text = config.error().debug_text();
    EXPECT_EQ(text.substr(0, c.starts.size()), c.starts) << c.what << ": " << text;
  }
}

}  // namespace
}  // namespace mobrix
