/*
 * Serves the embedded front end from a generated table: a key is hashed to one slot, checked
 * against the entry found there, and its brotli stream is decompressed whole. `serve_asset` turns
 * a request path into candidate keys, takes the first that the provider answers, and gives it a
 * MIME type from its extension or its leading bytes. For ".html" keys it also builds the page
 * policy by parsing the configured directives and merging `'self'`, nonces and the page's hashes
 * into script-src and style-src. The table holds only spans, so every call reads shared constants
 * and keeps no state of its own.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace host {

std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  // The seed is folded into the starting value, so the same key gives a different hash, and a
  // different slot, for each seed the generator tries.
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  // FNV's low bits depend only on the inputs' low bits; the finaliser spreads the high ones
  // down so that a slot index (the low bits) changes with the seed.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kChunk = 4096;
  // The decoder is destroyed on every path that follows, including the damaged and truncated ones.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Reserving the compressed size is only a lower bound; the output grows chunk by chunk.
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> input{};
  std::array<std::uint8_t, kChunk> output{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  // Kept outside the loop: when the decoder asks for more output instead, the unread input must
  // stay where it was for the next call.
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = input.data();
  while (true) {
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The decoder still wants input but the stream is used up, so `result` stays
      // NEEDS_MORE_INPUT and the check below fails. An empty stream ends here at once.
      if (offset == stream.size()) break;  // truncated stream
      std::size_t n = std::min(kChunk, stream.size() - offset);
      std::memcpy(input.data(), stream.data() + offset, n);
      offset += n;
      avail_in = n;
      next_in = input.data();
    }
    std::size_t avail_out = kChunk;
    std::uint8_t* next_out = output.data();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Whatever the decoder wrote this round is kept, even on error; it is thrown away with `out`
    // when `ok` is false.
    out.insert(out.end(), output.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Bytes after the end of the stream make it as damaged as a short one.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && offset == stream.size();
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::int16_t> slots,
                       std::uint32_t seed, std::span<const CspHash> global_hashes,
                       std::span<const PageHashes> page_hashes)
    : entries_(entries),
      slots_(slots),
      seed_(seed),
      global_hashes_(global_hashes),
      page_hashes_(page_hashes) {}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  // Every key lands on some slot, so the key comparison below is what rejects unknown keys. For
  // example, with 8 slots a key hashing to 19 reads slot 3, and if that holds 1 the key must equal
  // entries_[1].key.
  std::int16_t index = slots_[asset_key_hash(key, seed_) % slots_.size()];
  // Guards against a -1 slot and against a table whose slots name more entries than it has.
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return std::nullopt;
  const AssetEntry& entry = entries_[static_cast<std::size_t>(index)];
  if (entry.key != key) return std::nullopt;
  return brotli_decompress(entry.data);
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view page) const {
  // The global hashes come first; then every PageHashes record for `page` is appended, so repeated
  // records for one page all count.
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& p : page_hashes_) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits "default-src 'self'; img-src data:" into two directives, each with its name as the first
// word and the rest as sources. Empty parts between semicolons are skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    bool first = true;
    while (!part.empty()) {
      auto blank = part.find_first_of(" \t");
      std::string_view word = part.substr(0, blank);
      part = blank == std::string_view::npos ? std::string_view{} : trim(part.substr(blank));
      if (first) {
        d.name = std::string(word);
        first = false;
      } else {
        d.sources.emplace_back(word);
      }
    }
    // The first occurrence of a directive counts; later repeats are ignored by browsers too.
    if (std::none_of(out.begin(), out.end(),
                     [&](const Directive& x) { return x.name == d.name; })) {
      out.push_back(std::move(d));
    }
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, std::string_view name,
                 const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  // With nothing to add the directive is left exactly as configured, not even gaining 'self'.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    // A missing directive is appended after the configured ones, so it comes last in the written
    // policy.
    policy.push_back({std::string(name), {}});
    it = policy.end() - 1;
  }
  // Sources already present are not repeated, so a configured "script-src 'self'" plus hash h
  // becomes "script-src 'self' h".
  auto add = [&](std::string source) {
    if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end()) {
      it->sources.push_back(std::move(source));
    }
  };
  add("'self'");
  for (const auto& n : nonces) add("'nonce-" + n + "'");
  for (auto h : hashes) add(std::string(h));
}

}  // namespace

std::string page_csp(std::string_view configured_csp, const std::vector<CspHash>& hashes,
                     const std::vector<std::string>& nonces) {
  auto policy = parse_policy(configured_csp);
  std::vector<std::string_view> scripts, styles;
  for (const auto& h : hashes)
    (h.kind == CspHashKind::kScript ? scripts : styles).push_back(h.value);
  add_sources(policy, "script-src", nonces, scripts);
  // Nonces apply only to scripts; style hashes go to style-src alone.
  add_sources(policy, "style-src", {}, styles);
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string mime_type_for(std::string_view key, std::span<const std::uint8_t> body) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},  {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  // The extension wins over the content. The match is case-sensitive, and ".html" precedes ".htm"
  // in the table.
  for (auto [ext, type] : kByExtension) {
    if (ends_with(key, ext)) return std::string(type);
  }
  // Only reached for extensions the table does not list; each check reads just the body's leading
  // bytes.
  if (starts_with(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(body, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with(body, "GIF8")) return "image/gif";
  if (starts_with(body, "RIFF") && body.size() >= 12 &&
      std::memcmp(body.data() + 8, "WEBP", 4) == 0) {
    return "image/webp";
  }
  if (starts_with(body, "wOF2")) return "font/woff2";
  if (starts_with(body, "wOFF")) return "font/woff";
  if (starts_with(body, "<!DOCTYPE") || starts_with(body, "<!doctype") ||
      starts_with(body, "<html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view configured_csp,
                                       std::string_view request_path) {
  std::string_view path = request_path;
  // "/docs/?x=1" becomes "docs", which is tried as "/docs", "/docs.html", "/docs/index.html" and
  // finally "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string p = path.empty() ? std::string("index.html") : std::string(path);

  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto body = assets.get(key);
    if (!body) continue;
    ServedAsset served;
    served.key = key;
    // Typed before the body is moved out below.
    served.mime_type = mime_type_for(key, *body);
    // The hashes are looked up by the key that actually answered, so a fallback to "/index.html"
    // gets that page's hashes.
    if (ends_with(key, ".html")) served.csp = page_csp(configured_csp, assets.csp_hashes(key));
    served.body = std::move(*body);
    return served;
  }
  return std::nullopt;
}

}  // namespace host
