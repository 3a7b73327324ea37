/*
 * Turns the bytes of a pairing record into a PairingFile in two stages. RawPairingFile::parse
 * reads a property list whose root must be a dictionary, matches its keys against kKeys, checks
 * the type of each known value, and then reports the first required key that never appeared;
 * unknown keys are skipped. PairingFile::from_raw rewrites the three certificates as PEM where
 * needed and decodes each one to DER, moving the other fields over as they are.
 * PairingFile::from_bytes chains both stages and logs the detailed reason before returning a
 * generic error.
 */
#include "mobrix/pairing_file.h"

#include "log.h"
#include "mobrix/plist.h"

namespace mobrix {
namespace {

// The static reference is set on the first call, so later warnings skip the lookup by name.
spdlog::logger& pairing_log() {
  static spdlog::logger& log = logger("mobrix::pairing_file");
  return log;
}

enum class Field { Data, String };
struct Known {
  std::string_view key;
  Field type;
  bool required;
};
// Each entry's position is its case number in the switch in parse, so reordering or inserting an
// entry needs the same change there.
constexpr Known kKeys[] = {
    {"DeviceCertificate", Field::Data, true}, {"HostPrivateKey", Field::Data, true},
    {"HostCertificate", Field::Data, true},   {"RootPrivateKey", Field::Data, true},
    {"RootCertificate", Field::Data, true},   {"SystemBUID", Field::String, true},
    {"HostID", Field::String, true},          {"EscrowBag", Field::Data, false},
    {"WiFiMACAddress", Field::String, true},  {"UDID", Field::String, false},
};

}  // namespace

support::expected<RawPairingFile, std::string> RawPairingFile::parse(
    std::span<const std::uint8_t> bytes) {
  // The reader refuses duplicate keys and anything after the root.
  auto root = plist::read(bytes);
  if (!root) return support::unexpected(root.error().to_string());
  const plist::Dictionary* dict = root->as_dictionary();
  if (!dict)
    return support::unexpected("invalid type: " + std::string(plist::type_name(root->type())) +
                               ", expected a dictionary");
  RawPairingFile raw;
  // Indexed like kKeys; the required-field check after the loop reads it.
  bool seen[std::size(kKeys)] = {};
  for (const auto& [key, value] : *dict) {
    std::size_t i = 0;
    while (i < std::size(kKeys) && kKeys[i].key != key) ++i;
    // Keys outside the table are ignored rather than rejected.
    if (i == std::size(kKeys)) continue;
    seen[i] = true;
    // Only key names and types go into the error: the values are keys and certificates.
    if (kKeys[i].type == Field::Data && !value.is_data())
      return support::unexpected("invalid type: " + std::string(plist::type_name(value.type())) +
                                 ", expected data for \"" + key + "\"");
    if (kKeys[i].type == Field::String && !value.is_string())
      return support::unexpected("invalid type: " + std::string(plist::type_name(value.type())) +
                                 ", expected a string for \"" + key + "\"");
    switch (i) {
      case 0: raw.device_certificate = *value.as_data(); break;
      case 1: raw.host_private_key = *value.as_data(); break;
      case 2: raw.host_certificate = *value.as_data(); break;
      case 3: raw.root_private_key = *value.as_data(); break;
      case 4: raw.root_certificate = *value.as_data(); break;
      case 5: raw.system_buid = *value.as_string(); break;
      case 6: raw.host_id = *value.as_string(); break;
      case 7: raw.escrow_bag = *value.as_data(); break;
      case 8: raw.wifi_mac_address = *value.as_string(); break;
      case 9: raw.udid = *value.as_string(); break;
    }
  }
  // Checked in table order, so with several keys absent the error names the earliest one, e.g.
  // DeviceCertificate before HostID.
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    if (kKeys[i].required && !seen[i])
      return support::unexpected("missing field \"" + std::string(kKeys[i].key) + "\"");
  return raw;
}

support::expected<PairingFile, std::string> PairingFile::from_raw(RawPairingFile raw) {
  PairingFile file;
  // Each entry binds a raw input to its output field, so both passes below treat the three
  // certificates alike.
  struct Cert {
    Bytes& in;
    Bytes& out;
  } certs[] = {{raw.device_certificate, file.device_certificate},
               {raw.host_certificate, file.host_certificate},
               {raw.root_certificate, file.root_certificate}};
  // All three are normalised to PEM before any is decoded; a decode failure then returns before
  // the other fields are moved.
  for (Cert& c : certs) c.in = ensure_pem(c.in, "CERTIFICATE");
  for (Cert& c : certs) {
    auto der = decode_pem_section(c.in, "CERTIFICATE");
    if (!der) return support::unexpected(std::move(der).error());
    c.out = std::move(*der);
  }
  // The private keys keep whatever form the record held; only the certificates are converted.
  file.host_private_key = std::move(raw.host_private_key);
  file.root_private_key = std::move(raw.root_private_key);
  file.system_buid = std::move(raw.system_buid);
  file.host_id = std::move(raw.host_id);
  file.escrow_bag = std::move(raw.escrow_bag);
  file.wifi_mac_address = std::move(raw.wifi_mac_address);
  file.udid = std::move(raw.udid);
  return file;
}

Result<PairingFile> PairingFile::from_bytes(std::span<const std::uint8_t> bytes) {
  auto raw = RawPairingFile::parse(bytes);
  if (!raw) {
    // The detailed text goes only to the log; callers see a fixed UnexpectedResponse message.
    pairing_log().warn("Unable to convert bytes to raw pairing file: {}", raw.error());
    return unexpected(
        MobrixError::unexpected_response("failed to parse raw pairing file from bytes"));
  }
  auto file = from_raw(std::move(*raw));
  if (!file) {
    pairing_log().warn("Unable to convert raw pairing file into pairing file: {}", file.error());
    return unexpected(
        MobrixError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*file);
}

}  // namespace mobrix
