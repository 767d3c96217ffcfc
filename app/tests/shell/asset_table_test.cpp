/*
 * Checks how request paths find embedded assets and whether the stored brotli data unpacks to the
 * right bytes. Most tests use a small table generated from testdata/dist, so results can be
 * compared with the files on disk; one walks the real interface table. resolve() takes a raw
 * request and falls back to other keys, find_exact() accepts only a key as stored, and decode()
 * unpacks the asset either one found. Changing testdata/dist means updating the asset count, the
 * lookup cases and the script hash to match.
 */
#include "shell/asset_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_support.h"
#include "support/testing.h"

namespace app_lib::shell {

// Declared outside the unnamed namespace so that it links to the generated definition; inside, it
// would name a separate function local to this file.
const AssetTable& test_assets();  // generated from testdata/dist

namespace {

using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;
namespace fs = std::filesystem;

const fs::path kDist = fs::path(KELVO_SOURCE_DIR) / "app/tests/shell/testdata/dist";

struct LookupCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  std::string request;
  std::string served;  // key of the asset that answers
};

class AssetLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookupTest, ServesTheFirstHitOfTheChain) {
  const LookupCase& c = GetParam();
  const Asset* asset = resolve(test_assets(), c.request);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->key, c.served);
}

// For example, /my%20page is first decoded to /my page, which is no key itself, and then matches
// with .html added. A path that matches nothing gets /index.html, so unknown routes still load the
// interface.
INSTANTIATE_TEST_SUITE_P(
    Requests, AssetLookupTest,
    ::testing::Values(LookupCase{"root", "/", "/index.html"}, LookupCase{"empty", "", "/index.html"},
                      LookupCase{"page_shell_by_name", "/index.html", "/index.html"},
                      LookupCase{"unknown_route_gets_the_shell", "/settings", "/index.html"},
                      LookupCase{"key_case_kept_so_capital_falls_back", "/Favicon.png", "/index.html"},
                      LookupCase{"exact", "/favicon.png", "/favicon.png"},
                      LookupCase{"html_suffix", "/about", "/about.html"},
                      LookupCase{"folder_index", "/docs", "/docs/index.html"},
                      LookupCase{"trailing_slash_dropped", "/docs/", "/docs/index.html"},
                      LookupCase{"percent_decoded", "/my%20page", "/my page.html"},
                      LookupCase{"nested_asset", "/assets/index-T3st0001.js", "/assets/index-T3st0001.js"},
                      LookupCase{"dot_segments_name_no_file", "/../index.html", "/index.html"}),
    [](const auto& info) { return info.param.name; });

TEST(AssetTableTest, EveryAssetDecodesToTheFileItCameFrom) {
  const AssetTable& table = test_assets();
  // Without a fixed count, an empty table would pass the loop below unchecked.
  ASSERT_EQ(table.assets.size(), 7u);
  for (const Asset& asset : table.assets) {
    SCOPED_TRACE(std::string(asset.key));
    auto bytes = decode(asset);
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(bytes->size(), asset.size);
    // The key's leading slash is dropped because joining a path with an absolute one discards the
    // left side: kDist / "/about.html" would be just /about.html.
    EXPECT_EQ(*bytes, kelvo_client::test_support::read_file(kDist / std::string(asset.key.substr(1))));
  }
}

TEST(AssetTableTest, ContentTypesComeFromTheExtension) {
  // The result is dereferenced directly, so pass only keys that the test table holds.
  auto type = [](std::string_view key) { return std::string(find_exact(test_assets(), key)->content_type); };
  EXPECT_EQ(type("/index.html"), "text/html");
  EXPECT_EQ(type("/assets/index-T3st0001.js"), "text/javascript");
  EXPECT_EQ(type("/assets/index-T3st0002.css"), "text/css");
  EXPECT_EQ(type("/favicon.png"), "image/png");
}

// Exactly one entry is expected, from the table's single script. Any edit to that script, even
// whitespace, changes the hash.
TEST(AssetTableTest, ScriptFilesCarryTheirSourceHash) {
  // sha256 of the script file, base64, in the quoted form a security policy names it by.
  EXPECT_THAT(test_assets().script_hashes,
              ::testing::ElementsAre("'sha256-kw5yXy1tsUum8ElR4IhvD1vfTgr/jDmjQdIYDUOX3+8='"));
}

TEST(AssetTableTest, TheInterfaceTableDecodesEveryAssetToItsSize) {
  const AssetTable& table = interface_assets();
  ASSERT_NE(find_exact(table, "/index.html"), nullptr);
  for (const Asset& asset : table.assets) {
    SCOPED_TRACE(std::string(asset.key));
    auto bytes = decode(asset);
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(bytes->size(), asset.size);
  }
}

TEST(AssetTableTest, ACorruptStreamFailsToDecode) {
  Asset broken{"/broken.js", "text/javascript", "not brotli at all", 40};
  EXPECT_THAT(decode(broken), HasMessage("Failed to decode embedded asset /broken.js"));
  const Asset& good = *find_exact(test_assets(), "/about.html");
  // The stream itself is valid here; only the recorded size, one byte too large, makes decoding
  // fail.
  Asset wrong_size{good.key, good.content_type, good.brotli, good.size + 1};
  EXPECT_THAT(decode(wrong_size), HasMessage("Failed to decode embedded asset /about.html"));
}

TEST(PercentDecodeTest, DecodesEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  // zz are not hex digits and %4 is one digit short, so both stay as written.
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
  // Each escape yields one byte; together these two form a single UTF-8 letter.
  EXPECT_EQ(percent_decode("/%C3%A9"), "/\xC3\xA9");
}

}  // namespace
}  // namespace app_lib::shell
