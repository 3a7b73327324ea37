/*
 * Tests the page's embedded asset table and the server built on it. Each generated entry must
 * decompress to its fixture, and lookups must match keys exactly. A damaged stream must read as
 * missing and fall back to the page. Request paths must map to keys and MIME types, and the page's
 * Content-Security-Policy must gain its script hashes. `damage` rebuilds a table over the same
 * keys with a new hash seed, so only one stream differs from the generated one.
 */
#include "host/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/process.h"

namespace test_page {
host::AssetTable asset_table();
}

namespace {

// The fixture files a table key names, with the key's leading "/" dropped.
std::filesystem::path fixtures() {
  return std::filesystem::path(testkit::source_dir()) / "host/tests/fixtures/page";
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The CSP source form of the SHA-256 of `content`. The 32 digest bytes encode to 44 base64
// characters, and with "'sha256-" and the closing quote that makes the 53 characters checked
// below.
std::string sha256_source(const std::string& content) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), len) + "'";
}

// This has no script-src, so the page's served policy gets one appended with its hashes.
const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost https://itunes.apple.com";

TEST(AssetTable, EveryEmbeddedFileDecompressesToItsSource) {
  auto table = test_page::asset_table();
  const char* files[] = {"index.html", "app.css",  "fonts/fonts.css", "app.js",
                         "stack.js",   "glass.js", "bg.jpg"};
  // The count check catches entries the table has beyond these seven files.
  ASSERT_EQ(table.entries().size(), std::size(files));
  for (const char* f : files) {
    auto got = table.get(std::string("/") + f);
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(text(*got), read(fixtures() / f)) << f;
  }
}

TEST(AssetTable, KeysMatchExactlyAndCaseSensitively) {
  auto table = test_page::asset_table();
  // Each probe differs from "/app.css" only by a missing or doubled slash, a trailing slash, case
  // or a dropped letter. `get` does no normalising: only serve_asset drops a trailing "/" or adds
  // a leading one.
  for (const char* key :
       {"app.css", "/App.css", "/app.css/", "//app.css", "/app.cs", "/missing.js", ""}) {
    EXPECT_FALSE(table.get(key)) << key;
  }
}

// A copy of the generated table with one entry's stream changed.
struct DamagedTable {
  std::vector<host::AssetEntry> entries;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::int16_t> slots;
  std::unique_ptr<host::AssetTable> table;
};

template <class Damage>
DamagedTable damage(std::string_view key, Damage fn) {
  // Rebuild the perfect hash over the same keys so only the stream differs.
  auto original = test_page::asset_table();
  DamagedTable d;
  for (const auto& e : original.entries()) d.data.emplace_back(e.data.begin(), e.data.end());
  // Entries are built only after every buffer in `data` is filled, and `fn` changes just the entry
  // whose key is `key`.
  for (std::size_t i = 0; i < d.data.size(); ++i) {
    if (original.entries()[i].key == key) fn(d.data[i]);
    d.entries.push_back({original.entries()[i].key, d.data[i]});
  }
  // Seeds are tried from 0 until each key falls in a slot of its own out of 32. A slot holds its
  // entry's index, or -1 when empty.
  for (std::uint32_t seed = 0;; ++seed) {
    d.slots.assign(32, -1);
    bool clash = false;
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
      auto& slot = d.slots[host::asset_key_hash(d.entries[i].key, seed) % 32];
      // A slot already at 0 or above means two keys hash to it, so the next seed is tried.
      clash |= slot >= 0;
      slot = static_cast<std::int16_t>(i);
    }
    if (!clash) {
      d.table = std::make_unique<host::AssetTable>(d.entries, d.slots, seed,
                                                   std::span<const host::CspHash>{},
                                                   std::span<const host::PageHashes>{});
      return d;
    }
  }
}

