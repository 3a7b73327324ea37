// Build-time tool: writes a C++ source holding the front end's files as brotli streams in a
// perfect-hash table, with the SHA-256 script hashes of the page's security policy.
//
//   sweepio_embed_assets --out FILE --namespace NS --root DIR [--scripts a.js,b.js]
//                        [--icon PNG] FILE...
// FILE paths are relative to DIR and become keys "/FILE"; files that do not exist are left out.
// Scripts are hashed in the order given, after CRLF is turned into LF.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/assets.h"  // the table's key hash, shared with the reader

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(std::string text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) +
         "'";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool is_text(const std::string& key) {
  for (const char* ext : {".html", ".css", ".js", ".json", ".svg"}) {
    std::string e(ext);
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, ns = "generated", root, icon;
  std::vector<std::string> scripts, files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out")
      out_path = next();
    else if (a == "--namespace")
      ns = next();
    else if (a == "--root")
      root = next();
    else if (a == "--scripts")
      scripts = split(next());
    else if (a == "--icon")
      icon = next();
    else
      files.push_back(a);
  }
  if (out_path.empty() || root.empty()) {
    std::cerr << "usage: sweepio_embed_assets --out FILE --namespace NS --root DIR [--scripts a,b] "
                 "[--icon PNG] FILE...\n";
    return 2;
  }

  struct Entry {
    std::string key, data;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (const auto& f : files) {
    auto content = read_file(std::filesystem::path(root) / f);
    if (!content) continue;
    std::string key = "/" + f;
    if (!seen.insert(key).second) continue;
    entries.push_back({key, compress(*content, is_text(key))});
  }
  std::vector<std::string> hashes;
  for (const auto& s : scripts) {
    auto content = read_file(std::filesystem::path(root) / s);
    if (content) hashes.push_back(script_hash(*content));
  }

  std::size_t slots = 1;
  while (slots < entries.size() * 2) slots *= 2;
  std::uint32_t seed = 0;
  std::vector<int> table;
  for (;; ++seed) {
    if (seed == 100000) {  // a crowded table: give it more room and start over
      slots *= 2;
      seed = 0;
    }
    table.assign(slots, -1);
    bool clash = false;
    for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
      auto& slot = table[host::asset_key_hash(entries[i].key, seed) % slots];
      if (slot >= 0) clash = true;
      slot = static_cast<int>(i);
    }
    if (!clash) break;
  }

  std::ostringstream out;
  out << "// Generated by sweepio_embed_assets from " << root << "; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\n#include \"host/assets.h\"\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    write_bytes(out, "kData" + std::to_string(i), entries[i].data);
  out << "\nconstexpr host::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].key << "\", std::span<const std::uint8_t>(kData" << i << ", "
        << entries[i].data.size() << ")},\n";
  }
  if (entries.empty()) out << "    {\"\", {}},\n";
  out << "};\n\nconstexpr std::int16_t kSlots[] = {";
  for (int s : table) out << s << ", ";
  out << "};\n\nconstexpr host::CspHash kScriptHashes[] = {\n";
  for (const auto& h : hashes) out << "    {\"" << h << "\", host::CspHashKind::kScript},\n";
  if (hashes.empty()) out << "    {\"\", host::CspHashKind::kScript},\n";
  out << "};\n\n// The page has no inline script or style of its own.\n"
      << "constexpr host::PageHashes kPageHashes[] = {{\"/index.html\", {}}};\n\n";
  std::string icon_bytes;
  if (!icon.empty()) {
    auto content = read_file(icon);
    if (!content) {
      std::cerr << "cannot read icon " << icon << "\n";
      return 1;
    }
    icon_bytes = *content;
  }
  write_bytes(out, "kIcon", icon_bytes);
  out << "\n}  // namespace\n\n"
      << "host::AssetTable asset_table() {\n"
      << "  return host::AssetTable(std::span(kEntries, " << entries.size() << "), kSlots, " << seed
      << "u, std::span(kScriptHashes, " << hashes.size() << "), kPageHashes);\n}\n\n"
      << "std::span<const std::uint8_t> window_icon_png() {\n"
      << "  return std::span(kIcon, " << icon_bytes.size() << ");\n}\n\n"
      << "}  // namespace " << ns << "\n";

  std::string text = out.str();
  auto old = read_file(out_path);
  if (old && *old == text) return 0;  // unchanged: keep the timestamp, skip the recompile
  std::ofstream file(out_path, std::ios::binary);
  file << text;
  return file ? 0 : 1;
}
