// The embedded front end: a read-only table of brotli streams keyed by path, the script hashes
// that the page's security policy admits, and the serving rules the host applies to requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct AssetEntry {
  std::string_view key;                // "/index.html", "/fonts/fonts.css", ...
  std::span<const std::uint8_t> data;  // one complete brotli stream
};

enum class CspHashKind { kScript, kStyle };

struct CspHash {
  std::string_view value;  // "'sha256-<44 base64 characters>'"
  CspHashKind kind = CspHashKind::kScript;
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;
};

// What the host asks of the front end's files. Implementations must be safe to call from any
// thread at once (the web view asks from the GTK thread, tests from others).
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's bytes, freshly decompressed; nullopt for an unknown key or a damaged stream.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  virtual std::span<const AssetEntry> entries() const = 0;
  // The script hashes for every page, then `page`'s own entries.
  virtual std::vector<CspHash> csp_hashes(std::string_view page) const = 0;
};

// The table generated at build time. `slots` is a perfect hash over the keys: slot
// `asset_key_hash(key, seed) % slots.size()` holds the index of the only entry that can match
// (or -1). All spans point at constants that outlive the table.
class AssetTable final : public AssetProvider {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::int16_t> slots,
             std::uint32_t seed, std::span<const CspHash> global_hashes,
             std::span<const PageHashes> page_hashes);

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::span<const AssetEntry> entries() const override { return entries_; }
  std::vector<CspHash> csp_hashes(std::string_view page) const override;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::int16_t> slots_;
  std::uint32_t seed_;
  std::span<const CspHash> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// FNV-1a over the key's bytes, started from `seed`, with a mixing finaliser; the build-time
// generator uses the same.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed);

// Decompresses one whole brotli stream; nullopt when it is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// A served file, as the asset server answers the web view.
struct ServedAsset {
  std::string key;  // the entry that answered, e.g. "/index.html"
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::optional<std::string> csp;  // Content-Security-Policy header, on ".html" files only
};

// Resolves a request path (query, fragment, one leading and one trailing "/" dropped; empty is
// "index.html"), tries "/p", "/p.html", "/p/index.html", then "/index.html". nullopt when even
// the page is missing.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view configured_csp,
                                       std::string_view request_path);

// The MIME type for a served key: by extension where the host's table lists it, else sniffed
// from the content.
std::string mime_type_for(std::string_view key, std::span<const std::uint8_t> body);

// The page policy: the configured directives plus script-src/style-src with 'self', the
// nonces and the hashes, as the page is served.
std::string page_csp(std::string_view configured_csp, const std::vector<CspHash>& hashes,
                     const std::vector<std::string>& nonces = {});

}  // namespace host