// Four kinds of damage to the stream of "/app.css". Each must make `get` fail instead of returning
// bytes.
TEST(AssetTable, DamagedStreamCountsAsMissing) {
  struct Case {
    const char* name;
    void (*fn)(std::vector<std::uint8_t>&);
  } cases[] = {
      {"flipped byte", [](std::vector<std::uint8_t>& b) { b[b.size() / 2] ^= 0x5a; }},
      {"truncated", [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 2); }},
      {"trailing bytes",
       [](std::vector<std::uint8_t>& b) {
         b.push_back(0x00);
         b.push_back(0x17);
       }},
      {"empty", [](std::vector<std::uint8_t>& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    auto d = damage("/app.css", c.fn);
    auto css = d.table->get("/app.css");
    // This fails when the damaged stream still yields the original text, and the next line fails
    // when it yields anything at all.
    EXPECT_FALSE(css && text(*css) == read(fixtures() / "app.css")) << c.name;
    if (css) ADD_FAILURE() << c.name << ": damaged stream decoded";
    // Served as missing: the page comes instead.
    auto served = host::serve_asset(*d.table, kPolicy, "/app.css");
    ASSERT_TRUE(served) << c.name;
    EXPECT_EQ(served->key, "/index.html") << c.name;
    // The damage stays in its own entry: "/app.js" still decodes.
    EXPECT_TRUE(d.table->get("/app.js")) << c.name;
  }
}

// The query and fragment are dropped, one trailing "/" is dropped, a leading "/" is added and
// ".html" is tried. Any other miss, a ".." included, falls back to "/index.html".
TEST(AssetServer, PathsAndFallbacks) {
  auto table = test_page::asset_table();
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // + ".html"
      {"/app.css", "/app.css", "text/css"},
      {"/app.css?v=3", "/app.css", "text/css"},
      {"/app.css#top", "/app.css", "text/css"},
      {"/app.css/", "/app.css", "text/css"},  // one trailing "/" dropped
      {"app.js", "/app.js", "text/javascript"},
      {"/fonts/fonts.css", "/fonts/fonts.css", "text/css"},
      {"/fonts", "/index.html", "text/html"},  // no fonts/index.html: the page
      {"/bg.jpg", "/bg.jpg", "image/jpeg"},    // by content
      {"/history", "/index.html", "text/html"},
      {"/App.css", "/index.html", "text/html"},
      {"/../app.css", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = host::serve_asset(table, kPolicy, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    // Only HTML responses carry a policy.
    EXPECT_EQ(served->csp.has_value(), std::string_view(c.key).ends_with(".html")) << c.request;
  }
}

TEST(AssetServer, NothingServedWhenEvenThePageIsMissing) {
  // With no entries and no slots even the fallback page is missing, so serve_asset returns
  // nothing.
  host::AssetTable empty({}, {}, 0, {}, {});
  EXPECT_FALSE(host::serve_asset(empty, kPolicy, "/"));
}

// The extension decides first: "/a.css" holding JPEG bytes is still text/css. An unknown extension
// leaves it to the leading bytes, and unmatched bytes give application/octet-stream.
TEST(AssetServer, MimeTypesByExtensionThenContent) {
  const std::uint8_t woff2[] = {'w', 'O', 'F', '2', 0, 1};
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::uint8_t other[] = {1, 2, 3};
  EXPECT_EQ(host::mime_type_for("/fonts/JetBrainsMono-normal-latin-7.woff2", woff2), "font/woff2");
  EXPECT_EQ(host::mime_type_for("/bg.jpg", jpeg), "image/jpeg");
  EXPECT_EQ(host::mime_type_for("/x.bin", png), "image/png");
  EXPECT_EQ(host::mime_type_for("/x.bin", other), "application/octet-stream");
  EXPECT_EQ(host::mime_type_for("/a.js", other), "text/javascript");
  EXPECT_EQ(host::mime_type_for("/a.css", jpeg), "text/css");
}

// The three hashes for "/index.html" come in the order glass.js, app.js, stack.js. The served
// policy is kPolicy with "script-src 'self'" and those hashes appended.
TEST(PagePolicy, ScriptSrcGetsSelfAndTheThreeHashesInOrder) {
  auto table = test_page::asset_table();
  auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 3u);
  const char* scripts[] = {"glass.js", "app.js", "stack.js"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hashes[i].value, sha256_source(read(fixtures() / scripts[i]))) << scripts[i];
    EXPECT_EQ(hashes[i].value.size(), 53u);
    EXPECT_EQ(hashes[i].kind, host::CspHashKind::kScript);
  }
  auto served = host::serve_asset(table, kPolicy, "/");
  ASSERT_TRUE(served && served->csp);
  EXPECT_EQ(*served->csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost https://itunes.apple.com; script-src 'self' " +
                std::string(hashes[0].value) + " " + std::string(hashes[1].value) + " " +
                std::string(hashes[2].value));
}

TEST(PagePolicy, HashesAreOfTheTextWithLineFeeds) {
  // The build tool hashes after CRLF -> LF, so a checkout with Windows line ends keeps the page.
  auto table = test_page::asset_table();
  auto app = read(fixtures() / "app.js");
  std::string crlf;
  // Each LF becomes CRLF, so the two texts hash differently.
  for (char c : app) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_NE(sha256_source(crlf), sha256_source(app));
  // Index 1 is app.js, in the order the previous test checks.
  EXPECT_EQ(table.csp_hashes("/index.html")[1].value, sha256_source(app));
}

// A missing script-src is added with 'self' and the hashes. A hash already present is not
// repeated, and a nonce becomes 'nonce-…'. A style hash joins style-src, and stray spaces and
// empty directives are removed.
TEST(PagePolicy, DirectivesGainOnlyWhatTheyNeed) {
  using host::CspHash;
  using host::CspHashKind;
  struct Case {
    const char* configured;
    std::vector<CspHash> hashes;
    std::vector<std::string> nonces;
    const char* expected;
  } cases[] = {
      {"default-src 'self'", {}, {}, "default-src 'self'"},
      {"default-src 'self'",
       {{"'sha256-A'", CspHashKind::kScript}},
       {},
       "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src 'self' 'sha256-A'",
       {{"'sha256-A'", CspHashKind::kScript}},
       {},
       "script-src 'self' 'sha256-A'"},
      {"script-src https://x", {}, {"n1"}, "script-src https://x 'self' 'nonce-n1'"},
      {"style-src 'self' 'unsafe-inline'",
       {{"'sha256-B'", CspHashKind::kStyle}},
       {},
       "style-src 'self' 'unsafe-inline' 'sha256-B'"},
      {" default-src  'self' ;; img-src data: ", {}, {}, "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::page_csp(c.configured, c.hashes, c.nonces), c.expected) << c.configured;
  }
}

}  // namespace
