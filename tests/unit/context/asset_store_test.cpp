/*
 * Checks the embedded asset store against the shell files in the source tree: its rows come sorted
 * by path, each decodes to the file on disk with the bridge's two placeholders filled, lookup
 * takes only exact paths, fonts keep a known stored size, and per-page script hashes are
 * recomputed from the decoded scripts. A store built from hand-made rows shows that damaged
 * streams decode to nothing and that a page's own hashes follow the global ones.
 */
#include "context/asset_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/build_config.h"

namespace lumra::context {
namespace {

// Uses EXPECT, not ASSERT, since gtest's fatal assertions need a void function; a missing file
// then gives an empty string and the later comparison fails as well.
std::string read_source_file(const std::string& rel) {
  std::ifstream in(std::string(LUMRA_SOURCE_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes as a CSP source hash: the 32-byte SHA-256 digest base64-encodes to 44 characters,
// and the eight characters of 'sha256- plus the closing quote bring the text to 53, the length the
// hash test checks.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Kept in byte order of the path, the order rows() must give; for instance the fonts folder sorts
// before glance.html because f comes before g.
const std::vector<std::string> kPaths = {
    "/auth-return.html",
    "/desktop-bridge.js",
    "/desktop-session.js",
    "/index.html",
    "/shell.css",
    "/widgets/fonts/ibm-plex-sans-arabic-arabic-400-normal.woff2",
    "/widgets/fonts/ibm-plex-sans-arabic-arabic-500-normal.woff2",
    "/widgets/fonts/ibm-plex-sans-arabic-arabic-600-normal.woff2",
    "/widgets/fonts/ibm-plex-sans-arabic-arabic-700-normal.woff2",
    "/widgets/fonts/inter-latin-600-normal.woff2",
    "/widgets/fonts/inter-latin-700-normal.woff2",
    "/widgets/fonts/inter-latin-800-normal.woff2",
    "/widgets/glance.html",
    "/widgets/glance.js",
    "/widgets/mini.html",
    "/widgets/mini.js",
    "/widgets/widgets.css",
    "/widgets/widgets.js",
};

TEST(context_assets, TableHoldsTheEighteenShellFilesInPathOrder) {
  AssetStore store = AssetStore::embedded_store();
  std::vector<std::string> paths;
  for (const auto& row : store.rows()) paths.emplace_back(row.path);
  EXPECT_EQ(paths, kPaths);
  // Every row decodes to the file as it is in shell/; the bridge with this build's maker
  // domains in the place of its two placeholders.
  for (const auto& path : kPaths) {
    auto got = store.get(path);
    ASSERT_TRUE(got) << path;
    std::string want = read_source_file("shell" + path);
    if (path == "/desktop-bridge.js") {
      // Only the first occurrence of each placeholder is replaced, after the ASSERT has shown it
      // is there.
      for (auto [name, value] : {std::pair{"@LUMRA_MAKER_DOMAIN@", build::kMakerDomain},
                                 std::pair{"@LUMRA_MAKER_DEV_DOMAIN@", build::kMakerDevDomain}}) {
        auto at = want.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        want.replace(at, std::string_view(name).size(), value);
      }
    }
    EXPECT_EQ(*got, want) << path;
  }
}

TEST(context_assets, LookupIsByExactPath) {
  AssetStore store = AssetStore::embedded_store();
  auto page = store.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  // Each miss differs from a stored path by case, a query, a missing or extra slash, or a cut-off
  // end, or names a folder or a file that is not a row; none is normalised into a hit.
  for (std::string_view miss :
       {"index.html", "/Index.html", "/INDEX.HTML", "/index.html?offline=1", "/index.html/",
        "//index.html", "", "/", "/widgets", "/widgets/fonts/LICENSE-inter.txt", "/index.htm"})
    EXPECT_FALSE(store.get(miss)) << miss;
}

TEST(context_assets, FontsAreTheWoff2FilesStoredWithWindow22) {
  AssetStore store = AssetStore::embedded_store();
  struct Font {
    std::string path;
    std::size_t size;
    bool stored_uncompressed;
  };
  const Font fonts[] = {
      {"/widgets/fonts/ibm-plex-sans-arabic-arabic-400-normal.woff2", 42848, true},
      {"/widgets/fonts/ibm-plex-sans-arabic-arabic-500-normal.woff2", 45296, true},
      {"/widgets/fonts/ibm-plex-sans-arabic-arabic-600-normal.woff2", 45688, true},
      {"/widgets/fonts/ibm-plex-sans-arabic-arabic-700-normal.woff2", 44280, true},
      {"/widgets/fonts/inter-latin-600-normal.woff2", 24452, false},
      {"/widgets/fonts/inter-latin-700-normal.woff2", 24356, false},
      {"/widgets/fonts/inter-latin-800-normal.woff2", 24400, false},
  };
  for (const auto& f : fonts) {
    auto got = store.get(f.path);
    ASSERT_TRUE(got) << f.path;
    EXPECT_EQ(got->size(), f.size) << f.path;
    // Every decoded font begins with the four-byte WOFF2 signature.
    EXPECT_EQ(got->substr(0, 4), "wOF2") << f.path;
    auto row = std::find_if(store.rows().begin(), store.rows().end(),
                            [&](const auto& r) { return r.path == f.path; });
    ASSERT_NE(row, store.rows().end());
    // The first four fonts are stored at their decoded size plus 4 bytes, e.g. 42848 held in
    // 42852; the other three compress to less than their decoded size.
    if (f.stored_uncompressed) {
      EXPECT_EQ(row->size, f.size + 4) << f.path;  // one raw meta-block and an empty last one
    } else {
      EXPECT_LT(row->size, f.size) << f.path;
    }
  }
}

TEST(context_assets, ScriptHashesRecomputeFromDecodedFiles) {
  AssetStore store = AssetStore::embedded_store();
  const char* scripts[] = {"/desktop-bridge.js", "/widgets/mini.js", "/widgets/widgets.js",
                           "/widgets/glance.js", "/desktop-session.js"};
  // The five hashes come in the order of scripts above, and glance.html gets exactly the same
  // list.
  auto hashes = store.script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    auto bytes = store.get(scripts[i]);
    ASSERT_TRUE(bytes) << scripts[i];
    EXPECT_EQ(hashes[i].kind, CspHashKind::kScript);
    EXPECT_EQ(hashes[i].text.size(), 53u);
    EXPECT_EQ(hashes[i].text, hash_source(*bytes)) << scripts[i];
  }
  EXPECT_EQ(store.script_hashes_for("/widgets/glance.html"), hashes);
}

TEST(context_assets, InitScriptIsSessionThenLineFeedThenBridge) {
  AssetStore store = AssetStore::embedded_store();
  auto session = store.get("/desktop-session.js");
  auto bridge = store.get("/desktop-bridge.js");
  ASSERT_TRUE(session && bridge);
  // The session script comes first, joined to the bridge by a single line feed.
  EXPECT_EQ(main_window_init_script(), *session + "\n" + *bridge);
}

// The bridge tells remote pages from local ones by the maker domains of this build alone.
TEST(context_assets, BridgeNamesThisBuildsTwoMakerDomains) {
  auto bridge = AssetStore::embedded_store().get("/desktop-bridge.js");
  ASSERT_TRUE(bridge);
  const std::string list = std::string("var MAKER_DOMAINS = ['") + build::kMakerDomain + "', '" +
                           build::kMakerDevDomain + "'];";
  EXPECT_NE(bridge->find(list), std::string::npos);
  // No placeholder beginning @LUMRA_ is left after substitution.
  EXPECT_EQ(bridge->find("@LUMRA_"), std::string::npos);
}

TEST(context_assets, DamagedStreamsGiveNothing) {
  AssetStore real = AssetStore::embedded_store();
  auto index = std::find_if(real.rows().begin(), real.rows().end(),
                            [](const auto& r) { return r.path == "/index.html"; });
  ASSERT_NE(index, real.rows().end());
  std::vector<unsigned char> bytes(index->data, index->data + index->size);
  // Three damaged copies of one real row: three bytes short, one byte too long, and four 0xff
  // bytes; only the untouched copy decodes, so a stream must be whole and end exactly at the row's
  // end.
  std::vector<unsigned char> truncated(bytes.begin(), bytes.end() - 3);
  std::vector<unsigned char> trailing = bytes;
  trailing.push_back(0x00);
  std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff};

  // Rows are given as path, data pointer and size, followed by the global hashes and a map from
  // page to its own hashes; the vectors above stay alive for the whole test.
  AssetStore store({{"/whole", bytes.data(), bytes.size()},
                    {"/truncated", truncated.data(), truncated.size()},
                    {"/trailing", trailing.data(), trailing.size()},
                    {"/garbage", garbage.data(), garbage.size()}},
                   {{CspHashKind::kScript, "'a'"}},
                   {{"/page.html", {{CspHashKind::kStyle, "'b'"}}}});
  // The whole copy decodes to the same text as the real index page.
  EXPECT_EQ(store.get("/whole"), real.get("/index.html"));
  EXPECT_FALSE(store.get("/truncated"));
  EXPECT_FALSE(store.get("/trailing"));
  EXPECT_FALSE(store.get("/garbage"));
  // Rows given out of order are still found, and iterate in path order.
  EXPECT_EQ(store.rows().front().path, "/garbage");
  // A page's own hashes follow the global ones.
  std::vector<CspHash> page = {{CspHashKind::kScript, "'a'"}, {CspHashKind::kStyle, "'b'"}};
  EXPECT_EQ(store.script_hashes_for("/page.html"), page);
  // A page with no entry of its own gets just the one global hash.
  EXPECT_EQ(store.script_hashes_for("/other.html").size(), 1u);
}

}  // namespace
}  // namespace lumra::context
