// The host-device pairing record that usbmuxd keeps for a trusted iPhone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mobrix/error.h"

namespace mobrix {

using Bytes = std::vector<std::uint8_t>;

// The record as stored: a property-list dictionary with these keys.
struct RawPairingFile {
  Bytes device_certificate;         // "DeviceCertificate" data
  Bytes host_private_key;           // "HostPrivateKey" data
  Bytes host_certificate;           // "HostCertificate" data
  Bytes root_private_key;           // "RootPrivateKey" data
  Bytes root_certificate;           // "RootCertificate" data
  std::string system_buid;          // "SystemBUID" string
  std::string host_id;              // "HostID" string
  std::optional<Bytes> escrow_bag;  // "EscrowBag" data, optional
  std::string wifi_mac_address;     // "WiFiMACAddress" string
  std::optional<std::string> udid;  // "UDID" string, optional

  // Strict: root a dictionary, every required key present once with its type, nothing after
  // the root. The error is a text naming the fault (for logs only).
  static support::expected<RawPairingFile, std::string> parse(std::span<const std::uint8_t> bytes);
};

// The record as used: certificates as DER bytes. Owns everything; keys and certificates are
// secrets and are never logged.
struct PairingFile {
  Bytes device_certificate;  // DER
  Bytes host_private_key;    // as stored, expected PEM text
  Bytes host_certificate;    // DER
  Bytes root_private_key;    // as stored
  Bytes root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // Fails with UnexpectedResponse("failed to parse raw pairing file from bytes") or
  // UnexpectedResponse("failed to convert raw pairing file into pairing file"), logging the
  // cause at warn level to mobrix::pairing_file.
  static Result<PairingFile> from_bytes(std::span<const std::uint8_t> bytes);
  // Decodes the three certificates; the error is the PEM reader's, in its debug form.
  static support::expected<PairingFile, std::string> from_raw(RawPairingFile raw);
  bool operator==(const PairingFile&) const = default;
};

// `bytes` unchanged when it is UTF-8 text holding both "-----BEGIN" and "-----END"; else one
// PEM section labelled `label` around it (its text when it is base64-like text, with spaces,
// CR and LF removed; else its base64), in lines of 64, with no line feed after the end line.
Bytes ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label);

// The DER bytes of the first PEM section labelled `label`; other sections and text outside
// sections are passed over. The error is the reader's debug text: NoItemsFound,
// MissingSectionEnd { end_marker: [...] } or Base64Decode("...").
support::expected<Bytes, std::string> decode_pem_section(std::span<const std::uint8_t> pem,
                                                         std::string_view label);

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace mobrix
