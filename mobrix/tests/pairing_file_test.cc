#include "mobrix/pairing_file.h"

#include <gtest/gtest.h>

#include "mobrix/plist.h"
#include "test_support.h"

namespace mobrix {
namespace {

using plist::Dictionary;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const Bytes kDeviceDer{0x30, 0x03, 0x02, 0x01, 0x01};
const Bytes kHostDer{0x30, 0x03, 0x02, 0x01, 0x02};
const Bytes kRootDer{0x30, 0x03, 0x02, 0x01, 0x03};
const char kHostKey[] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

// The record as usbmuxd stores it: certificates as PEM text, or (the host's here) as DER.
Dictionary full_record() {
  return Dictionary{
      {"DeviceCertificate",
       text_bytes("-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n")},
      {"HostPrivateKey", text_bytes(kHostKey)},
      {"HostCertificate", kHostDer},
      {"RootPrivateKey",
       text_bytes("-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n")},
      {"RootCertificate",
       text_bytes("-----BEGIN CERTIFICATE-----\nMAMCAQM=\n-----END CERTIFICATE-----\n")},
      {"SystemBUID", "30142955-444094379208051516"},
      {"HostID", "HOST-ID-1"},
      {"EscrowBag", Bytes{0x01, 0x02}},
      {"WiFiMACAddress", "aa:bb:cc:dd:ee:ff"},
      {"UDID", "udid-1"},
  };
}

// full_record() as Python's plistlib writes it in binary form.
const char kFullRecordBinary[] =
    "62706c6973743030da0102030405060708090a0b0c0d0e0f10111213145f1011446576696365436572746966696361"
    "74"
    "655e486f7374507269766174654b65795f100f486f737443657274696669636174655e526f6f74507269766174654b"
    "65"
    "795f100f526f6f7443657274696669636174655a53797374656d4255494456486f7374494459457363726f77426167"
    "5e"
    "576946694d41434164647265737354554449444f103f2d2d2d2d2d424547494e2043455254494649434154452d2d2d"
    "2d"
    "2d0a4d414d434151453d0a2d2d2d2d2d454e442043455254494649434154452d2d2d2d2d0a4f103b2d2d2d2d2d4245"
    "47"
    "494e2050524956415445204b45592d2d2d2d2d0a414141410a2d2d2d2d2d454e442050524956415445204b45592d2d"
    "2d"
    "2d2d0a4530030201024f103b2d2d2d2d2d424547494e2050524956415445204b45592d2d2d2d2d0a424242420a2d2d"
    "2d"
    "2d2d454e442050524956415445204b45592d2d2d2d2d0a4f103f2d2d2d2d2d424547494e2043455254494649434154"
    "45"
    "2d2d2d2d2d0a4d414d4341514d3d0a2d2d2d2d2d454e442043455254494649434154452d2d2d2d2d0a5f101b333031"
    "34"
    "323935352d34343430393433373932303830353135313659484f53542d49442d314201025f101161613a62623a6363"
    "3a"
    "64643a65653a666656756469642d310008001d00310040005200610073007e0085008f009e00a300e5012301290167"
    "01"
    "a901c701d101d401e800000000000002010000000000000015000000000000000000000000000001ef";

Bytes xml_of(const Dictionary& d) {
  auto xml = plist::write_xml(plist::Value(d));
  EXPECT_TRUE(xml);
  return text_bytes(*xml);
}

TEST(PairingFileTest, ReadsAFullRecordAndDecodesEveryCertificate) {
  auto file = PairingFile::from_bytes(xml_of(full_record()));
  ASSERT_TRUE(file) << file.error().debug_text();
  EXPECT_EQ(file->device_certificate, kDeviceDer);
  EXPECT_EQ(file->host_certificate, kHostDer);  // DER in, the same DER out
  EXPECT_EQ(file->root_certificate, kRootDer);
  EXPECT_EQ(as_text(file->host_private_key), kHostKey);
  EXPECT_EQ(file->system_buid, "30142955-444094379208051516");
  EXPECT_EQ(file->host_id, "HOST-ID-1");
  EXPECT_EQ(file->escrow_bag, (Bytes{0x01, 0x02}));
  EXPECT_EQ(file->wifi_mac_address, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(file->udid, "udid-1");
}

TEST(PairingFileTest, BinaryAndXmlFormsGiveEqualRecords) {
  auto binary = PairingFile::from_bytes(testing::hex_bytes(kFullRecordBinary));
  auto xml = PairingFile::from_bytes(xml_of(full_record()));
  ASSERT_TRUE(binary) << binary.error().debug_text();
  ASSERT_TRUE(xml);
  EXPECT_EQ(*binary, *xml);
}

TEST(PairingFileTest, OptionalKeysMayBeMissingAndUnknownKeysAreSkipped) {
  Dictionary record = full_record();
  record.erase("EscrowBag");
  record.erase("UDID");
  record.insert("ExtraKey", Dictionary{{"Nested", plist::Array{1, Dictionary{{"x", true}}}}});
  auto file = PairingFile::from_bytes(xml_of(record));
  ASSERT_TRUE(file) << file.error().debug_text();
  EXPECT_EQ(file->escrow_bag, std::nullopt);
  EXPECT_EQ(file->udid, std::nullopt);
}

TEST(PairingFileTest, ShapeFaultsFailTheParseAndLogOneWarningWithoutSecrets) {
  auto without = [](std::string key) {
    Dictionary d = full_record();
    d.erase(key);
    return d;
  };
  auto with = [](std::string key, plist::Value v) {
    Dictionary d = full_record();
    d.insert(key, std::move(v));
    return d;
  };
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"missing WiFiMACAddress", xml_of(without("WiFiMACAddress"))},
      {"missing HostID", xml_of(without("HostID"))},
      {"certificate as a PEM string",
       xml_of(with("DeviceCertificate",
                   "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n"))},
      {"private key as a string", xml_of(with("HostPrivateKey", std::string(kHostKey)))},
      {"HostID as data", xml_of(with("HostID", Bytes{1}))},
      {"UDID as an integer", xml_of(with("UDID", 5))},
      {"root is an array", text_bytes("<plist version=\"1.0\"><array/></plist>")},
      {"not a property list", text_bytes("hello")},
      {"empty", Bytes{}},
  };
  for (const auto& [name, bytes] : cases) {
    testing::LogCapture log("mobrix::pairing_file");
    auto file = PairingFile::from_bytes(bytes);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().debug_text(),
              R"(UnexpectedResponse("failed to parse raw pairing file from bytes"))")
        << name;
    ASSERT_EQ(log.records().size(), 1u) << name;
    EXPECT_EQ(log.records()[0].level, spdlog::level::warn);
    EXPECT_TRUE(log.records()[0].text.starts_with("Unable to convert bytes to raw pairing file: "))
        << log.records()[0].text;
    EXPECT_EQ(log.records()[0].text.find("AAAA"), std::string::npos) << name;
  }
}

