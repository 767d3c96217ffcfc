// The release manifest: its two forms, the version's other key, and its reading errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testing.h"
#include "updater/manifest.h"

namespace app_lib::updater {
namespace {

using kelvo_client::support::testing::HasMessage;

TEST(ReleaseManifest, PicksThePlatformEntry) {
  auto manifest = ReleaseManifest::parse(R"({"version": "0.1.8", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {"linux-aarch64": {"url": "https://h/a", "signature": "sa"},
                    "linux-x86_64": {"url": "https://h/x", "signature": "sx"}}})");
  // The error is read only when the assertion fails, as GoogleTest evaluates the streamed part
  // just then.
  ASSERT_TRUE(manifest.has_value()) << manifest.error().full();
  EXPECT_EQ(manifest->version, "0.1.8");
  EXPECT_EQ(manifest->notes, "Fixes");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
  auto entry = manifest->archive_for("linux-x86_64");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->url, "https://h/x");
  EXPECT_EQ(entry->signature, "sx");
}

// Without a platforms table, the address and signature at the top serve the platform asked for.
// Absent notes stay nullopt and are no error.
TEST(ReleaseManifest, OneEntryAtTheTopAndNameForVersion) {
  auto manifest = ReleaseManifest::parse(R"({"name": "0.2.0", "url": "https://h/one", "signature": "s1"})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().full();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->notes, std::nullopt);
  auto entry = manifest->archive_for("linux-x86_64");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->url, "https://h/one");
}

// All three texts parse; the failure comes only when an archive is asked for. An address at the
// top without its signature counts as no archive, whereas the same gap inside a platforms entry
// already fails the parse, as ReadingErrors shows.
TEST(ReleaseManifest, NoArchiveForThisPlatform) {
  for (const char* text :
       {R"({"version": "0.1.8", "platforms": {"darwin-x86_64": {"url": "https://h", "signature": "s"}}})",
        R"({"version": "0.1.8", "url": "https://h"})", R"({"version": "0.1.8"})"}) {
    SCOPED_TRACE(text);
    auto manifest = ReleaseManifest::parse(text);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().full();
    EXPECT_THAT(manifest->archive_for("linux-x86_64"), HasMessage("Release manifest has no archive for linux-x86_64"));
  }
}

// The column tells where reading stopped. A missing field is noticed at the brace that closes its
// object: 14 for the whole manifest, 71 for the platform entry. The duplicate is noticed at column
// 27, the end of the key "name", before its value is read, since both keys fill the same field.
TEST(ReleaseManifest, ReadingErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"notes": "x"})", "Invalid release manifest: missing field `version` at line 1 column 14"},
      {R"({"version": "0.1.8", "name": "0.1.9"})",
       "Invalid release manifest: duplicate field `version` at line 1 column 27"},
      {R"({"version": 8})",
       "Invalid release manifest: invalid type: integer `8`, expected a string at line 1 column 13"},
      {R"({"version": "0.1.8", "platforms": {"linux-x86_64": {"url": "https://h"}}})",
       "Invalid release manifest: missing field `signature` at line 1 column 71"},
      {"<html>404</html>", "Invalid release manifest: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ReleaseManifest::parse(c.text), HasMessage(c.message));
  }
}

}  // namespace
}  // namespace app_lib::updater