TEST(PairingFileTest, UndecodableCertificateFailsTheConversion) {
  Dictionary record = full_record();
  record.insert("RootCertificate",
                text_bytes("-----BEGIN CERTIFICATE-----\nM@MC\n-----END CERTIFICATE-----\n"));
  testing::LogCapture log("mobrix::pairing_file");
  auto file = PairingFile::from_bytes(xml_of(record));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().debug_text(),
            R"(UnexpectedResponse("failed to convert raw pairing file into pairing file"))");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].text.starts_with(
      "Unable to convert raw pairing file into pairing file: Base64Decode("))
      << log.records()[0].text;
}

TEST(EnsurePemTest, WrapsWhatIsNotPemYet) {
  Bytes der48(48, 0xFF), der49(49, 0xFF);
  std::string b48 = as_text(ensure_pem(der48, "CERTIFICATE"));
  EXPECT_EQ(b48,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----");
  std::string b49 = as_text(ensure_pem(der49, "CERTIFICATE"));
  EXPECT_EQ(b49, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') +
                     "\n/w==\n-----END CERTIFICATE-----");
  EXPECT_EQ(as_text(ensure_pem({}, "CERTIFICATE")),
            "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");

  // PEM text passes unchanged, even with the markers in the wrong order.
  std::string pem = "junk\n-----END X-----\n-----BEGIN X-----\n";
  EXPECT_EQ(as_text(ensure_pem(text_bytes(pem), "CERTIFICATE")), pem);

  // A BEGIN without an END is no PEM; "-" is not base64, so the bytes are encoded whole.
  std::string half = "-----BEGIN CERTIFICATE-----\nMAMC";
  EXPECT_EQ(as_text(ensure_pem(text_bytes(half), "CERTIFICATE")),
            "-----BEGIN CERTIFICATE-----\n" + base64_encode(text_bytes(half)) +
                "\n-----END CERTIFICATE-----");

  // Bare base64 text: spaces, CR and LF go, tabs stay, and the text is re-cut at 64.
  std::string body(100, 'A');
  std::string crlf = body.substr(0, 76) + "\r\n" + body.substr(76) + " \r\n";
  EXPECT_EQ(as_text(ensure_pem(text_bytes(crlf), "CERTIFICATE")),
            "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                "\n-----END CERTIFICATE-----");
  EXPECT_EQ(as_text(ensure_pem(text_bytes("AB\tCD"), "L")),
            "-----BEGIN L-----\nAB\tCD\n-----END L-----");
}

TEST(EnsurePemTest, RewrappedBase64DecodesToItsDer) {
  Bytes der(200);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  std::string b64 = base64_encode(der), lines;
  for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
  auto decoded = decode_pem_section(ensure_pem(text_bytes(lines), "CERTIFICATE"), "CERTIFICATE");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, der);
  auto from_der = decode_pem_section(ensure_pem(der, "CERTIFICATE"), "CERTIFICATE");
  ASSERT_TRUE(from_der);
  EXPECT_EQ(*from_der, der);
}

TEST(PemSectionTest, TakesTheFirstSectionWithTheLabel) {
  std::string pem =
      "Bag Attributes\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\r\nMAMC\r\nAQE=\r\n-----END CERTIFICATE-----\r\n"
      "-----BEGIN CERTIFICATE-----\nMAMCAQM=\n-----END CERTIFICATE-----\n";
  auto der = decode_pem_section(text_bytes(pem), "CERTIFICATE");
  ASSERT_TRUE(der) << der.error();
  EXPECT_EQ(*der, kDeviceDer);
  EXPECT_EQ(decode_pem_section(text_bytes("no sections"), "CERTIFICATE").error(), "NoItemsFound");
  EXPECT_EQ(decode_pem_section(text_bytes(kHostKey), "CERTIFICATE").error(), "NoItemsFound");
  EXPECT_TRUE(
      decode_pem_section(text_bytes("-----BEGIN CERTIFICATE-----\nMAMC\n"), "CERTIFICATE")
          .error()
          .starts_with("MissingSectionEnd { end_marker: [45, 45, 45, 45, 45, 69, 78, 68, 32"));
  EXPECT_TRUE(
      decode_pem_section(text_bytes("-----BEGIN CERTIFICATE-----\nM*MC\n-----END CERTIFICATE-----"),
                         "CERTIFICATE")
          .error()
          .starts_with("Base64Decode("));
}

}  // namespace
}  // namespace mobrix
